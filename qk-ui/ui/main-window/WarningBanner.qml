import QtQuick
import Quelmark.Ui

// The maroon strip under the title area with one line from the shell (why a session ended,
// a service error). A long line is clipped so the close button always stays in reach.
Rectangle {
    id: banner

    required property MainWindowBase win

    objectName: "warningBanner"
    height: 38
    color: Theme.a(Theme.maroon, 0.18)

    readonly property var row: BoxLayout.solve(width, 16, 6, 10, BoxLayout.Stretch, [
        BoxLayout.fixed(18),
        { min: 0, pref: message.implicitWidth, stretch: 1 },
        BoxLayout.fixed(42)])

    IconGlyph {
        objectName: "bannerGlyph"
        x: banner.row[0].pos
        width: 18
        height: 38
        text: Glyphs.alertTriangle
        fontSize: 15
        color: Theme.maroonLight
    }
    Text {
        id: message
        objectName: "bannerMessage"
        x: banner.row[1].pos
        width: banner.row[1].size
        height: 38
        text: banner.win.bannerText
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(12)
        color: Theme.maroonLight
        verticalAlignment: Text.AlignVCenter
        clip: true
        textFormat: Text.PlainText
    }
    IconButton {
        objectName: "bannerClose"
        x: banner.row[2].pos
        height: 38
        icon: Glyphs.x
        onClicked: banner.win.bannerVisible = false
    }
    Rectangle {
        objectName: "bannerRule"
        y: 37
        width: banner.width
        height: 1
        color: Theme.a(Theme.maroon, 0.35)
    }
}
