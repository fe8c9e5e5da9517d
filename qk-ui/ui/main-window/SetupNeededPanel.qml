import QtQuick
import Quelmark.Ui

// The first-run notice when no usable homebase is configured: how to configure one. It only
// informs, cannot be dismissed, and keeps presses from the controls it covers (nothing beneath
// works without a client service anyway).
Item {
    id: panel

    required property var win

    objectName: "setupNeededPanel"

    Rectangle {
        anchors.fill: parent
        color: Theme.a(Theme.panel, 0.94)
    }
    MouseArea {
        objectName: "setupBlocker"
        anchors.fill: parent
    }
    Rectangle {
        id: card
        objectName: "setupCard"
        width: 520
        height: titleRow.implicitHeight + body.implicitHeight + 100
        // Centred; a window smaller than the card pins it to the left or top edge.
        x: Math.max(0, (panel.width - width) / 2)
        y: Math.max(0, (panel.height - height) / 2)
        radius: 12
        color: "#0d1a28"
        border.width: 1
        border.color: Theme.white(0.09)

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
}
