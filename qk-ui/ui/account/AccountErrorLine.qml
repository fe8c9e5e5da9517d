import QtQuick
import Quelmark.Ui

// The account screens' message strip: a warning glyph and the message, wrapped; one look for
// every message.
Rectangle {
    id: strip

    required property AccountViewBase view
    readonly property string message: view.accountMessage

    objectName: "accountErrorLine"
    readonly property real rowHeight: Math.max(icon.implicitHeight, text.implicitHeight) + 14
    implicitHeight: rowHeight + 14
    height: implicitHeight
    radius: 8
    border.width: 1
    color: Theme.a(Theme.warning, 0.16)
    border.color: Theme.a(Theme.warning, 0.38)

    IconGlyph {
        id: icon
        objectName: "accountErrorIcon"
        x: 7
        y: 7
        width: implicitWidth
        height: strip.rowHeight
        text: Glyphs.alertTriangle
        fontSize: 12
        color: Theme.warningText
    }
    Text {
        id: text
        objectName: "accountErrorText"
        x: 7 + icon.implicitWidth + 6
        y: 7
        width: Math.max(0, strip.width - 20 - icon.implicitWidth)
        height: strip.rowHeight
        text: strip.message
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: Theme.warningText
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
    }
}
