import QtQuick
import Quelmark.Ui

// The primary button: an accent plate with an optional leading glyph and a label, centred
// between paddings of 14 (left) and 16 (right). Disabled, it dims and ignores the pointer.
Rectangle {
    id: root

    property string label
    property string icon
    readonly property bool hovered: enabled && area.containsMouse
    readonly property bool pressed: enabled && area.pressed

    signal clicked()

    readonly property var cells: icon !== ""
        ? [BoxLayout.natural(glyph.implicitWidth),
           BoxLayout.natural(labelText.implicitWidth)]
        : [BoxLayout.natural(labelText.implicitWidth)]
    readonly property var row: BoxLayout.solve(width, 14, 16, 5, BoxLayout.Center, cells)
    readonly property var report: BoxLayout.along(cells, 14, 16, 5)
    readonly property real minimumWidth: report.min

    implicitWidth: report.pref
    implicitHeight: 30
    height: 30
    radius: 8
    color: !enabled ? Theme.a(Theme.accent, 0.2)
         : pressed ? Theme.accentPressed
         : hovered ? Theme.accentHover : Theme.accent

    Text {
        id: glyph
        objectName: "glyph"
        visible: root.icon !== ""
        text: root.icon
        font.family: Theme.iconFamily
        font.pointSize: Theme.px(13)
        color: Theme.ink
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        x: visible ? root.row[0].pos : 0
        width: visible ? root.row[0].size : 0
        height: root.height
    }
    Text {
        id: labelText
        objectName: "labelText"
        readonly property var cell: root.row[root.row.length - 1]
        text: root.label
        font.family: Theme.labelFamily
        font.weight: Font.Bold
        font.pointSize: Theme.px(12)
        font.letterSpacing: 1
        color: root.enabled ? Theme.ink : Theme.white(0.4)
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        x: cell.pos
        width: cell.size
        height: root.height
    }
    MouseArea {
        id: area
        objectName: "area"
        anchors.fill: parent
        enabled: root.enabled
        hoverEnabled: true
        cursorShape: root.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.clicked()
    }
}
