import QtQuick
import Quelmark.Ui

// A 1 px divider of the session toolbar, centred vertically in a row of `rowHeight`.
Rectangle {
    property real rowHeight: 30
    width: 1
    height: 18
    y: rowHeight / 2 - height / 2
    color: height > 18 ? Theme.white(0.12) : Theme.white(0.13)
}
