import QtQuick

// Holds the PIN age bar's 3 px row while there is no PIN, so the card's rows stay put.
Item {
    objectName: "pinAgeSpacer"
    height: 3
}
