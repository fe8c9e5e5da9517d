import QtQuick
import Quelmark.Ui

// One entry of the sidebar: glyph, and while `expanded` a label and an optional badge; the
// current entry is tinted and marked by a bar just left of the plate.
Item {
    id: root

    property string icon
    property string label
    property bool active: false
    property bool expanded: false
    property string badge
    readonly property bool hovered: enabled && area.containsMouse
    readonly property bool showBadge: expanded && badge !== ""

    signal clicked()

    readonly property real badgeWidth: badgeText.implicitWidth + 12
    readonly property var cells: {
        var c = new Array()
        c.push(BoxLayout.fixed(16))
        if (expanded) c.push({ min: 0, pref: labelMeasure.implicitWidth, stretch: 1 })
        if (showBadge) c.push(BoxLayout.fixed(badgeWidth))
        return c
    }
    readonly property real padLeft: expanded ? 11 : 15
    readonly property real padRight: expanded ? 10 : 0
    readonly property var row: BoxLayout.solve(width, padLeft, padRight, 12, BoxLayout.Start, cells)
    readonly property var report: BoxLayout.along(cells, padLeft, padRight, 12, BoxLayout.Start)
    readonly property real minimumWidth: report.min

    implicitWidth: report.pref
    implicitHeight: 38
    height: 38

    Rectangle {
        id: plate
        objectName: "plate"
        width: root.width
        height: 38
        radius: 9
        color: root.active ? Theme.a(Theme.maroon, 0.20)
             : root.hovered ? Theme.white(0.06) : Theme.transparent
        border.width: root.active ? 1 : 0
        border.color: Theme.a(Theme.maroon, 0.32)

        Rectangle {
            id: marker
            objectName: "marker"
            visible: root.active
            x: -7
            y: 10
            width: 3
            height: 18
            radius: 2
            color: Theme.maroon
        }
        IconGlyph {
            id: glyph
            objectName: "glyph"
            text: root.icon
            fontSize: 16
            x: root.row[0].pos
            width: 16
            height: 38
            color: root.active ? Theme.rose
                 : root.enabled ? Theme.white(0.45) : Theme.white(0.12)
        }
        Text {
            id: labelText
            objectName: "labelText"
            visible: root.expanded
            text: root.label
            font.family: Theme.labelFamily
            font.weight: Font.DemiBold
            font.pointSize: Theme.px(13.5)
            font.letterSpacing: 0.5
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            textFormat: Text.PlainText
            x: visible && root.row.length > 1 ? root.row[1].pos : 0
            width: visible && root.row.length > 1 ? root.row[1].size : 0
            height: 38
            color: root.active ? Theme.rose
                 : root.enabled ? Theme.white(0.92) : Theme.white(0.16)
        }
        Rectangle {
            id: badgePill
            objectName: "badgePill"
            visible: root.showBadge
            x: visible && root.row.length > 2 ? root.row[2].pos : 0
            y: 11
            width: root.badgeWidth
            height: 16
            radius: 5
            color: Theme.maroon

            Text {
                id: badgeText
                objectName: "badgeText"
                text: root.badge
                font.family: Theme.monoFamily
                font.pointSize: Theme.px(9)
                color: Theme.white(1)
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
                width: implicitWidth
                height: implicitHeight
                x: (parent.width - width) / 2
                y: (16 - height) / 2
            }
        }
    }
    // The label's natural width, measured apart from the shown label: the shown one is
    // placed from the row, and the row must not depend on it.
    Text {
        id: labelMeasure
        visible: false
        text: root.label
        font: labelText.font
        textFormat: Text.PlainText
    }
    MouseArea {
        id: area
        objectName: "area"
        width: root.width
        height: 38
        enabled: root.enabled
        hoverEnabled: true
        cursorShape: root.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.clicked()
    }
}
