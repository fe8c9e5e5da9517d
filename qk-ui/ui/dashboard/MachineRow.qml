import QtQuick
import Quelmark.Ui

// One saved-machine tile: the desktop glyph, the machine's label (its reri id when it has
// none) and its tag, over a CONNECT strip that reads OPEN while this machine is the peer of
// the session shown. A click anywhere picks the machine as the connect target.
Rectangle {
    id: tile

    // The dashboard page: its live sessions tell whether this machine is the shown peer.
    required property DashboardViewBase dash
    property var reri: ({})
    property int rowIndex: 0

    function text(name) {
        const v = reri ? reri[name] : undefined
        return v === undefined || v === null ? "" : String(v)
    }
    readonly property string reriId: text("reriId")
    readonly property string label: text("label")
    readonly property string status: text("status")
    readonly property string displayName: label.length !== 0 ? label : reriId
    // The first live session's row, if there is one.
    readonly property var liveRow: dash.row(dash.liveSessions, 0)
    readonly property bool livePeer: !!liveRow && liveRow.peerId !== undefined && liveRow.peerId !== null
                                     && String(liveRow.peerId) === reriId
    readonly property bool hovered: area.containsMouse

    signal clicked()

    readonly property real textWidth: Math.max(nameText.implicitWidth, tagText.implicitWidth)
    readonly property real preferredWidth: 22 + Math.max(stripLabel.implicitWidth, 36 + textWidth)
    readonly property real textColumnHeight: nameText.implicitHeight + 1 + tagText.implicitHeight
    readonly property var column: BoxLayout.solve(92, 11, 11, 7, BoxLayout.Stretch, [
        { min: Math.max(28, textColumnHeight), pref: Math.max(28, textColumnHeight) },
        BoxLayout.filler,
        BoxLayout.fixed(24)])
    readonly property var topRow: BoxLayout.solve(width - 22, 0, 0, 8, BoxLayout.Stretch, [
        BoxLayout.fixed(28), { min: 0, pref: textWidth, stretch: 1 }])
    readonly property var textColumn: BoxLayout.solve(column[0].size, 0, 0, 1, BoxLayout.Center, [
        BoxLayout.natural(nameText.implicitHeight),
        BoxLayout.natural(tagText.implicitHeight)])

    implicitWidth: Math.max(132, preferredWidth)
    height: 92
    radius: 11
    border.width: 1
    color: hovered ? Theme.cardHover : Theme.card
    border.color: livePeer ? Theme.a(Theme.maroon, 0.5) : Theme.white(0.09)

    Item {
        objectName: "topRow"
        x: 11
        y: tile.column[0].pos
        width: tile.width - 22
        height: tile.column[0].size

        Rectangle {
            objectName: "glyphSquare"
            x: tile.topRow[0].pos
            y: 0
            width: 28
            height: 28
            radius: 8
            border.width: 1
            color: tile.livePeer ? Theme.a(Theme.maroon, 0.18) : Theme.white(0.05)
            border.color: tile.livePeer ? Theme.a(Theme.maroon, 0.35) : Theme.white(0.09)

            IconGlyph {
                objectName: "tileGlyph"
                text: Glyphs.deviceDesktop
                fontSize: 13
                color: tile.livePeer ? Theme.maroonLight : Theme.white(0.55)
                width: implicitWidth
                height: implicitHeight
                x: (28 - width) / 2
                y: (28 - height) / 2
            }
        }
        Item {
            x: tile.topRow[1].pos
            width: tile.topRow[1].size
            height: parent.height

            Text {
                id: nameText
                objectName: "tileName"
                y: tile.textColumn[0].pos
                width: parent.width
                height: tile.textColumn[0].size
                text: tile.displayName
                font.family: Theme.labelFamily
                font.weight: Font.Bold
                font.pointSize: Theme.px(13.5)
                font.letterSpacing: 0.6
                color: Theme.white(0.92)
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Text {
                id: tagText
                objectName: "tileTag"
                y: tile.textColumn[1].pos
                width: parent.width
                height: tile.textColumn[1].size
                text: tile.status
                font.family: Theme.monoFamily
                font.pointSize: Theme.px(9.5)
                color: Theme.white(0.55)
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
        }
    }
    Rectangle {
        objectName: "tileStrip"
        x: 11
        y: tile.column[2].pos
        width: tile.width - 22
        height: 24
        radius: 7
        border.width: 1
        color: tile.hovered ? Theme.a(Theme.accent, 0.13) : Theme.transparent
        border.color: tile.hovered ? Theme.a(Theme.accent, 0.3) : Theme.white(0.09)

        Text {
            id: stripLabel
            objectName: "tileStripLabel"
            text: tile.livePeer ? "OPEN" : "CONNECT"
            font.family: Theme.labelFamily
            font.weight: Font.Bold
            font.pointSize: Theme.px(10.5)
            font.letterSpacing: 1.1
            color: tile.hovered ? Theme.accent : Theme.white(0.55)
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            width: implicitWidth
            height: implicitHeight
            x: (parent.width - width) / 2
            y: (24 - height) / 2
            textFormat: Text.PlainText
        }
    }
    MouseArea {
        id: area
        objectName: "tileArea"
        x: 0
        y: 0
        width: tile.width
        height: 92
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.clicked()
    }
}
