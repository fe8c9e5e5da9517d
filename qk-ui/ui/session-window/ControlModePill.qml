import QtQuick
import Quelmark.Ui

// The control-mode switch of the session toolbar: "Control" in the accent colour while the
// viewer drives the remote reri, "View only" in amber while input is held. No hover look.
Rectangle {
    id: root

    property bool controlEnabled: true
    property string label: controlEnabled ? "Control" : "View only"
    readonly property color contentColor: controlEnabled ? Theme.accent : Theme.amberText
    readonly property real contentWidth: Math.ceil(glyph.implicitWidth) + 6 + Math.ceil(labelText.implicitWidth)

    signal clicked()

    implicitWidth: contentWidth + 20
    implicitHeight: 28
    height: 28
    radius: 9
    border.width: 1
    border.color: controlEnabled ? Theme.a(Theme.accent, 0.32) : Theme.a(Theme.amber, 0.38)
    color: controlEnabled ? Theme.a(Theme.accent, 0.14) : Theme.a(Theme.amber, 0.13)

    IconGlyph {
        id: glyph
        objectName: "glyph"
        text: root.controlEnabled ? Glyphs.handClick : Glyphs.eye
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
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
