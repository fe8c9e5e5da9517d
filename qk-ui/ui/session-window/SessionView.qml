import QtQuick
import Quelmark.Ui

// The whole content of the session window: the stream frame with the remote picture (or its
// placeholder) and the input capture over it, the side panel, the floating top bar that grows
// into the toolbar under the pointer, the send-keys panel, the input-held banner and the
// resize grips. It lays out, styles and derives a few values; it holds no session logic.
Rectangle {
    id: root

    // Shared two-way with the window (the window aliases these).
    property int openPanel: 0
    property bool controlEnabled: true
    property bool keysPanelOpen: false
    property real transferProgress: 0
    property string transferStatus: ""

    property bool fullscreen: false
    property bool inSession: false
    // Lost and being made again: the top bar reads RECONNECTING…, amber and still, as the
    // dashboard's card reads "Reconnecting…", until the session is live again or over.
    property bool reconnecting: false
    // The host's grant: without it the view is view only, whatever the switch says.
    property bool controlGranted: true
    property string sessionTitle: "\u2014"
    property string sessionLabel: ""
    property string sessionElapsed: "00:00:00"
    property string sessionStatsLine: "\u2014"
    property string statLatency: "\u2014"
    property string statFps: "\u2014"
    property string statThroughput: "\u2014"
    property string statLoss: "\u2014"
    property string statResolution: "\u2014"
    property string statQuality: "\u2014"
    property string statCodec: "\u2014"
    property string statEncodeTime: ""
    property bool codecInSoftware: false
    property var clipboardHistory: []

    // Derived.
    readonly property bool toolbarHovered: barHover.hovered
    readonly property bool controlling: controlEnabled && controlGranted
    readonly property string inputHeldText: openPanel === 2 ? "INPUT HELD \u2014 FILES OPEN"
                                          : controlling ? "" : "INPUT HELD \u2014 CONTROL OFF"
    readonly property bool inputActive: controlling && openPanel !== 2
    property bool liveBlink: false
    readonly property real margin: fullscreen ? 0 : 22
    readonly property real streamWidth: fullscreen ? width : width - 44
    readonly property real streamHeight: fullscreen ? height : height - 44
    readonly property real sidePanelWidth: openPanel !== 0 ? 296 : 0
    // What the side panel and its tabs show.
    readonly property SessionPanelState panelState: SessionPanelState {
        openPanel: root.openPanel
        fullscreen: root.fullscreen
        sidePanelWidth: root.sidePanelWidth
        transferProgress: root.transferProgress
        transferStatus: root.transferStatus
        statLatency: root.statLatency
        statFps: root.statFps
        statThroughput: root.statThroughput
        statLoss: root.statLoss
        statResolution: root.statResolution
        statQuality: root.statQuality
        statCodec: root.statCodec
        statEncodeTime: root.statEncodeTime
        codecInSoftware: root.codecInSoftware
        clipboardHistory: root.clipboardHistory
    }
    readonly property real streamCenterX: (width - sidePanelWidth) / 2

    // The toolbar row: cells in order, the bar's size from the row's preferred width.
    readonly property real rowSpacing: toolbarHovered ? 3 : 9
    readonly property real rowPadding: toolbarHovered ? 9 : 11
    readonly property real logoSize: toolbarHovered ? 20 : 19
    // Cells: fixed sizes, plain rectangles (lines) and texts at their natural width rounded up.
    function textCell(w) { return BoxLayout.natural(Math.ceil(w)) }
    readonly property var rowCells: {
        var cells = new Array()
        cells.push(BoxLayout.fixed(logoSize), BoxLayout.line(1), BoxLayout.line(8), textCell(liveText.implicitWidth), BoxLayout.line(1),
                   textCell(elapsedText.implicitWidth))
        var set = toolbarHovered ? expandedSet.item : collapsedSet.item
        var more = !set ? [] : toolbarHovered ? (set as ExpandedToolbarSet).cells : (set as CollapsedToolbarSet).cells
        for (var i = 0; i < more.length; ++i) cells.push(more[i])
        return cells
    }
    readonly property var rowReport: BoxLayout.along(rowCells, rowPadding, rowPadding, rowSpacing, BoxLayout.Center)
    readonly property var rowSolution: BoxLayout.solve(toolbarWidth, rowPadding, rowPadding, rowSpacing,
                                                       BoxLayout.Center, rowCells)
    property real toolbarHeight: toolbarHovered ? 40 : 30
    property real toolbarWidth: rowReport.pref
    property real toolbarCenter: streamCenterX
    readonly property real toolbarX: toolbarCenter - toolbarWidth / 2
    Behavior on toolbarHeight { NumberAnimation { duration: 130; easing.type: Easing.Bezier; easing.bezierCurve: Theme.easeOutQuad } }
    Behavior on toolbarWidth { NumberAnimation { duration: 130; easing.type: Easing.Bezier; easing.bezierCurve: Theme.easeOutQuad } }
    Behavior on toolbarCenter { NumberAnimation { duration: 130; easing.type: Easing.Bezier; easing.bezierCurve: Theme.easeOutQuad } }

    function cellX(i) { const c = rowSolution[i]; return c ? c.pos : 0 }
    function cellWidth(i) { const c = rowSolution[i]; return c ? c.size : 0 }

    // The screen's pointer-moved and the rest, as the window forwards them.
    signal pointerMoved(int x, int y)
    signal pointerButton(int button, bool pressed)
    signal wheelScrolled(int dx, int dy)
    signal keyEvent(string text, bool pressed, bool ctrl)
    signal inputActivity(bool active)
    signal moveWindow(real dx, real dy)
    signal toggleMaximized()
    signal toggleFullscreen()
    signal minimizeWindow()
    signal endSession()
    signal sendKeyCombo(int index)
    signal sendFile()
    signal resizeWindow(int edges, real dx, real dy)

    // The value the input-active watcher holds: armed with the value at creation, it reports
    // only real changes.
    property bool heldInputActive: true
    Component.onCompleted: heldInputActive = inputActive
    onInputActiveChanged: {
        if (inputActive === heldInputActive) return
        heldInputActive = inputActive
        if (inputActive) screen.forceActiveFocus()
        inputActivity(inputActive)
    }

    color: Theme.panel

    Timer {
        objectName: "blinkTimer"
        interval: 800
        repeat: true
        running: root.inSession && !root.reconnecting
        onTriggered: root.liveBlink = !root.liveBlink
    }

    // ---- stream frame ---------------------------------------------------------------
    Rectangle {
        id: frame
        objectName: "streamFrame"
        x: root.margin
        y: root.margin
        width: root.streamWidth
        height: root.streamHeight
        color: Theme.stream

        RemoteScreen {
            id: screen
            objectName: "remoteScreen"
            anchors.fill: parent
            enabled: root.inputActive
            onPointerMoved: (x, y) => root.pointerMoved(x, y)
            onPointerButton: (button, pressed) => root.pointerButton(button, pressed)
            onWheelScrolled: (dx, dy) => root.wheelScrolled(dx, dy)
            onKeyEvent: (text, pressed, ctrl) => root.keyEvent(text, pressed, ctrl)
            onToggleFullscreen: root.toggleFullscreen()
        }
        Column {
            objectName: "placeholder"
            anchors.centerIn: parent
            width: parent.width
            visible: !screen.hasPicture
            Text {
                objectName: "placeholderCaption"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "REMOTE  DESKTOP  STREAM"
                font.family: Theme.monoFamily
                font.pointSize: Theme.px(12)
                font.letterSpacing: 2
                color: Theme.white(0.16)
                textFormat: Text.PlainText
            }
            Item { width: 1; height: 6 }
            Text {
                objectName: "placeholderTitle"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: root.sessionTitle
                font.family: Theme.labelFamily
                font.pointSize: Theme.px(15)
                font.weight: Font.DemiBold
                font.letterSpacing: 3
                color: Theme.white(0.22)
                textFormat: Text.PlainText
            }
        }
        FrameMask {
            objectName: "frameMask"
            anchors.fill: parent
            color: root.color
            radius: root.fullscreen ? 0 : 16
            borderWidth: 1
            borderColor: root.inputHeldText !== "" ? Theme.a(Theme.amber, 0.55) : Theme.white(0.09)
        }
    }

    // ---- side panel -------------------------------------------------------------------
    Loader {
        id: sidePanel
        objectName: "sidePanelSlot"
        active: root.openPanel !== 0
        x: root.width - 296 - root.margin
        y: root.margin
        width: 296
        height: root.streamHeight
        Component.onCompleted: setSource("SessionSidePanel.qml", { view: root })
    }

    // ---- top bar ----------------------------------------------------------------------
    SoftShadow {
        x: bar.x
        y: bar.y
        width: bar.width
        height: bar.height
        radius: bar.radius
        blur: root.toolbarHovered ? 30 : 0
        color: Theme.black(0.7)
        visible: blur > 0
    }
    Rectangle {
        id: bar
        objectName: "topBar"
        x: root.toolbarX
        y: 12
        width: root.toolbarWidth
        height: root.toolbarHeight
        radius: root.toolbarHovered ? 14 : 11
        Behavior on radius { NumberAnimation { duration: 130; easing.type: Easing.Bezier; easing.bezierCurve: Theme.easeOutQuad } }
        color: root.toolbarHovered ? Theme.raised : Theme.a(Theme.toolbar, 0.86)
        border.width: 1
        border.color: Theme.white(0.14)

        HoverHandler { id: barHover }

        MouseArea {
            id: barArea
            objectName: "topBarArea"
            anchors.fill: parent
            property point pressAt: Qt.point(0, 0)
            onPressed: (mouse) => { pressAt = Qt.point(mouse.x, mouse.y) }
            onPositionChanged: (mouse) => {
                if (pressed) root.moveWindow(mouse.x - pressAt.x, mouse.y - pressAt.y)
            }
            onDoubleClicked: root.toggleMaximized()

            LogoImage {
                objectName: "barLogo"
                size: root.logoSize
                x: root.cellX(0)
                y: (root.toolbarHeight - size) / 2
            }
            Rectangle { x: root.cellX(1); y: root.toolbarHeight / 2 - 9; width: 1; height: 18; color: Theme.white(0.13) }
            Item {
                objectName: "liveDot"
                x: root.cellX(2)
                y: root.toolbarHeight / 2 - 4
                width: 8
                height: 8
                opacity: root.liveBlink && !root.reconnecting ? 1.0 : 0.4
                Behavior on opacity { NumberAnimation { duration: 800; easing.type: Easing.Linear } }
                Rectangle { anchors.fill: parent; radius: 4; color: root.reconnecting ? Theme.amberText : Theme.maroonLight }
            }
            Text {
                id: liveText
                objectName: "liveText"
                x: root.cellX(3)
                width: root.cellWidth(3)
                height: root.toolbarHeight
                text: root.reconnecting ? "RECONNECTING\u2026" : "LIVE"
                font.family: Theme.labelFamily
                font.pointSize: Theme.px(11.5)
                font.weight: Font.Bold
                font.letterSpacing: 1.5
                color: root.reconnecting ? Theme.amberText : Theme.maroonLight
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
            }
            Rectangle { x: root.cellX(4); y: root.toolbarHeight / 2 - 9; width: 1; height: 18; color: Theme.white(0.13) }
            Text {
                id: elapsedText
                objectName: "elapsedText"
                x: root.cellX(5)
                width: root.cellWidth(5)
                height: root.toolbarHeight
                text: root.sessionElapsed
                font.family: Theme.monoFamily
                font.pointSize: Theme.px(11.5)
                font.weight: Font.Bold
                color: Theme.white(0.92)
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
            }

            Loader {
                id: collapsedSet
                objectName: "collapsedSet"
                active: !root.toolbarHovered
                Component.onCompleted: setSource("CollapsedToolbarSet.qml", { view: root })
            }
            Loader {
                id: expandedSet
                objectName: "expandedSet"
                active: root.toolbarHovered
                Component.onCompleted: setSource("ExpandedToolbarSet.qml", { view: root })
            }
        }
    }

    // ---- overlays ---------------------------------------------------------------------
    Loader {
        objectName: "keysPanelSlot"
        active: root.keysPanelOpen
        Component.onCompleted: setSource("SendKeysPanel.qml", { view: root })
    }
    Loader {
        objectName: "bannerSlot"
        active: root.inputHeldText !== ""
        Component.onCompleted: setSource("InputHeldBanner.qml", { view: root })
    }
    Loader {
        objectName: "gripsSlot"
        active: !root.fullscreen
        width: root.width
        height: root.height
        Component.onCompleted: setSource("ResizeHandles.qml", { view: root })
    }
}
