import QtQuick
import Quelmark.Ui

// One clipboard item of the session: which way it went and its size, never its content.
// Only a direction of exactly "sent" counts as sent; anything else came from the remote reri.
Rectangle {
    id: root

    property var item: ({ direction: "", size: "" })
    readonly property bool sent: item.direction === "sent"

    readonly property var row: BoxLayout.solve(width, 9, 9, 9, BoxLayout.Stretch, [
        BoxLayout.fixed(14),
        { min: 0, pref: Math.ceil(caption.implicitWidth), stretch: 1 },
        { min: Math.ceil(sizeText.implicitWidth), pref: Math.ceil(sizeText.implicitWidth) }])

    height: 30
    radius: 7
    color: Theme.white(0.025)

    IconGlyph {
        objectName: "directionGlyph"
        x: root.row[0].pos
        width: root.row[0].size
        height: 30
        fontSize: 12
        text: root.sent ? Glyphs.arrowUpRight : Glyphs.arrowDownLeft
        color: root.sent ? Theme.accent : Theme.maroonLight
    }
    Text {
        id: caption
        objectName: "directionCaption"
        x: root.row[1].pos
        width: root.row[1].size
        height: 30
        text: root.sent ? "To the remote reri" : "From the remote reri"
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: Theme.white(0.92)
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }
    Text {
        id: sizeText
        objectName: "sizeText"
        x: root.row[2].pos
        width: root.row[2].size
        height: 30
        text: root.item.size || ""
        font.family: Theme.monoFamily
        font.pointSize: Theme.px(10)
        color: Theme.white(0.55)
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
    }
}
