import QtQuick
import Quelmark.Ui

// The amber note under the codec line while video is decoded in software. Its content row
// (14 px glyph box, 7 px gap, the wrapped text) stands 8 px inside the box; the box is 32 px
// taller than the taller of glyph and text, leaving 24 px under it.
Rectangle {
    id: root
    objectName: "decodeNote"

    readonly property real contentHeight: Math.max(glyph.implicitHeight, noteText.implicitHeight)

    implicitHeight: contentHeight + 32
    height: implicitHeight
    radius: 8
    color: Theme.a(Theme.amber, 0.13)
    border.width: 1
    border.color: Theme.a(Theme.amber, 0.38)

    IconGlyph {
        id: glyph
        objectName: "decodeNoteGlyph"
        x: 8
        y: 8
        width: 14
        height: root.contentHeight + 16
        text: Glyphs.alertTriangle
        fontSize: 12
        color: Theme.amberText
    }
    Text {
        id: noteText
        objectName: "decodeNoteText"
        x: 29
        y: 8
        width: root.width - 37
        height: root.contentHeight + 16
        text: "Running on the CPU. Every machine decodes in software today \u2014 there is no hardware decode path yet."
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(10)
        color: Theme.amberText
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
    }
}
