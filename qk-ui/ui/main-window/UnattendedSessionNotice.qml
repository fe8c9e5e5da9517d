import QtQuick
import Quelmark.Ui

// The blue strip under the title area that tells this reri's user an unattended session has
// begun, and with whom (the shell's text); shown when the desktop has no tray to say it in.
// It stays until it is closed, so a user who was away still learns of it.
Rectangle {
    id: notice

    required property MainWindowBase win

    objectName: "unattendedNotice"
    height: 46
    color: Theme.a(Theme.accent, 0.13)

    readonly property var row: BoxLayout.solve(width, 16, 6, 11, BoxLayout.Stretch, [
        BoxLayout.fixed(18),
        { min: title.implicitWidth, pref: Math.max(title.implicitWidth, detail.implicitWidth), stretch: 1 },
        BoxLayout.fixed(42)])
    readonly property real blockTop: (46 - title.implicitHeight - detail.implicitHeight) / 2

    IconGlyph {
        objectName: "unattendedNoticeGlyph"
        x: notice.row[0].pos
        width: 18
        height: 46
        text: Glyphs.bell
        fontSize: 16
        color: Theme.accentHover
    }
    Item {
        objectName: "unattendedNoticeBlock"
        x: notice.row[1].pos
        width: notice.row[1].size
        height: 46
        clip: true

        Text {
            id: title
            objectName: "unattendedNoticeTitle"
            y: notice.blockTop
            width: parent.width
            height: implicitHeight
            text: "Unattended session started"
            font.family: Theme.labelFamily
            font.weight: Font.Bold
            font.pointSize: Theme.px(13.5)
            font.letterSpacing: 0.4
            color: Theme.accentHover
            textFormat: Text.PlainText
        }
        Text {
            id: detail
            objectName: "unattendedNoticeText"
            y: notice.blockTop + title.implicitHeight
            width: parent.width
            height: implicitHeight
            text: notice.win.unattendedNoticeText
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(10.5)
            color: Theme.white(0.78)
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
    }
    IconButton {
        objectName: "unattendedNoticeClose"
        x: notice.row[2].pos
        height: 46
        icon: Glyphs.x
        onClicked: notice.win.unattendedNoticeVisible = false
    }
    Rectangle {
        objectName: "unattendedNoticeRule"
        y: 45
        width: notice.width
        height: 1
        color: Theme.a(Theme.accent, 0.38)
    }
}
