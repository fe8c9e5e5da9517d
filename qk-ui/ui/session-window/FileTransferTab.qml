import QtQuick
import Quelmark.Ui

// The side panel's file-transfer tab: what sending does, SEND FILE, the current transfer's bar
// and status line, and at the bottom the note that input is held while the tab is open. It
// shows the session view's transfer figures and keeps nothing itself.
SidePanelTab {
    id: root
    objectName: "fileTransferTab"

    readonly property real columnWidth: session.sidePanelWidth - 26
    readonly property bool hasStatus: session.transferStatus !== ""
    readonly property real noteHeight: Math.max(noteGlyph.implicitHeight, noteText.implicitHeight)
    readonly property var cells: [
        BoxLayout.fixed(description.implicitHeight),
        BoxLayout.fixed(30),
        BoxLayout.fixed(6),
        BoxLayout.fixed(statusText.implicitHeight),
        BoxLayout.filler,
        BoxLayout.fixed(noteHeight)]
    readonly property var column: BoxLayout.solve(height, 13, 13, 11, BoxLayout.Stretch, cells)
    report: BoxLayout.along(cells, 13, 13, 11)

    Text {
        id: description
        objectName: "transferDescription"
        x: 13
        y: root.column[0].pos
        width: root.columnWidth
        text: "Send a file to this reri. One transfer at a time; the host's policy decides what is accepted."
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: Theme.white(0.55)
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
    }
    ActionButton {
        objectName: "sendFileButton"
        x: 13
        y: root.column[1].pos
        width: root.columnWidth
        icon: Glyphs.fileUpload
        label: "SEND FILE"
        onClicked: root.view.sendFile()
    }
    TransferProgressBar {
        objectName: "transferBar"
        x: 13
        y: root.column[2].pos
        width: root.columnWidth
        height: 6
        fillColor: Theme.accent
        progress: root.session.transferProgress
    }
    Text {
        id: statusText
        objectName: "transferStatus"
        x: 13
        y: root.column[3].pos
        width: root.columnWidth
        text: root.hasStatus ? root.session.transferStatus : "No transfer yet"
        color: root.hasStatus ? Theme.white(0.92) : Theme.white(0.22)
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
    }
    Item {
        objectName: "heldInputNote"
        x: 13
        y: root.column[5].pos
        width: root.columnWidth
        height: root.column[5].size
        IconGlyph {
            id: noteGlyph
            objectName: "heldInputGlyph"
            width: 14
            height: parent.height
            text: Glyphs.lockSquare
            fontSize: 12
            color: Theme.amberText
        }
        Text {
            id: noteText
            objectName: "heldInputText"
            x: 21
            width: parent.width - 21
            height: parent.height
            text: "Keyboard and mouse are held while this panel is open."
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(10)
            color: Theme.amberText
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
        }
    }
}
