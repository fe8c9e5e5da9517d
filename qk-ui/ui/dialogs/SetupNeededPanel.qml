import QtQuick
import Quelmark.Ui

// The first-run notice when no usable homebase is configured: how to configure one. It only
// informs, cannot be dismissed, and keeps presses from the controls it covers (nothing beneath
// works without a client service anyway).
ModalScaffold {
    id: panel

    required property MainWindowBase win

    objectName: "setupNeededPanel"

    scrimColour: Theme.a(Theme.panel, 0.94)
    blockerName: "setupBlocker"
    cardName: "setupCard"
    cardWidth: 520
    cardHeight: titleRow.implicitHeight + body.implicitHeight + 100
    cardRadius: 12
    cardColour: Theme.card
    cardBorderWidth: 1
    cardBorderColour: Theme.white(0.09)
    // Centred; a window smaller than the card pins it to the left or top edge.
    shadow: false
    pinToEdges: true

    // Each row is 20 px taller than its content; texts keep to the top of their rows.
    Item {
        id: titleRow
        objectName: "setupTitleRow"
        readonly property real implicitHeight: Math.max(glyph.implicitHeight, title.implicitHeight)
        x: 24
        y: 24
        width: 472
        height: implicitHeight + 20
        readonly property real pairWidth: glyph.implicitWidth + 8 + title.implicitWidth
        IconGlyph {
            id: glyph
            objectName: "setupGlyph"
            x: (472 - titleRow.pairWidth) / 2
            width: implicitWidth
            height: titleRow.height
            text: Glyphs.settings
            fontSize: 20
            color: Theme.accent
        }
        Text {
            id: title
            objectName: "setupTitle"
            x: glyph.x + glyph.implicitWidth + 8
            text: "Setup needed"
            font.family: Theme.labelFamily
            font.weight: Font.Bold
            font.pointSize: Theme.px(16)
            color: Theme.white(0.92)
            textFormat: Text.PlainText
        }
    }
    Text {
        id: body
        objectName: "setupText"
        x: 24
        y: titleRow.y + titleRow.height + 12
        width: 472
        text: panel.win.setupMessage
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(12)
        color: Theme.white(0.55)
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
    }
}
