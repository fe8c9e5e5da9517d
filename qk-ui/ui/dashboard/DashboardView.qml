import QtQuick
import Quelmark.Ui

// Page 0, the dashboard: this reri's name, PIN and status; the form that connects to another
// reri by its PIN after a short animation; the live session while one is shown; the first
// saved machines; the homebase status. Everything shown comes from the window's properties;
// every action ends in a window property write or a window callback (the handlers below).
// Only the connect animation's state is the page's own, and it goes with the page.
//
// Positions and sizes come from the box-layout solver: one solve per row or column, each
// element reading its cell.
Item {
    id: view

    required property var win

    objectName: "dashboardView"

    // ---- mirrors of the window ------------------------------------------------------------
    readonly property string reriName: win ? win.reriName : ""
    readonly property string pin: win ? win.pin : ""
    readonly property real pinAge: win ? win.pinAge : 0
    readonly property string pinRotatesIn: win ? win.pinRotatesIn : ""
    readonly property bool homebaseOnline: win ? win.homebaseOnline : false
    readonly property var sessionFlags: win ? win.sessionFlags : null
    readonly property bool inSession: win ? win.inSession : false
    readonly property string sessionStatsLine: win ? win.sessionStatsLine : ""
    readonly property var liveSessions: win ? win.liveSessions : null
    readonly property var latencyChart: win ? win.latencyChart : null
    readonly property string latencyPeakText: win ? win.latencyPeakText : ""
    readonly property string sendQueueText: win ? win.sendQueueText : ""
    readonly property var machinesPreview: win ? win.machinesPreview : null
    readonly property bool unattendedEnabled: win ? win.unattendedEnabled : false
    readonly property var pinEntryCells: win ? win.pinEntryCells : null
    readonly property int pinEntryLength: win ? win.pinEntryLength : 0
    readonly property string homebaseLine: homebaseOnline ? "ZA-Ravuraz reachable" : "ZA-Ravuraz unreachable"

    // Two-way with the window: a write here goes to the window, the window's value comes back.
    property string connectTargetName
    Binding { target: view; property: "connectTargetName"; value: view.win ? view.win.connectTargetName : "" }
    onConnectTargetNameChanged: {
        if (win && win.connectTargetName !== connectTargetName) win.connectTargetName = connectTargetName
    }

    // ---- the connect animation ------------------------------------------------------------
    property bool connecting: false
    property int connectFrame: 0
    property int connectTicks: 0
    property bool connectFired: false

    // ---- callbacks and their handlers -----------------------------------------------------
    signal connect()
    signal copyPin()
    signal endSession(int index)
    signal manageMachines()
    signal openLiveSession()
    signal openUnattendedSettings()
    signal connectTick()
    signal pickMachine(string reriId, string label)
    signal pinEdited(string text)
    signal requestNewPin()

    onConnect: if (win) win.connect(win.pinEntry)
    onCopyPin: if (win) win.copyPin()
    onEndSession: (index) => { if (win) win.endSession(index) }
    onManageMachines: if (win) win.currentPage = 2
    onOpenLiveSession: if (win) win.openLiveSession()
    onOpenUnattendedSettings: {
        const w = win   // the page goes with the first write
        if (!w) return
        w.currentPage = 1
        w.settingsSection = 4
    }
    onPickMachine: (reriId, label) => {
        const w = win
        if (!w) return
        w.connectTargetName = label
        w.pinEntry = ""
        w.pinEdited("")
    }
    onPinEdited: (text) => { if (win) win.pinEdited(text) }
    onRequestNewPin: if (win) win.requestNewPin()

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

    function startConnect() {
        if (connecting) return
        if (pinField.text === "") return
        connectFrame = 0
        connectTicks = 0
        connectFired = false
        connecting = true
    }

    // A session turning live stops the animation; the value at creation is the starting point.
    onInSessionChanged: if (win && win.inSession) connecting = false
    // So does an attempt that has ended (refused, declined, failed): the banner says why.
    readonly property bool bannerShown: win ? win.bannerVisible : false
    onBannerShownChanged: if (bannerShown && connectFired) connecting = false

    Timer {
        id: connectTimer
        objectName: "connectTimer"
        interval: 85
        repeat: true
        running: view.connecting
        onTriggered: view.connectTick()
    }

    // ---- helpers --------------------------------------------------------------------------
    function rows(model) {
        if (!model) return 0
        if (model.length !== undefined) return model.length
        return model.count !== undefined ? model.count : 0
    }
    function row(model, i) {
        if (!model || i >= rows(model)) return undefined
        return model.length !== undefined ? model[i] : model.get(i)
    }
    function natural(w) { return { min: w, pref: w } }
    function elided(w) { return { min: 0, pref: w } }
    function fixed(n) { return { min: n, pref: n, max: n } }
    readonly property var filler: ({ min: 0, pref: 0, stretch: 1 })
    // A box's report as a cell: limits kept sane, stretch at most 1.
    function boxed(r, stretch) {
        return { min: Math.max(0, r.min), pref: Math.max(0, r.pref),
                 max: Math.min(r.max, 3.4028234663852886e38), stretch: stretch }
    }

    readonly property bool hasLive: rows(liveSessions) > 0
    readonly property bool hasMachines: rows(machinesPreview) > 0
    readonly property int incoming: sessionFlags && sessionFlags.incoming > 0 ? 1 : 0

    // ---- page column ------------------------------------------------------------------------
    readonly property real headerRowHeight: Math.max(22, machinesCaption.implicitHeight)
    readonly property var pageCells: {
        const c = [fixed(220)]
        if (hasLive) c.push(fixed(92))
        c.push(fixed(headerRowHeight), fixed(92), filler, fixed(16))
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
    readonly property var thisCardReport: BoxLayout.across([
        BoxLayout.along([{ min: thisCaption.implicitWidth, pref: thisCaption.implicitWidth, stretch: 1 },
                         natural(badgeWidth)], 0, 0, 8),
        elided(reriNameText.implicitWidth),
        natural(pinText.implicitWidth),
        BoxLayout.along([{ min: copyButton.minimumWidth, pref: copyButton.implicitWidth },
                         natural(newPinButton.implicitWidth), filler,
                         natural(rotationText.implicitWidth)], 0, 0, 7),
        filler,
        filler,
        BoxLayout.along([fixed(15), { min: 0, pref: unattendedLine.implicitWidth, stretch: 1 },
                         { min: unattendedButton.minimumWidth, pref: unattendedButton.implicitWidth }],
                        10, 8, 9)
    ], 14, 14)
    readonly property var connectCardReport: BoxLayout.across([
        BoxLayout.along([{ min: connectCaption.implicitWidth, pref: connectCaption.implicitWidth, stretch: 1 },
                         natural(pinHint.implicitWidth)], 0, 0, 8),
        BoxLayout.along(targetCells, 10, 6, 8),
        { min: 364, pref: Math.max(364, pinField.implicitWidth) },
        natural(201),
        filler,
        { min: connectButton.minimumWidth, pref: connectButton.implicitWidth }
    ], 14, 14)
    readonly property var topRow: BoxLayout.solve(innerWidth, 0, 0, 12, BoxLayout.Stretch,
        [boxed(thisCardReport, 1), boxed(connectCardReport, 1)])
    readonly property real thisCardWidth: topRow[0].size
    readonly property real connectCardWidth: topRow[1].size

    // ---- THIS RERI card ---------------------------------------------------------------------
    readonly property string badgeVariant: incoming > 0 ? "controlled" : homebaseOnline ? "ready" : "offline"
    readonly property real badgeWidth: badgeSlot.item ? badgeSlot.item.implicitWidth : 0
    readonly property var thisColumn: BoxLayout.solve(220, 14, 14, 9, BoxLayout.Stretch, [
        fixed(Math.max(thisCaption.implicitHeight, 20)),
        natural(reriNameText.implicitHeight),
        natural(pinText.implicitHeight),
        fixed(Math.max(27, rotationText.implicitHeight)),
        fixed(3),
        filler,
        fixed(34)])
    readonly property var reriHeader: BoxLayout.solve(thisCardWidth - 28, 0, 0, 8, BoxLayout.Stretch,
        [{ min: thisCaption.implicitWidth, pref: thisCaption.implicitWidth, stretch: 1 }, natural(badgeWidth)])
    readonly property var pinRow: BoxLayout.solve(thisCardWidth - 28, 0, 0, 7, BoxLayout.Stretch, [
        { min: copyButton.minimumWidth, pref: copyButton.implicitWidth },
        natural(newPinButton.implicitWidth), filler, natural(rotationText.implicitWidth)])
    readonly property var unattendedRow: BoxLayout.solve(thisCardWidth - 28, 10, 8, 9, BoxLayout.Stretch, [
        fixed(15), { min: 0, pref: unattendedLine.implicitWidth, stretch: 1 },
        { min: unattendedButton.minimumWidth, pref: unattendedButton.implicitWidth }])

    // ---- CONNECT TO A RERI card -------------------------------------------------------------
    readonly property var connectColumn: BoxLayout.solve(220, 14, 14, 9, BoxLayout.Stretch, [
        fixed(Math.max(connectCaption.implicitHeight, pinHint.implicitHeight)),
        fixed(30), fixed(46), fixed(6), filler, fixed(34)])
    readonly property var connectHeader: BoxLayout.solve(connectCardWidth - 28, 0, 0, 8, BoxLayout.Stretch,
        [{ min: connectCaption.implicitWidth, pref: connectCaption.implicitWidth, stretch: 1 },
         natural(pinHint.implicitWidth)])
    readonly property var targetCells: {
        const c = [fixed(14), { min: 0, pref: targetLine.implicitWidth, stretch: 1 }]
        if (connectTargetName !== "") c.push(fixed(22))
        return c
    }
    readonly property var targetRow: BoxLayout.solve(connectCardWidth - 28, 10, 6, 8, BoxLayout.Stretch, targetCells)
    readonly property var pinCells: BoxLayout.solve(connectCardWidth - 28, 0, 0, 6, BoxLayout.Start, [
        fixed(38), fixed(38), fixed(38), fixed(38), fixed(12), fixed(38), fixed(38), fixed(38), fixed(38)])
    readonly property var dotCells: {
        const c = []
        for (let i = 0; i < 16; ++i) c.push(fixed(6))
        return BoxLayout.solve(connectCardWidth - 28, 0, 0, 7, BoxLayout.Start, c)
    }

    // ---- page rows --------------------------------------------------------------------------
    readonly property var machinesHeader: BoxLayout.solve(innerWidth, 0, 0, 10, BoxLayout.Stretch, [
        natural(machinesCaption.implicitWidth), filler, natural(machinesButton.implicitWidth)])
    readonly property real markerWidth: markerSlot.item ? markerSlot.item.implicitWidth : 0
    readonly property var footerRow: BoxLayout.solve(innerWidth, 0, 0, 9, BoxLayout.Stretch,
        markerSlot.active ? [fixed(14), { min: 0, pref: serverLine.implicitWidth, stretch: 1 }, natural(markerWidth)]
                          : [fixed(14), { min: 0, pref: serverLine.implicitWidth, stretch: 1 }])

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
            color: Theme.a("#000000", 0.5)
        }
        Rectangle {
            id: thisCard
            objectName: "thisCard"
            x: view.topRow[0].pos
            width: view.thisCardWidth
            height: 220
            radius: 12
            color: "#0d1a28"
            border.width: 1
            border.color: Theme.white(0.09)

            Item {
                objectName: "reriHeader"
                x: 14
                y: view.thisColumn[0].pos
                width: thisCard.width - 28
                height: view.thisColumn[0].size

                Text {
                    id: thisCaption
                    objectName: "thisCaption"
                    x: view.reriHeader[0].pos
                    width: view.reriHeader[0].size
                    height: parent.height
                    text: "THIS RERI"
                    font.family: Theme.labelFamily
                    font.weight: Font.Bold
                    font.pointSize: Theme.px(10)
                    font.letterSpacing: 2
                    color: Theme.white(0.55)
                    verticalAlignment: Text.AlignVCenter
                    textFormat: Text.PlainText
                }
                // One badge at a time; switching the state swaps the badge.
                Loader {
                    id: badgeSlot
                    objectName: "badgeSlot"
                    x: view.reriHeader[1].pos
                    y: 0
                    width: view.reriHeader[1].size
                    height: 20
                    sourceComponent: view.badgeVariant === "controlled" ? controlledBadge
                                   : view.badgeVariant === "ready" ? readyBadge : offlineBadge
                }
                Component { id: controlledBadge; StatusBadge { objectName: "statusBadge"; variant: "controlled" } }
                Component { id: readyBadge; StatusBadge { objectName: "statusBadge"; variant: "ready" } }
                Component { id: offlineBadge; StatusBadge { objectName: "statusBadge"; variant: "offline" } }
            }
            Text {
                id: reriNameText
                objectName: "reriNameText"
                x: 14
                y: view.thisColumn[1].pos
                width: thisCard.width - 28
                height: view.thisColumn[1].size
                text: view.reriName
                font.family: Theme.labelFamily
                font.weight: Font.DemiBold
                font.pointSize: Theme.px(13)
                font.letterSpacing: 1.4
                color: Theme.white(0.55)
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Text {
                id: pinText
                objectName: "pinText"
                x: 14
                y: view.thisColumn[2].pos
                width: thisCard.width - 28
                height: view.thisColumn[2].size
                text: view.pin !== "" ? view.pin : "\u2022\u2022\u2022\u2022\u00b7\u2022\u2022\u2022\u2022"
                font.family: Theme.monoFamily
                font.pointSize: Theme.px(32)
                color: view.pin !== "" ? Theme.white(1) : Theme.white(0.22)
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
            }
            Item {
                objectName: "pinRow"
                x: 14
                y: view.thisColumn[3].pos
                width: thisCard.width - 28
                height: view.thisColumn[3].size

                ActionButton {
                    id: copyButton
                    objectName: "copyButton"
                    x: view.pinRow[0].pos
                    width: view.pinRow[0].size
                    height: 27
                    icon: Glyphs.copy
                    label: "COPY"
                    enabled: view.pin !== ""
                    onClicked: view.copyPin()
                }
                TextButton {
                    id: newPinButton
                    objectName: "newPinButton"
                    x: view.pinRow[1].pos
                    width: view.pinRow[1].size
                    height: 27
                    label: "NEW PIN"
                    onClicked: view.requestNewPin()
                }
                Text {
                    id: rotationText
                    objectName: "rotationText"
                    x: view.pinRow[3].pos
                    width: view.pinRow[3].size
                    height: parent.height
                    text: view.pinRotatesIn
                    font.family: Theme.monoFamily
                    font.pointSize: Theme.px(9.5)
                    color: Theme.white(0.22)
                    verticalAlignment: Text.AlignVCenter
                    textFormat: Text.PlainText
                }
            }
            Loader {
                id: ageSlot
                objectName: "ageSlot"
                x: 14
                y: view.thisColumn[4].pos
                width: thisCard.width - 28
                height: 3
                sourceComponent: view.pin !== "" ? ageBar : ageSpacer
            }
            Component {
                id: ageBar
                DashboardProgressBar { objectName: "pinAgeBar"; age: view.pinAge }
            }
            Component { id: ageSpacer; DashboardSpacer { objectName: "pinAgeSpacer" } }
            Rectangle {
                id: unattendedBox
                objectName: "unattendedBox"
                x: 14
                y: view.thisColumn[6].pos
                width: thisCard.width - 28
                height: 34
                radius: 8
                color: Theme.white(0.025)
                border.width: 1
                border.color: Theme.white(0.09)

                IconGlyph {
                    objectName: "unattendedGlyph"
                    x: view.unattendedRow[0].pos
                    width: 15
                    height: 34
                    text: Glyphs.shieldLock
                    fontSize: 13
                    color: view.unattendedEnabled ? Theme.accent : Theme.white(0.55)
                }
                Text {
                    id: unattendedLine
                    objectName: "unattendedLine"
                    x: view.unattendedRow[1].pos
                    width: view.unattendedRow[1].size
                    height: 34
                    text: view.unattendedEnabled
                          ? "Unattended access on \u2014 trusted desks can connect while you're away"
                          : "Unattended access off \u2014 someone must approve each connection here"
                    font.family: Theme.bodyFamily
                    font.pointSize: Theme.px(10.5)
                    color: Theme.white(0.55)
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
                TextButton {
                    id: unattendedButton
                    objectName: "unattendedButton"
                    x: view.unattendedRow[2].pos
                    y: 0
                    width: view.unattendedRow[2].size
                    height: 22
                    label: view.unattendedEnabled ? "CHANGE" : "SET UP"
                    onClicked: view.openUnattendedSettings()
                }
            }
        }

        Rectangle {
            objectName: "connectCardShadow"
            x: view.topRow[1].pos
            width: view.connectCardWidth
            height: 220
            radius: 12
            color: Theme.a("#000000", 0.5)
        }
        Rectangle {
            id: connectCard
            objectName: "connectCard"
            x: view.topRow[1].pos
            width: view.connectCardWidth
            height: 220
            radius: 12
            color: "#0d1a28"
            border.width: 1
            border.color: Theme.white(0.09)

            Item {
                objectName: "connectHeader"
                x: 14
                y: view.connectColumn[0].pos
                width: connectCard.width - 28
                height: view.connectColumn[0].size

                Text {
                    id: connectCaption
                    objectName: "connectCaption"
                    x: view.connectHeader[0].pos
                    width: view.connectHeader[0].size
                    height: parent.height
                    text: "CONNECT TO A RERI"
                    font.family: Theme.labelFamily
                    font.weight: Font.Bold
                    font.pointSize: Theme.px(10)
                    font.letterSpacing: 2
                    color: Theme.white(0.55)
                    verticalAlignment: Text.AlignVCenter
                    textFormat: Text.PlainText
                }
                Text {
                    id: pinHint
                    objectName: "pinHint"
                    x: view.connectHeader[1].pos
                    width: view.connectHeader[1].size
                    height: parent.height
                    text: view.connecting ? "Connecting\u2026" : "the host's 8-digit PIN"
                    font.family: Theme.bodyFamily
                    font.pointSize: Theme.px(10)
                    color: view.connecting ? Theme.accent : Theme.white(0.22)
                    verticalAlignment: Text.AlignVCenter
                    textFormat: Text.PlainText
                }
            }
            Rectangle {
                id: targetBox
                objectName: "targetBox"
                readonly property bool chosen: view.connectTargetName !== ""
                x: 14
                y: view.connectColumn[1].pos
                width: connectCard.width - 28
                height: 30
                radius: 8
                border.width: 1
                color: chosen ? Theme.a(Theme.accent, 0.13) : Theme.white(0.025)
                border.color: chosen ? Theme.a(Theme.accent, 0.30) : Theme.white(0.09)

                IconGlyph {
                    objectName: "targetGlyph"
                    x: view.targetRow[0].pos
                    width: 14
                    height: 30
                    text: Glyphs.deviceDesktop
                    fontSize: 12
                    color: targetBox.chosen ? Theme.accent : Theme.white(0.22)
                }
                Text {
                    id: targetLine
                    objectName: "targetLine"
                    x: view.targetRow[1].pos
                    width: view.targetRow[1].size
                    height: 30
                    text: targetBox.chosen ? view.connectTargetName : "Any reri \u2014 enter a PIN below"
                    font.family: Theme.labelFamily
                    font.weight: Font.DemiBold
                    font.pointSize: Theme.px(12.5)
                    font.letterSpacing: 0.9
                    color: targetBox.chosen ? Theme.accent : Theme.white(0.22)
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                }
                Loader {
                    id: clearSlot
                    objectName: "clearSlot"
                    active: targetBox.chosen
                    x: active && view.targetRow.length > 2 ? view.targetRow[2].pos : 0
                    y: 0
                    width: 22
                    height: 22
                    sourceComponent: Component {
                        ClearTargetButton {
                            objectName: "clearTargetButton"
                            onClicked: view.connectTargetName = ""
                        }
                    }
                }
            }
            Item {
                id: pinEntryRow
                objectName: "pinEntryRow"
                x: 14
                y: view.connectColumn[2].pos
                width: connectCard.width - 28
                height: 46

                Repeater {
                    model: 8
                    PinDisplay {
                        required property int index
                        objectName: "pinCell" + index
                        x: view.pinCells[index < 4 ? index : index + 1].pos
                        y: 0
                        value: {
                            const v = view.row(view.pinEntryCells, index)
                            return v === undefined || v === null ? "" : String(v)
                        }
                        active: view.pinEntryLength === index
                        focused: pinField.activeFocus
                    }
                }
                Item {
                    objectName: "pinSeparator"
                    x: view.pinCells[4].pos
                    width: 12
                    height: 46
                    Rectangle {
                        x: 2
                        y: 22
                        width: 8
                        height: 2
                        radius: 1
                        color: Theme.white(0.22)
                    }
                }
                // The field itself is never seen: the boxes show the shell's digits.
                TextInput {
                    id: pinField
                    objectName: "pinField"
                    x: 0
                    y: 0
                    width: pinEntryRow.width
                    height: 46
                    font.family: Theme.monoFamily
                    font.pointSize: Theme.px(22)
                    color: Theme.transparent
                    selectionColor: Theme.transparent
                    selectedTextColor: Theme.transparent
                    inputMethodHints: Qt.ImhDigitsOnly
                    cursorDelegate: Item { width: 1 }
                    onTextEdited: {
                        if (view.win && view.win.pinEntry !== text) view.win.pinEntry = text
                        view.pinEdited(text)
                    }
                    onAccepted: view.startConnect()
                }
                Binding { target: pinField; property: "text"; value: view.win ? view.win.pinEntry : "" }
            }
            Item {
                objectName: "dotsRow"
                x: 14
                y: view.connectColumn[3].pos
                width: connectCard.width - 28
                height: view.connectColumn[3].size

                Repeater {
                    model: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]
                    ConnectingDot {
                        required property var modelData
                        required property int index
                        objectName: "dot" + index
                        number: modelData
                        x: view.dotCells[index].pos
                        y: 0
                        connecting: view.connecting
                        frame: view.connectFrame
                    }
                }
            }
            ActionButton {
                id: connectButton
                objectName: "connectButton"
                x: 14
                y: view.connectColumn[5].pos
                width: connectCard.width - 28
                height: 34
                icon: Glyphs.arrowRight
                label: "CONNECT"
                enabled: pinField.text !== ""
                onClicked: view.startConnect()
            }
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
        sourceComponent: Component { LiveSessionCard { dash: view } }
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
            label: view.rows(view.win ? view.win.savedConnections : null) > 5 ? "VIEW ALL" : "MANAGE"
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
        sourceComponent: Component { MachinesPreview { dash: view } }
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
            sourceComponent: Component {
                DashboardMarker { objectName: "dashboardMarker"; text: view.sessionStatsLine }
            }
        }
    }
}
