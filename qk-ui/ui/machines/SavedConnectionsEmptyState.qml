import QtQuick
import Quelmark.Ui

// Signed in, nothing saved and no session reri to save: how a reri gets onto the list.
Rectangle {
    id: card

    objectName: "savedConnectionsEmptyState"
    implicitHeight: 160
    height: 160
    radius: 14
    border.width: 1
    color: Theme.white(0.04)
    border.color: Theme.white(0.09)

    readonly property var column: BoxLayout.solve(160, 0, 0, 6, BoxLayout.Center, [
        BoxLayout.natural(glyph.implicitHeight),
        BoxLayout.natural(title.implicitHeight),
        BoxLayout.natural(body.implicitHeight)])

    IconGlyph {
        id: glyph
        objectName: "emptyGlyph"
        y: card.column[0].pos
        width: card.width
        text: Glyphs.deviceDesktop
        fontSize: 26
        color: Theme.white(0.22)
    }
    Text {
        id: title
        objectName: "emptyTitle"
        y: card.column[1].pos
        width: card.width
        text: "No saved PCs yet"
        font.family: Theme.labelFamily
        font.pointSize: Theme.px(14)
        font.weight: Font.Bold
        color: Theme.white(0.55)
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
    }
    Text {
        id: body
        objectName: "emptyBody"
        y: card.column[2].pos
        width: card.width
        text: "Connect to a reri from the dashboard, then come back here to save it."
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: Theme.white(0.22)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
    }
}
