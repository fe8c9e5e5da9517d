import QtQuick
import Quelmark.Ui

// The cyan dot on the avatar's upper-right rim while signed in to an account.
Rectangle {
    objectName: "signedInMark"
    width: 8
    height: 8
    radius: 4
    color: Theme.accent
    border.width: 1.5
    border.color: Theme.panel
}
