import QtQuick
import Quelmark.Ui

// A tab of the session toolbar: a glyph and a short label in a 28 px chip. `active` draws the
// selected look (its panel is open); the hover look shows only on an inactive tab.
Rectangle {
    id: root

    property string icon
    property string label
    property bool active: false
    readonly property bool hovered: area.containsMouse
    readonly property color contentColor: active ? Theme.accent : Theme.white(0.88)
    readonly property real contentWidth: Math.ceil(glyph.implicitWidth) + 6 + Math.ceil(labelText.implicitWidth)

    signal clicked()

    implicitWidth: contentWidth + 20
    implicitHeight: 28
    height: 28
    radius: 9
    border.width: active ? 1 : 0
    border.color: Theme.a(Theme.accent, 0.32)
    color: active ? Theme.a(Theme.accent, 0.14) : hovered ? Theme.white(0.08) : Theme.transparent

    IconGlyph {
        id: glyph
        objectName: "glyph"
        text: root.icon
        fontSize: 15
        color: root.contentColor
        x: (root.width - root.contentWidth) / 2
        width: Math.ceil(implicitWidth)
        height: 28
    }
    Text {
        id: labelText
        objectName: "labelText"
        text: root.label
        font.family: Theme.labelFamily
        font.pointSize: Theme.px(12)
        font.weight: Font.DemiBold
        font.letterSpacing: 0.4
        color: root.contentColor
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        x: glyph.x + glyph.width + 6
        width: Math.ceil(implicitWidth)
        height: 28
    }
    MouseArea {
        id: area
        objectName: "area"
        width: root.width
        height: 28
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
