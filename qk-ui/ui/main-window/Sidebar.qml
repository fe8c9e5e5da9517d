import QtQuick
import Quelmark.Ui

// The rail: the logo with the wordmark, four navigation entries at the top, the Settings
// entry and the account entry at the bottom. 60 wide with icons only, 190 with labels while
// the window's railExpanded holds (pinned, or the pointer anywhere over the rail).
CornerRectangle {
    id: rail

    required property MainWindowBase win
    readonly property bool expanded: win.railExpanded

    objectName: "rail"
    color: Theme.sidebar
    bottomLeftRadius: 14

    readonly property real logoRowHeight: Math.max(30, wordmarkSlot.item ? (wordmarkSlot.item as Item).implicitHeight : 0)
    readonly property var column: BoxLayout.solve(height, 14, 14, 3, BoxLayout.Stretch, [
        BoxLayout.fixed(logoRowHeight),
        BoxLayout.fixed(18),
        BoxLayout.fixed(161),
        BoxLayout.filler,
        BoxLayout.fixed(83)])

    Item {
        id: logoRow
        objectName: "logoRow"
        y: rail.column[0].pos
        width: rail.width
        height: rail.column[0].size

        LogoImage {
            objectName: "logo"
            x: 15
            y: 0
            size: 30
        }
        Loader {
            id: wordmarkSlot
            objectName: "wordmarkSlot"
            active: rail.expanded
            x: 56
            width: item ? (item as Item).implicitWidth : 0
            height: logoRow.height
            sourceComponent: Component { Wordmark {} }
        }
    }

    Item {
        id: navGroup
        objectName: "navGroup"
        y: rail.column[2].pos
        width: rail.width
        height: rail.column[2].size

        NavItem {
            objectName: "navDashboard"
            x: 7; y: 0; width: rail.width - 14
            icon: Glyphs.layoutDashboard
            label: "Dashboard"
            expanded: rail.expanded
            active: rail.win.currentPage === 0
            onClicked: rail.win.showDashboard()
        }
        NavItem {
            objectName: "navMachines"
            x: 7; y: 41; width: rail.width - 14
            icon: Glyphs.deviceDesktop
            label: "My Machines"
            expanded: rail.expanded
            active: rail.win.currentPage === 2
            onClicked: rail.win.showMachines()
        }
        NavItem {
            objectName: "navSession"
            x: 7; y: 82; width: rail.width - 14
            icon: Glyphs.plugConnected
            label: "Session"
            expanded: rail.expanded
            active: rail.win.inSession
            enabled: rail.win.inSession
            badge: rail.win.inSession ? "1" : ""
            onClicked: rail.win.openSession()
        }
        NavItem {
            objectName: "navHistory"
            x: 7; y: 123; width: rail.width - 14
            icon: Glyphs.history
            label: "History"
            expanded: rail.expanded
            enabled: false
        }
    }

    Item {
        id: bottomGroup
        objectName: "bottomGroup"
        y: rail.column[4].pos
        width: rail.width
        height: rail.column[4].size

        NavItem {
            objectName: "navSettings"
            x: 7; y: 0; width: rail.width - 14
            icon: Glyphs.settings
            label: "Settings"
            expanded: rail.expanded
            active: rail.win.currentPage === 1
            onClicked: rail.win.showSettings()
        }

        Rectangle {
            id: account
            objectName: "accountEntry"
            x: 7
            y: 43
            width: rail.width - 14
            height: 40
            radius: 9
            color: accountArea.containsMouse ? Theme.white(0.06) : Theme.transparent

            readonly property var chipCell: chipSlot.item
                ? { min: (chipSlot.item as AccountChip).minimumWidth, pref: (chipSlot.item as AccountChip).implicitWidth } : null
            readonly property var row: BoxLayout.solve(width, rail.expanded ? 9 : 8, 9, 11, BoxLayout.Start,
                chipCell ? [BoxLayout.fixed(30), chipCell] : [BoxLayout.fixed(30)])

            Rectangle {
                id: avatar
                objectName: "avatar"
                x: account.row[0].pos
                y: 5
                width: 30
                height: 30
                radius: 15
                color: Theme.a(Theme.accent, 0.14)
                border.width: 1.5
                border.color: rail.win.signedIn ? Theme.accent : Theme.a(Theme.accent, 0.30)

                IconGlyph {
                    objectName: "avatarGlyph"
                    text: Glyphs.user
                    fontSize: 13
                    color: Theme.a(Theme.accent, 0.85)
                    width: implicitWidth
                    height: implicitHeight
                    x: (30 - width) / 2
                    y: (30 - height) / 2
                }
                Loader {
                    objectName: "signedInSlot"
                    active: rail.win.signedIn
                    x: 22
                    y: -1
                    width: 8
                    height: 8
                    sourceComponent: Component { SignedInMark {} }
                }
            }
            Loader {
                id: chipSlot
                objectName: "chipSlot"
                active: rail.expanded
                x: account.row.length > 1 ? account.row[1].pos : 0
                width: account.row.length > 1 ? account.row[1].size : 0
                height: 40
                Component.onCompleted: setSource("AccountChip.qml", { win: rail.win })
            }
            MouseArea {
                id: accountArea
                objectName: "accountArea"
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: rail.win.showAccount()
            }
        }
    }

    Rectangle {
        objectName: "railEdge"
        x: rail.width - 1
        y: 0
        width: 1
        height: rail.height
        color: Theme.white(0.09)
    }
}
