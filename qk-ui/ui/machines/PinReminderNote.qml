import QtQuick
import Quelmark.Ui

// Under the list: a saved reri still needs its host's current PIN.
Item {
    id: note

    objectName: "pinReminderNote"
    readonly property real contentHeight: Math.max(glyph.implicitHeight, text.implicitHeight)
    implicitHeight: contentHeight + 2
    readonly property real minimumWidth: 22

    IconGlyph {
        id: glyph
        objectName: "reminderGlyph"
        x: 0
        y: 2
        width: 16
        height: note.height - 2
        text: Glyphs.infoCircle
        fontSize: 12
        color: Theme.white(0.55)
    }
    Text {
        id: text
        objectName: "reminderText"
        x: 22
        y: 2
        width: Math.max(0, note.width - 22)
        height: note.height - 2
        text: "Connecting to a saved PC still requires the host's current PIN \u2014 saved entries never store a PIN."
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: Theme.white(0.55)
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
    }
}
