import QtQuick
import Quelmark.Ui

// The amber notice shown while the viewer's input is held: a lock glyph and the reason,
// centred on the stream, 50 px below the top. It takes no pointer input.
Rectangle {
    id: root

    // The session view whose input is held.
    required property SessionView view
    readonly property string text: view.inputHeldText
    readonly property real centerX: view.streamCenterX

    objectName: "inputHeldBanner"
    readonly property real rowWidth: 12 + Math.ceil(glyph.implicitWidth) + 7 + Math.ceil(label.implicitWidth) + 12

    width: rowWidth + 24
    height: 26
    x: centerX - width / 2
    y: 50
    radius: 8
    color: Theme.a(Theme.amber, 0.13)
    border.width: 1
    border.color: Theme.a(Theme.amber, 0.38)

    IconGlyph {
        id: glyph
        objectName: "glyph"
        text: Glyphs.lockSquare
        fontSize: 13
        color: Theme.amberText
        x: 24
        width: Math.ceil(implicitWidth)
        height: 26
    }
    Text {
        id: label
        objectName: "labelText"
        text: root.text
        font.family: Theme.labelFamily
        font.pointSize: Theme.px(11.5)
        font.weight: Font.Bold
        font.letterSpacing: 1
        color: Theme.amberText
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        x: glyph.x + glyph.width + 7
        width: Math.ceil(implicitWidth)
        height: 26
    }
}
