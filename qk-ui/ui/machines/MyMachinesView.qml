import QtQuick
import Quelmark.Ui

// Page 2, the saved machines: under a fixed header, one scrolling column of the sign-in card
// (signed out), the save card (a session reri to save), the empty state, the list and the PIN
// reminder, each existing only while its condition holds. The page's actions end in window
// property writes or window callbacks (the handlers below); only the typed save label is its
// own, and it goes with the page.
Item {
    id: view

    required property MainWindowBase win

    objectName: "myMachinesView"

    readonly property bool signedIn: win.signedIn
    readonly property var savedConnections: win.savedConnections
    readonly property string sessionPeerId: win.sessionPeerId
    readonly property int count: {
        var m = savedConnections
        if (!m) return 0
        return m.length !== undefined ? m.length : (m.count || 0)
    }
    readonly property string subtitle: !signedIn ? "Sign in to save and reach your PCs"
                                                 : count + " saved PC" + (count === 1 ? "" : "s")

    property string saveLabel: ""

    // ---- callbacks and their handlers -----------------------------------------------------
    signal connectSavedReri(string reriId, string name)
    signal forgetReri(string reriId)
    signal openSignIn()
    signal saveSessionReri(string reriId, string label)

    onConnectSavedReri: (reriId, name) => {
        // The page goes with the last write.
        win.connectTargetName = name
        win.pinEntry = ""
        win.pinEdited("")   // the dashboard's eight cells empty too
        win.currentPage = 0
    }
    onForgetReri: (reriId) => { win.forgetSavedReri(reriId) }
    onOpenSignIn: win.accountOpen = true
    onSaveSessionReri: (reriId, label) => { win.saveReri(reriId, label) }

    // ---- the parts ------------------------------------------------------------------------
    readonly property bool showSignIn: !signedIn
    readonly property bool showSave: signedIn && sessionPeerId !== ""
    readonly property bool showEmpty: signedIn && count === 0 && sessionPeerId === ""
    readonly property bool showList: signedIn
    readonly property bool showReminder: signedIn && count > 0

    // Each part's y in the column: 18 from the top, 12 between two parts that exist.
    readonly property list<real> partHeights: [
        showSignIn ? 220 : -1,
        showSave ? saveSlot.implicitHeight : -1,
        showEmpty ? 160 : -1,
        showList ? listSlot.implicitHeight : -1,
        showReminder ? reminderSlot.implicitHeight : -1]
    readonly property var partTops: {
        var tops = new Array()
        var y = 18
        for (var i = 0; i < partHeights.length; ++i) {
            tops.push(y)
            if (partHeights[i] >= 0) y += partHeights[i] + 12
        }
        return tops
    }
    readonly property real columnHeight: {
        var h = 36, n = 0
        for (var i = 0; i < partHeights.length; ++i) if (partHeights[i] >= 0) { h += partHeights[i]; ++n }
        return h + Math.max(0, n - 1) * 12
    }
    readonly property real partWidth: Math.max(0, width - 36)

    Rectangle {
        objectName: "machinesHeader"
        x: 0
        y: 0
        width: view.width
        height: 52
        color: Theme.a(Theme.panel, 0.5)

        Rectangle {
            objectName: "machinesIconBox"
            x: 18
            y: 9
            width: 34
            height: 34
            radius: 9
            border.width: 1
            color: Theme.a(Theme.accent, 0.13)
            border.color: Theme.a(Theme.accent, 0.3)

            IconGlyph {
                text: Glyphs.deviceDesktop
                fontSize: 16
                color: Theme.accent
                width: implicitWidth
                height: implicitHeight
                x: (34 - width) / 2
                y: (34 - height) / 2
            }
        }
        Item {
            id: titleColumn
            x: 64
            width: Math.max(0, view.width - 82)
            height: 52
            readonly property var lines: BoxLayout.solve(52, 0, 0, 1, BoxLayout.Center, [
                BoxLayout.natural(titleText.implicitHeight),
                BoxLayout.natural(subtitleText.implicitHeight)])

            Text {
                id: titleText
                objectName: "machinesTitle"
                y: titleColumn.lines[0].pos
                width: parent.width
                text: "Saved Connections"
                font.family: Theme.labelFamily
                font.pointSize: Theme.px(21)
                font.weight: Font.Bold
                font.letterSpacing: 0.5
                color: Theme.white(0.92)
                textFormat: Text.PlainText
            }
            Text {
                id: subtitleText
                objectName: "machinesSubtitle"
                y: titleColumn.lines[1].pos
                width: parent.width
                text: view.subtitle
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(11)
                color: Theme.white(0.55)
                textFormat: Text.PlainText
            }
        }
        Rectangle {
            x: 0
            y: 51
            width: view.width
            height: 1
            color: Theme.white(0.09)
        }
    }

    Flickable {
        id: scroll
        objectName: "machinesScroll"
        x: 0
        y: 52
        width: view.width
        height: Math.max(0, Math.min(view.height - 52, view.columnHeight))
        contentWidth: width
        contentHeight: Math.max(height, view.columnHeight)
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        interactive: true
        clip: true

        Item {
            objectName: "machinesColumn"
            width: view.width
            height: scroll.contentHeight

            Loader {
                objectName: "signInSlot"
                active: view.showSignIn
                x: 18
                y: view.partTops[0]
                width: view.partWidth
                height: 220
                Component.onCompleted: setSource("SignInPromptCard.qml", { page: view })
            }
            Loader {
                id: saveSlot
                objectName: "saveSlot"
                active: view.showSave
                x: 18
                y: view.partTops[1]
                width: view.partWidth
                Component.onCompleted: setSource("SaveReriCard.qml", { win: view.win, page: view })
            }
            Loader {
                objectName: "emptySlot"
                active: view.showEmpty
                x: 18
                y: view.partTops[2]
                width: view.partWidth
                height: 160
                sourceComponent: Component { SavedConnectionsEmptyState {} }
            }
            Loader {
                id: listSlot
                objectName: "listSlot"
                active: view.showList
                x: 18
                y: view.partTops[3]
                width: view.partWidth
                Component.onCompleted: setSource("SavedReriList.qml", { page: view })
            }
            Loader {
                id: reminderSlot
                objectName: "reminderSlot"
                active: view.showReminder
                x: 18
                y: view.partTops[4]
                width: view.partWidth
                sourceComponent: Component { PinReminderNote {} }
            }
        }
    }
}
