import QtQuick
import Quelmark.Ui

// The maroon strip under the title area with the text from the shell (why a session ended,
// a service error). A long text wraps onto more lines, the strip growing with it, up to
// maxLines; the rest is elided. The close button always stays in reach.
Rectangle {
    id: banner

    required property MainWindowBase win

    readonly property int maxLines: 4

    objectName: "warningBanner"
    height: Math.max(38, message.implicitHeight + 20)
    color: Theme.a(Theme.maroon, 0.18)

    readonly property var row: BoxLayout.solve(width, 16, 6, 10, BoxLayout.Stretch, [
        BoxLayout.fixed(18),
        { min: 0, pref: message.implicitWidth, stretch: 1 },
        BoxLayout.fixed(42)])

    IconGlyph {
        objectName: "bannerGlyph"
        x: banner.row[0].pos
        width: 18
        height: banner.height
        text: Glyphs.alertTriangle
        fontSize: 15
        color: Theme.maroonLight
    }
    Text {
        id: message
        objectName: "bannerMessage"
        x: banner.row[1].pos
        width: banner.row[1].size
        height: banner.height
        text: banner.win.bannerText
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(12)
        color: Theme.maroonLight
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        maximumLineCount: banner.maxLines
        elide: Text.ElideRight
        clip: true
        textFormat: Text.PlainText
    }
    IconButton {
        objectName: "bannerClose"
        x: banner.row[2].pos
        height: banner.height
        icon: Glyphs.x
        onClicked: banner.win.bannerVisible = false
    }
    Rectangle {
        objectName: "bannerRule"
        y: banner.height - 1
        width: banner.width
        height: 1
        color: Theme.a(Theme.maroon, 0.35)
    }
}
