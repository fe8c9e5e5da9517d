import QtQuick
import Quelmark.Ui

// The line under the file types of the Clipboard & files page while no type is allowed: the
// warning glyph and why every transfer will be refused. It reports the width it needs at
// least and would like, and its height at the width it gets.
Item {
    id: warning
    objectName: "fileTypesWarning"
    readonly property var cells: [
        BoxLayout.natural(glyph.implicitWidth),
        { min: 0, pref: message.implicitWidth, stretch: 1 }]
    readonly property var placed: BoxLayout.solve(width, 0, 0, 6, BoxLayout.Stretch, cells)
    readonly property real naturalHeight: Math.max(glyph.implicitHeight, message.implicitHeight) + 6
    readonly property real minimumWidth: glyph.implicitWidth + 6
    readonly property real preferredWidth: glyph.implicitWidth + 6 + message.implicitWidth

    IconGlyph {
        id: glyph
        objectName: "warningGlyph"
        text: Glyphs.alertTriangle
        fontSize: 11
        color: Theme.warningText
        x: warning.placed[0].pos
        y: 6
        width: warning.placed[0].size
        height: warning.height - 6
    }
    Text {
        id: message
        objectName: "warningText"
        text: "No file types are allowed, so every transfer will be refused. Pick at least one."
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(10.5)
        color: Theme.warningText
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        x: warning.placed[1].pos
        y: 6
        width: warning.placed[1].size
        height: warning.height - 6
    }
}
