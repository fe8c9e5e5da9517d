import QtQuick
import Quelmark.Ui

// The 22 px [x] that forgets the chosen connect target.
Rectangle {
    id: root

    // The dashboard page whose target it forgets.
    required property DashboardViewBase dash

    readonly property bool hovered: area.containsMouse

    objectName: "clearTargetButton"

    width: 22
    height: 22
    implicitWidth: 22
    implicitHeight: 22
    radius: 8
    border.width: 1
    color: hovered ? Theme.white(0.06) : Theme.transparent
    border.color: hovered ? Theme.white(0.14) : Theme.white(0.09)

    IconGlyph {
        id: glyph
        objectName: "clearGlyph"
        text: Glyphs.x
        fontSize: 13
        color: root.hovered ? Theme.white(0.92) : Theme.white(0.55)
        width: Math.max(implicitWidth, 0)
        height: Math.max(implicitHeight, 0)
        x: (22 - width) / 2
        y: (22 - height) / 2
    }
    MouseArea {
        id: area
        objectName: "clearArea"
        x: 0
        y: 0
        width: 22
        height: 22
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.dash.connectTargetName = ""
    }
}
