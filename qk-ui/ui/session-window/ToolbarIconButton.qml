import QtQuick
import Quelmark.Ui

// A glyph-only window button of the session toolbar, 28 x 28. `danger` draws it red.
Rectangle {
    id: root

    property string icon
    property bool danger: false
    readonly property bool hovered: area.containsMouse

    signal clicked()

    implicitWidth: 28
    implicitHeight: 28
    width: 28
    height: 28
    radius: 9
    color: !hovered ? Theme.transparent : danger ? Theme.a(Theme.warning, 0.2) : Theme.white(0.07)

    IconGlyph {
        id: glyph
        objectName: "glyph"
        text: root.icon
        fontSize: 15
        color: root.danger ? Theme.maroonLight : Theme.white(0.72)
        width: implicitWidth
        height: implicitHeight
        x: (28 - width) / 2
        y: (28 - height) / 2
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
