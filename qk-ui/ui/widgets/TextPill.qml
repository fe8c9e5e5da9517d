import QtQuick
import Quelmark.Ui

// A small rounded tag; cyan unless the user recolours it.
Rectangle {
    id: root

    property string text
    property color fillColor: Theme.a(Theme.accent, 0.13)
    property color borderColor: Theme.a(Theme.accent, 0.3)
    property color textColor: Theme.accent

    readonly property real minimumWidth: label.implicitWidth + 16

    implicitWidth: label.implicitWidth + 16
    implicitHeight: 20
    radius: 20
    border.width: 1
    color: fillColor
    border.color: borderColor

    Text {
        id: label
        objectName: "label"
        x: 8
        width: Math.max(0, root.width - 16)
        height: 20
        text: root.text
        font.family: Theme.labelFamily
        font.weight: Font.Bold
        font.pointSize: Theme.px(10)
        font.letterSpacing: 1.2
        color: root.textColor
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
    }
}
