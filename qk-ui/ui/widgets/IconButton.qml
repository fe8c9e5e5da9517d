import QtQuick
import Quelmark.Ui

// Borderless glyph-only button, always 42 wide; `danger` turns the hover plate red.
Item {
    id: root

    property string icon
    property bool danger: false
    readonly property bool hovered: area.containsMouse

    signal clicked()

    width: 42
    height: 30
    implicitWidth: 42
    implicitHeight: 30

    Rectangle {
        id: plate
        objectName: "plate"
        width: 42
        height: root.height
        color: !root.hovered ? Theme.transparent
             : root.danger ? Theme.warning : Theme.white(0.09)
    }
    IconGlyph {
        id: glyph
        objectName: "glyph"
        text: root.icon
        fontSize: 12
        width: implicitWidth
        height: implicitHeight
        x: (42 - width) / 2
        y: (root.height - height) / 2
        color: root.hovered && root.danger ? Theme.white(1) : Theme.white(0.55)
    }
    MouseArea {
        id: area
        objectName: "area"
        width: 42
        height: root.height
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
