import QtQuick
import Quelmark.Ui

// Page 0, the dashboard: this reri's name, PIN and status; the form that connects to another
// reri by its PIN after a short animation; the live session while one is shown; the first
// saved machines; the homebase status. Everything shown comes from the window's properties;
// every action ends in a window property write or a window callback (the handlers below).
// Only the connect animation's state is the page's own, and it goes with the page.
//
// Each card is its own file (ThisReriCard, ConnectCard, LiveSessionCard, MachinesPreview) and
// reads the page through its `dash`; the page places the cards. Positions and sizes come from
// the box-layout solver: one solve per row or column, each element reading its cell.
DashboardViewBase {
    id: view

    required property MainWindowBase win

    objectName: "dashboardView"

    // ---- mirrors of the window ------------------------------------------------------------
    reriName: win.reriName
    pin: win.pin
    pinAge: win.pinAge
    pinRotatesIn: win.pinRotatesIn
    homebaseOnline: win.homebaseOnline
    sessionFlags: win.sessionFlags
    inSession: win.inSession
    sessionStatsLine: win.sessionStatsLine
    liveSessions: win.liveSessions
    latencyChart: win.latencyChart
    latencyPeakText: win.latencyPeakText
    sendQueueText: win.sendQueueText
    machinesPreview: win.machinesPreview
    unattendedEnabled: win.unattendedEnabled
    pinEntryCells: win.pinEntryCells
    pinEntryLength: win.pinEntryLength
    readonly property string homebaseLine: homebaseOnline ? "ZA-Ravuraz reachable" : "ZA-Ravuraz unreachable"

    // Two-way with the window: a write here goes to the window, the window's value comes back.
    Binding { target: view; property: "connectTargetName"; value: view.win.connectTargetName }
    onConnectTargetNameChanged: {
        if (win.connectTargetName !== connectTargetName) win.connectTargetName = connectTargetName
    }
    Binding { target: view; property: "pinEntry"; value: view.win.pinEntry }
    onPinEntryChanged: {
        if (win.pinEntry !== pinEntry) win.pinEntry = pinEntry
    }

    // ---- the connect animation: startConnect() starts it for the PIN the card holds ------
    enteredPin: connectCard.entered

    // ---- callbacks and their handlers -----------------------------------------------------
    onConnect: win.connect(win.pinEntry)
    onCopyPin: win.copyPin()
    onEndSession: (index) => { win.endSession(index) }
    onManageMachines: win.currentPage = 2
    onOpenLiveSession: win.openLiveSession()
    onOpenUnattendedSettings: {
        win.currentPage = 1   // the page goes with this write; the window stays
        win.settingsSection = 4
    }
    onPickMachine: (reriId, label) => {
        win.connectTargetName = label
        win.pinEntry = ""
        win.pinEdited("")
    }
    onPinEdited: (text) => { win.pinEdited(text) }
    onRequestNewPin: win.requestNewPin()

    // One animation step: the connect request leaves on the 16th tick, the dots stop on the
    // 241st.
    onConnectTick: {
        connectTicks = Math.min(2147483647, connectTicks + 1)
        connectFrame = connectFrame <= 14 ? connectFrame + 1 : 0
        if (!connectFired && connectTicks >= 16) {
            connectFired = true
            connect()
        }
        if (connectTicks >= 241) connecting = false
    }

    // A session turning live stops the animation; the value at creation is the starting point.
    onInSessionChanged: if (win.inSession) connecting = false
    // So does the end of an attempt once its request has left (refused, failed, declined,
    // unanswered, given up or over), whatever the banner already showed: the next press then
    // starts a new attempt instead of being taken for this one.
    readonly property int attemptsEnded: win.connectAttemptsEnded
    onAttemptsEndedChanged: if (connectFired) connecting = false

    Timer {
        id: connectTimer
        objectName: "connectTimer"
        interval: 85
        repeat: true
        running: view.connecting
        onTriggered: view.connectTick()
    }

    readonly property bool hasLive: rows(liveSessions) > 0
    readonly property bool hasMachines: rows(machinesPreview) > 0
    incoming: sessionFlags && sessionFlags.incoming > 0 ? 1 : 0

    // ---- page column ------------------------------------------------------------------------
    readonly property real headerRowHeight: Math.max(22, machinesCaption.implicitHeight)
    readonly property var pageCells: {
        var c = new Array()
        c.push(BoxLayout.fixed(220))
        if (hasLive) c.push(BoxLayout.fixed(92))
        c.push(BoxLayout.fixed(headerRowHeight), BoxLayout.fixed(92), BoxLayout.filler, BoxLayout.fixed(16))
        return c
    }
    readonly property var page: BoxLayout.solve(height, 14, 14, 12, BoxLayout.Stretch, pageCells)
    // What the page asks for along its column (the window gives it its size regardless).
    readonly property var pageReport: BoxLayout.along(pageCells, 14, 14, 12)
    readonly property var pageTop: page[0]
    readonly property var pageLive: hasLive ? page[1] : ({ pos: 0, size: 0 })
    readonly property var pageHeader: page[hasLive ? 2 : 1]
    readonly property var pageMachines: page[hasLive ? 3 : 2]
    readonly property var pageFooter: page[page.length - 1]
    readonly property real innerWidth: width - 28

    // ---- top row: the two cards share the width -------------------------------------------
    readonly property var thisCardReport: thisCard.report
    readonly property var connectCardReport: connectCard.report
    readonly property var topRow: BoxLayout.solve(innerWidth, 0, 0, 12, BoxLayout.Stretch,
        [BoxLayout.boxed(thisCardReport, 1), BoxLayout.boxed(connectCardReport, 1)])
    readonly property real thisCardWidth: topRow[0].size
    readonly property real connectCardWidth: topRow[1].size

    // ---- page rows --------------------------------------------------------------------------
    readonly property var machinesHeader: BoxLayout.solve(innerWidth, 0, 0, 10, BoxLayout.Stretch, [
        BoxLayout.natural(machinesCaption.implicitWidth), BoxLayout.filler, BoxLayout.natural(machinesButton.implicitWidth)])
    readonly property real markerWidth: markerSlot.item ? (markerSlot.item as Item).implicitWidth : 0
    readonly property var footerRow: BoxLayout.solve(innerWidth, 0, 0, 9, BoxLayout.Stretch,
        markerSlot.active ? [BoxLayout.fixed(14), { min: 0, pref: serverLine.implicitWidth, stretch: 1 }, BoxLayout.natural(markerWidth)]
                          : [BoxLayout.fixed(14), { min: 0, pref: serverLine.implicitWidth, stretch: 1 }])

    // ---- top row ----------------------------------------------------------------------------
    Item {
        id: topRowItem
        objectName: "topRow"
        x: 14
        y: view.pageTop.pos
        width: view.innerWidth
        height: 220

        Rectangle {
            objectName: "thisCardShadow"
            x: view.topRow[0].pos
            width: view.thisCardWidth
            height: 220
            radius: 12
            color: Theme.black(0.5)
        }
        ThisReriCard {
            id: thisCard
            dash: view
            x: view.topRow[0].pos
            width: view.thisCardWidth
        }

        Rectangle {
            objectName: "connectCardShadow"
            x: view.topRow[1].pos
            width: view.connectCardWidth
            height: 220
            radius: 12
            color: Theme.black(0.5)
        }
        ConnectCard {
            id: connectCard
            dash: view
            x: view.topRow[1].pos
            width: view.connectCardWidth
        }
    }

    // ---- live session -----------------------------------------------------------------------
    Loader {
        id: liveSlot
        objectName: "liveSlot"
        active: view.hasLive
        x: 14
        y: view.pageLive.pos
        width: view.innerWidth
        height: 92
        Component.onCompleted: setSource("LiveSessionCard.qml", { dash: view, win: view.win })
    }

    // ---- MY MACHINES --------------------------------------------------------------------------
    Item {
        objectName: "machinesHeader"
        x: 14
        y: view.pageHeader.pos
        width: view.innerWidth
        height: view.pageHeader.size

        Text {
            id: machinesCaption
            objectName: "machinesCaption"
            x: view.machinesHeader[0].pos
            width: view.machinesHeader[0].size
            height: parent.height
            text: "MY MACHINES"
            font.family: Theme.labelFamily
            font.weight: Font.Bold
            font.pointSize: Theme.px(10)
            font.letterSpacing: 2
            color: Theme.white(0.55)
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
        Rectangle {
            objectName: "machinesRule"
            x: view.machinesHeader[1].pos
            y: parent.height / 2
            width: view.machinesHeader[1].size
            height: 1
            color: Theme.white(0.05)
        }
        TextButton {
            id: machinesButton
            objectName: "machinesButton"
            x: view.machinesHeader[2].pos
            y: 0
            width: view.machinesHeader[2].size
            height: 22
            label: view.rows(view.win.savedConnections) > 5 ? "VIEW ALL" : "MANAGE"
            onClicked: view.manageMachines()
        }
    }
    Loader {
        objectName: "previewSlot"
        active: view.hasMachines
        x: 14
        y: view.pageMachines.pos
        width: view.innerWidth
        height: 92
        Component.onCompleted: setSource("MachinesPreview.qml", { dash: view })
    }
    Loader {
        objectName: "emptySlot"
        active: !view.hasMachines
        x: 14
        y: view.pageMachines.pos
        width: view.innerWidth
        height: 92
        sourceComponent: Component { MachinesEmptyState {} }
    }

    // ---- footer -------------------------------------------------------------------------------
    Item {
        objectName: "footerRow"
        x: 14
        y: view.pageFooter.pos
        width: view.innerWidth
        height: 16

        IconGlyph {
            objectName: "serverGlyph"
            x: view.footerRow[0].pos
            width: 14
            height: 16
            fontSize: 12
            text: view.homebaseOnline ? Glyphs.circleCheck : Glyphs.alertTriangle
            color: view.homebaseOnline ? Theme.accent : Theme.warningText
        }
        Text {
            id: serverLine
            objectName: "serverLine"
            x: view.footerRow[1].pos
            width: view.footerRow[1].size
            height: 16
            text: view.homebaseLine
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(10.5)
            color: Theme.white(0.22)
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        Loader {
            id: markerSlot
            objectName: "markerSlot"
            active: view.inSession && view.sessionStatsLine !== ""
            x: active && view.footerRow.length > 2 ? view.footerRow[2].pos : 0
            y: 0
            width: active && view.footerRow.length > 2 ? view.footerRow[2].size : 0
            height: 16
            Component.onCompleted: setSource("DashboardMarker.qml", { dash: view })
        }
    }
}
