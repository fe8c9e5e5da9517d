import QtQuick
import Quelmark.Ui

// One entry of the settings view's section list.
Item {
    id: root

    property string icon
    property string label
    property bool active: false
    readonly property bool hovered: area.containsMouse

    signal clicked()

    readonly property var row: BoxLayout.solve(width, 11, 11, 10, BoxLayout.Stretch, [
        BoxLayout.fixed(15),
        { min: 0, pref: labelText.implicitWidth, stretch: 1 }])
    readonly property real minimumWidth: 47

    implicitWidth: labelText.implicitWidth + 47
    implicitHeight: 34
    height: 34

    Rectangle {
        id: plate
        objectName: "plate"
        width: root.width
        height: 34
        radius: 8
        color: root.active ? Theme.a(Theme.accent, 0.13)
             : root.hovered ? Theme.white(0.06) : Theme.transparent
        border.width: root.active ? 1 : 0
        border.color: Theme.a(Theme.accent, 0.30)

        IconGlyph {
            id: glyph
            objectName: "glyph"
            text: root.icon
            fontSize: 13
            x: root.row[0].pos
            width: 15
            height: 34
            color: root.active ? Theme.accent : Theme.white(0.22)
        }
        Text {
            id: labelText
            objectName: "labelText"
            text: root.label
            font.family: Theme.labelFamily
            font.weight: Font.DemiBold
            font.pointSize: Theme.px(13)
            font.letterSpacing: 0.5
            color: root.active ? Theme.accent : Theme.white(0.55)
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            textFormat: Text.PlainText
            x: root.row[1].pos
            width: root.row[1].size
            height: 34
        }
    }
    MouseArea {
        id: area
        objectName: "area"
        width: root.width
        height: 34
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
