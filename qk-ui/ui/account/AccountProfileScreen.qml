import QtQuick
import Quelmark.Ui

// Signed in: under which name, the saved-PC count and LOG OUT.
Item {
    id: screen

    required property AccountViewBase view
    readonly property string accountName: view.accountName
    readonly property int count: {
        var m = view.savedConnections
        if (!m) return 0
        return m.length !== undefined ? m.length : (m.count || 0)
    }

    objectName: "accountProfileScreen"
    readonly property real statusHeight: Math.max(34, nameLine.implicitHeight + 1 + protectionLine.implicitHeight)
    readonly property real countColumnHeight: Math.max(30, countLine.implicitHeight + 1 + hintLine.implicitHeight)
    readonly property real cardHeight: countColumnHeight + 40
    implicitHeight: statusHeight + cardHeight + 2 + 30 + 36
    height: implicitHeight

    readonly property var nameColumn: BoxLayout.solve(statusHeight, 0, 0, 1, BoxLayout.Center, [
        BoxLayout.natural(nameLine.implicitHeight),
        BoxLayout.natural(protectionLine.implicitHeight)])
    readonly property var countColumn: BoxLayout.solve(countColumnHeight + 20, 0, 0, 1, BoxLayout.Center, [
        BoxLayout.natural(countLine.implicitHeight),
        BoxLayout.natural(hintLine.implicitHeight)])

    Rectangle {
        objectName: "profileBadge"
        width: 34
        height: 34
        radius: 9
        border.width: 1
        color: Theme.a(Theme.accent, 0.13)
        border.color: Theme.a(Theme.accent, 0.3)
        IconGlyph {
            text: Glyphs.circleCheck
            fontSize: 17
            color: Theme.accent
            width: implicitWidth
            height: implicitHeight
            x: (34 - width) / 2
            y: (34 - height) / 2
        }
    }
    Text {
        id: nameLine
        objectName: "profileName"
        x: 44
        y: screen.nameColumn[0].pos
        width: Math.max(0, screen.width - 44)
        text: "Signed in as " + screen.accountName
        font.family: Theme.labelFamily
        font.pointSize: Theme.px(14)
        font.weight: Font.Bold
        color: Theme.white(0.92)
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }
    Text {
        id: protectionLine
        objectName: "profileProtection"
        x: 44
        y: screen.nameColumn[1].pos
        width: Math.max(0, screen.width - 44)
        text: "Two-factor protected"
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: Theme.white(0.55)
        textFormat: Text.PlainText
    }
    Rectangle {
        objectName: "profileCard"
        y: screen.statusHeight + 12
        width: screen.width
        height: screen.cardHeight
        radius: 10
        border.width: 1
        color: Theme.white(0.03)
        border.color: Theme.white(0.09)

        Rectangle {
            x: 10
            y: 10
            width: 30
            height: 30
            radius: 8
            border.width: 1
            color: Theme.a(Theme.accent, 0.13)
            border.color: Theme.a(Theme.accent, 0.3)
            IconGlyph {
                text: Glyphs.deviceDesktop
                fontSize: 14
                color: Theme.accent
                width: implicitWidth
                height: implicitHeight
                x: (30 - width) / 2
                y: (30 - height) / 2
            }
        }
        Text {
            id: countLine
            objectName: "profileCount"
            x: 50
            y: 10 + screen.countColumn[0].pos
            width: Math.max(0, screen.width - 60)
            text: screen.count + " saved PC" + (screen.count === 1 ? "" : "s")
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(12)
            font.weight: Font.DemiBold
            color: Theme.white(0.92)
            textFormat: Text.PlainText
        }
        Text {
            id: hintLine
            objectName: "profileHint"
            x: 50
            y: 10 + screen.countColumn[1].pos
            width: Math.max(0, screen.width - 60)
            text: "Manage them in the Saved Connections tab"
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(10.5)
            color: Theme.white(0.55)
            textFormat: Text.PlainText
        }
    }
    TextButton {
        objectName: "profileLogOut"
        y: screen.statusHeight + 12 + screen.cardHeight + 12 + 2 + 12
        width: screen.width
        label: "LOG OUT"
        onClicked: screen.view.signOut()
    }
}
