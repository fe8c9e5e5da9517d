import QtQuick
import Quelmark.Ui

// One saved reri: the desktop tile, the name over the reri id and tag, CONNECT and the trash
// button. A click anywhere but the trash button connects; the trash button forgets. The row
// hands its reri to the page and changes nothing itself.
Rectangle {
    id: row

    // The saved reri (a row of SavedDeskModel).
    property string reriId: ""
    // The full id in decimal: what the service is given back, never the nine-digit display form.
    property string reriIdDecimal: ""
    property string label: ""
    property string status: ""
    // The page whose callbacks the clicks invoke.
    required property MyMachinesView page

    readonly property string name: label
    readonly property string tag: status
    // The dashboard's target: the name, or the id when the reri has none.
    readonly property string targetName: name !== "" ? name : reriId
    readonly property bool hovered: rowHover.hovered

    function connect() { page.connectSavedReri(reriId, targetName) }
    function forget() { page.forgetReri(reriIdDecimal) }

    readonly property var cells: BoxLayout.solve(width, 12, 10, 12, BoxLayout.Stretch, [
        BoxLayout.fixed(38),
        { min: 0, pref: Math.max(nameLine.implicitWidth, captionLine.implicitWidth), stretch: 1 },
        BoxLayout.fixed(96),
        BoxLayout.fixed(30)])
    readonly property var lines: BoxLayout.solve(62, 0, 0, 2, BoxLayout.Center, [
        BoxLayout.natural(nameLine.implicitHeight),
        BoxLayout.natural(captionLine.implicitHeight)])
    readonly property real minimumWidth: 222 + captionLine.implicitWidth

    height: 62
    radius: 12
    border.width: 1
    color: hovered ? Theme.a(Theme.accent, 0.06) : Theme.white(0.03)
    border.color: hovered ? Theme.a(Theme.accent, 0.3) : Theme.white(0.09)

    // The row stays lit wherever the pointer is on it, its buttons included.
    HoverHandler { id: rowHover; objectName: "rowHover" }

    MouseArea {
        objectName: "rowArea"
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: row.connect()
    }
    Rectangle {
        objectName: "rowTile"
        x: row.cells[0].pos
        y: 12
        width: 38
        height: 38
        radius: 9
        border.width: 1
        color: Theme.a(Theme.accent, 0.13)
        border.color: Theme.a(Theme.accent, 0.3)

        IconGlyph {
            text: Glyphs.deviceDesktop
            fontSize: 17
            color: Theme.accent
            width: implicitWidth
            height: implicitHeight
            x: (38 - width) / 2
            y: (38 - height) / 2
        }
    }
    Item {
        objectName: "rowText"
        x: row.cells[1].pos
        y: 0
        width: row.cells[1].size
        height: 62

        Text {
            id: nameLine
            objectName: "rowName"
            y: row.lines[0].pos
            width: parent.width
            height: row.lines[0].size
            text: row.name
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(13)
            font.weight: Font.DemiBold
            color: Theme.white(0.92)
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        Text {
            id: captionLine
            objectName: "rowCaption"
            y: row.lines[1].pos
            width: parent.width
            height: row.lines[1].size
            text: row.reriId + "  \u00b7  " + row.tag
            font.family: Theme.labelFamily
            font.pointSize: Theme.px(11)
            font.letterSpacing: 0.5
            color: Theme.white(0.55)
            textFormat: Text.PlainText
        }
    }
    Rectangle {
        id: connectButton
        objectName: "rowConnect"
        x: row.cells[2].pos
        y: 16
        width: 96
        height: 30
        radius: 8
        border.width: 1
        border.color: Theme.a(Theme.accent, 0.3)
        color: connectArea.containsMouse ? Theme.a(Theme.accent, 0.2) : Theme.a(Theme.accent, 0.13)

        readonly property var inner: BoxLayout.solve(96, 0, 0, 5, BoxLayout.Center, [
            BoxLayout.natural(connectGlyph.implicitWidth),
            BoxLayout.natural(connectLabel.implicitWidth)])

        IconGlyph {
            id: connectGlyph
            objectName: "rowConnectGlyph"
            text: Glyphs.plugConnected
            fontSize: 12
            color: Theme.accent
            x: connectButton.inner[0].pos
            width: connectButton.inner[0].size
            height: 30
        }
        Text {
            id: connectLabel
            objectName: "rowConnectLabel"
            x: connectButton.inner[1].pos
            width: connectButton.inner[1].size
            height: 30
            text: "CONNECT"
            font.family: Theme.labelFamily
            font.pointSize: Theme.px(11)
            font.weight: Font.Bold
            font.letterSpacing: 1
            color: Theme.accent
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
        MouseArea {
            id: connectArea
            objectName: "rowConnectArea"
            anchors.fill: parent
            hoverEnabled: true
            onClicked: row.connect()
        }
    }
    Rectangle {
        objectName: "rowDelete"
        x: row.cells[3].pos
        y: 16
        width: 30
        height: 30
        radius: 8
        color: deleteArea.containsMouse ? Theme.a(Theme.warning, 0.16) : Theme.transparent

        IconGlyph {
            objectName: "rowTrash"
            text: Glyphs.trash
            fontSize: 13
            color: deleteArea.containsMouse ? Theme.warningText : Theme.white(0.55)
            width: implicitWidth
            height: implicitHeight
            x: (30 - width) / 2
            y: (30 - height) / 2
        }
        MouseArea {
            id: deleteArea
            objectName: "rowDeleteArea"
            anchors.fill: parent
            hoverEnabled: true
            onClicked: row.forget()
        }
    }
}
