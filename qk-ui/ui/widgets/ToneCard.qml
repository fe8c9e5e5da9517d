import QtQuick
import Quelmark.Ui

// Heading block of a settings section: a toned 30 px icon tile, title and subtitle, then an
// 11 px gap and a divider. `tone` is "cyn" (default), "mar", "warn" or "neu", matched exactly.
Item {
    id: root

    property string title
    property string subtitle
    property string icon
    property string tone: "cyn"

    readonly property var toneColors: tone === "mar"
        ? { fill: Theme.a(Theme.maroon, 0.18), border: Theme.a(Theme.maroon, 0.35), glyph: Theme.maroonLight }
        : tone === "warn"
        ? { fill: Theme.a(Theme.warning, 0.16), border: Theme.a(Theme.warning, 0.38), glyph: Theme.warningText }
        : tone === "neu"
        ? { fill: Theme.white(0.06), border: Theme.white(0.09), glyph: Theme.white(0.55) }
        : { fill: Theme.a(Theme.accent, 0.13), border: Theme.a(Theme.accent, 0.30), glyph: Theme.accent }
    readonly property real headerHeight: Math.max(30, titleText.implicitHeight + 1 + subtitleText.implicitHeight)
    readonly property real minimumWidth: 38 + Math.max(titleText.implicitWidth, subtitleText.implicitWidth)

    implicitWidth: minimumWidth
    implicitHeight: headerHeight + 12
    height: implicitHeight

    Item {
        id: header
        objectName: "header"
        width: root.width
        height: root.headerHeight

        Rectangle {
            id: tile
            objectName: "tile"
            width: 30
            height: 30
            radius: 8
            border.width: 1
            color: root.toneColors.fill
            border.color: root.toneColors.border

            IconGlyph {
                id: glyph
                objectName: "glyph"
                text: root.icon
                fontSize: 15
                width: implicitWidth
                height: implicitHeight
                x: (30 - width) / 2
                y: (30 - height) / 2
                color: root.toneColors.glyph
            }
        }
        Item {
            id: column
            objectName: "column"
            x: 38
            width: root.width - 38
            height: root.headerHeight
            clip: true

            readonly property var rows: BoxLayout.solve(height, 0, 0, 1, BoxLayout.Center, [
                BoxLayout.natural(titleText.implicitHeight),
                BoxLayout.natural(subtitleText.implicitHeight)])

            Text {
                id: titleText
                objectName: "titleText"
                text: root.title
                font.family: Theme.labelFamily
                font.weight: Font.Bold
                font.pointSize: Theme.px(15)
                color: Theme.white(0.92)
                textFormat: Text.PlainText
                width: column.width
                y: column.rows[0].pos
                height: column.rows[0].size
            }
            Text {
                id: subtitleText
                objectName: "subtitleText"
                text: root.subtitle
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(11)
                color: Theme.white(0.55)
                textFormat: Text.PlainText
                width: column.width
                y: column.rows[1].pos
                height: column.rows[1].size
            }
        }
    }
    Rectangle {
        id: divider
        objectName: "divider"
        y: root.headerHeight + 11
        width: root.width
        height: 1
        color: Theme.white(0.06)
    }
}
