import QtQuick
import Quelmark.Ui

// The amber strip under the title area after wrong PIN attempts replaced this reri's PIN.
Rectangle {
    id: notice

    required property MainWindowBase win

    objectName: "pinLockoutNotice"
    height: 46
    color: Theme.a(Theme.amber, 0.13)

    readonly property var row: BoxLayout.solve(width, 16, 6, 11, BoxLayout.Stretch, [
        BoxLayout.fixed(18),
        { min: title.implicitWidth, pref: Math.max(title.implicitWidth, detail.implicitWidth), stretch: 1 },
        BoxLayout.fixed(42)])
    readonly property real blockTop: (46 - title.implicitHeight - detail.implicitHeight) / 2

    IconGlyph {
        objectName: "lockoutGlyph"
        x: notice.row[0].pos
        width: 18
        height: 46
        text: Glyphs.shieldLock
        fontSize: 16
        color: Theme.amberText
    }
    Item {
        objectName: "lockoutText"
        x: notice.row[1].pos
        width: notice.row[1].size
        height: 46
        clip: true

        Text {
            id: title
            objectName: "lockoutTitle"
            y: notice.blockTop
            width: parent.width
            height: implicitHeight
            text: notice.win.lockoutAttempts + " wrong PIN attempts \u2014 your PIN has been replaced"
            font.family: Theme.labelFamily
            font.weight: Font.Bold
            font.pointSize: Theme.px(13.5)
            font.letterSpacing: 0.4
            color: Theme.amberText
            textFormat: Text.PlainText
        }
        Text {
            id: detail
            objectName: "lockoutDetail"
            y: notice.blockTop + title.implicitHeight
            width: parent.width
            height: implicitHeight
            text: "This reri won't accept connections for " + notice.win.lockoutSeconds
                  + " seconds. Read out the new PIN above."
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(10.5)
            color: Theme.amberText
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
    }
    IconButton {
        objectName: "lockoutClose"
        x: notice.row[2].pos
        height: 46
        icon: Glyphs.x
        onClicked: notice.win.lockoutVisible = false
    }
    Rectangle {
        objectName: "lockoutRule"
        y: 45
        width: notice.width
        height: 1
        color: Theme.a(Theme.amber, 0.38)
    }
}
