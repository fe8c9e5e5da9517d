import QtQuick
import Quelmark.Ui

// Small square outlined glyph button of the session panels' heads.
Rectangle {
    id: root

    property string icon
    property real size: 30
    readonly property bool hovered: area.containsMouse

    signal clicked()

    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
    radius: 8
    color: hovered ? Theme.white(0.06) : Theme.transparent
    border.width: 1
    border.color: hovered ? Theme.white(0.14) : Theme.white(0.09)

    IconGlyph {
        id: glyph
        objectName: "glyph"
        text: root.icon
        fontSize: 13
        width: implicitWidth
        height: implicitHeight
        x: (root.size - width) / 2
        y: (root.size - height) / 2
        color: root.hovered ? Theme.white(0.92) : Theme.white(0.55)
    }
    MouseArea {
        id: area
        objectName: "area"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
