import QtQuick
import Quelmark.Ui

// One row of a settings card: a toned icon tile, the label above its caption, and the row's
// control, which the page declares inside the row and places 9 below its top. The page
// gives the text column's width; the row is at least 46 high and otherwise 18 higher than
// its label and caption wrapped at that width, which stay centred while the row grows.
// The row itself takes no pointer input.
Rectangle {
    id: row

    // "m", "c", "w" or anything else (neutral), matched exactly.
    property string tint: "n"
    property string glyph
    property string label
    property string caption
    property real textWidth: 0

    readonly property real textBlockHeight: labelText.height + 1 + captionText.height
    readonly property real rowHeight: Math.max(46, textBlockHeight + 18)
    readonly property real textPreferredWidth: Math.ceil(Math.max(labelText.implicitWidth, captionText.implicitWidth))
    readonly property real textMinimumWidth: Math.max(widestWord(labelMetrics, label), widestWord(captionMetrics, caption))

    readonly property var tintColors: tint === "m"
        ? { fill: Theme.a(Theme.maroon, 0.18), border: Theme.a(Theme.maroon, 0.35), glyph: Theme.maroonLight }
        : tint === "c"
        ? { fill: Theme.a(Theme.accent, 0.13), border: Theme.a(Theme.accent, 0.30), glyph: Theme.accent }
        : tint === "w"
        ? { fill: Theme.a(Theme.warning, 0.16), border: Theme.a(Theme.warning, 0.38), glyph: Theme.warningText }
        : { fill: Theme.white(0.05), border: Theme.white(0.09), glyph: Theme.white(0.55) }

    function widestWord(metrics, text) {
        var widest = 0
        var words = text.split(new RegExp("\\s+"))
        for (var i = 0; i < words.length; ++i) widest = Math.max(widest, Math.ceil(metrics.advanceWidth(words[i])))
        return widest
    }

    height: rowHeight
    radius: 8
    color: Theme.transparent

    MouseArea {
        objectName: "rowArea"
        anchors.fill: parent
        enabled: false
    }
    Rectangle {
        id: tile
        objectName: "tile"
        x: 9
        y: 9
        width: 26
        height: 26
        radius: 7
        border.width: 1
        color: row.tintColors.fill
        border.color: row.tintColors.border

        IconGlyph {
            id: icon
            objectName: "rowIcon"
            text: row.glyph
            fontSize: 13
            width: implicitWidth
            height: implicitHeight
            x: (26 - width) / 2
            y: (26 - height) / 2
            color: row.tintColors.glyph
        }
    }
    Item {
        id: textColumn
        objectName: "textColumn"
        x: 45
        y: 9
        width: row.textWidth
        height: row.rowHeight - 18

        Text {
            id: labelText
            objectName: "labelText"
            text: row.label
            font.family: Theme.bodyFamily
            font.weight: Font.Medium
            font.pointSize: Theme.px(12)
            color: Theme.white(0.92)
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            width: textColumn.width
            y: (textColumn.height - row.textBlockHeight) / 2
        }
        Text {
            id: captionText
            objectName: "captionText"
            text: row.caption
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(10.5)
            color: Theme.white(0.55)
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
            width: textColumn.width
            y: labelText.y + labelText.height + 1
        }
    }
    FontMetrics { id: labelMetrics; font: labelText.font }
    FontMetrics { id: captionMetrics; font: captionText.font }
}
