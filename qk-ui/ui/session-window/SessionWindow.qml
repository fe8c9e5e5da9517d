// The session window: a frameless top-level window holding only the session view. The shell
// writes its properties and handles its callbacks; the five panel and transfer properties
// share their storage with the view, so the view's own controls and the shell see one value.
import QtQuick
import QtQuick.Window
import Quelmark.Ui

Window {
    id: root
    width: 1120
    height: 700
    minimumWidth: 480
    minimumHeight: 320
    visible: false
    flags: Qt.Window | Qt.FramelessWindowHint
    title: "Quelmark \u2014 " + sessionTitle
    color: Theme.panel

    // Shared with the view.
    property alias openPanel: view.openPanel
    property alias controlEnabled: view.controlEnabled
    property alias keysPanelOpen: view.keysPanelOpen
    property alias transferProgress: view.transferProgress
    property alias transferStatus: view.transferStatus

    property bool fullscreen: false
    property bool inSession: false
    // The session's connection was lost and is being made again: the top bar says so.
    property bool reconnecting: false
    // Whether the host lets this viewer's input through: view only when it does not.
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

    readonly property alias view: view

    signal pointerMoved(int x, int y)
    signal pointerButton(int button, bool pressed)
    signal wheelScrolled(int dx, int dy)
    signal keyEvent(string text, bool pressed, bool ctrl)
    // The view's input-active state changed (control enabled and the file panel closed).
    // Named apart from the change signal QML gives every property.
    signal inputActivity(bool active)
    signal sendKeyCombo(int index)
    signal sendFile()
    signal endSession()
    signal toggleFullscreen()
    signal toggleMaximized()
    signal minimizeWindow()
    signal moveWindow(real dx, real dy)
    signal resizeWindow(int edges, real dx, real dy)
    // The system's close request; the shell ends the session and the window is only hidden.
    signal closeRequested()

    onClosing: (close) => {
        close.accepted = false
        root.closeRequested()
    }

    SessionView {
        id: view
        objectName: "sessionView"
        width: root.width
        height: root.height

        fullscreen: root.fullscreen
        inSession: root.inSession
        reconnecting: root.reconnecting
        controlGranted: root.controlGranted
        sessionTitle: root.sessionTitle
        sessionLabel: root.sessionLabel
        sessionElapsed: root.sessionElapsed
        sessionStatsLine: root.sessionStatsLine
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

        onPointerMoved: (x, y) => root.pointerMoved(x, y)
        onPointerButton: (button, pressed) => root.pointerButton(button, pressed)
        onWheelScrolled: (dx, dy) => root.wheelScrolled(dx, dy)
        onKeyEvent: (text, pressed, ctrl) => root.keyEvent(text, pressed, ctrl)
        onInputActivity: (active) => root.inputActivity(active)
        onSendKeyCombo: (index) => root.sendKeyCombo(index)
        onSendFile: root.sendFile()
        onEndSession: root.endSession()
        onToggleFullscreen: root.toggleFullscreen()
        onToggleMaximized: root.toggleMaximized()
        onMinimizeWindow: root.minimizeWindow()
        onMoveWindow: (dx, dy) => root.moveWindow(dx, dy)
        onResizeWindow: (edges, dx, dy) => root.resizeWindow(edges, dx, dy)
    }
}
