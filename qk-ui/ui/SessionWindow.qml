// The session window's public contract: the properties the shell writes and the callbacks it
// handles. The remote screen, toolbar and panels are filled in by the window itself.
import QtQuick
import QtQuick.Window

Window {
    id: root
    width: 1280
    height: 760
    minimumWidth: 480
    minimumHeight: 320
    visible: false
    flags: Qt.Window | Qt.FramelessWindowHint
    title: sessionTitle.length > 0 ? sessionTitle : "Quelmark session"
    color: "#000000"

    property var frameImage
    property string sessionTitle: ""
    property string sessionLabel: ""
    property string sessionElapsed: "00:00:00"
    property string sessionStatsLine: "—"
    property string statLatency: "—"
    property string statFps: "—"
    property string statThroughput: "—"
    property string statLoss: "—"
    property string statResolution: "—"
    property string statQuality: "—"
    property string statCodec: "—"
    property string statEncodeTime: ""
    property string transferStatus: ""
    property bool inSession: false
    property bool codecInSoftware: false
    property bool controlEnabled: true
    property bool keysPanelOpen: false
    property bool fullscreen: false
    property real transferProgress: 0
    property int openPanel: 0
    property var clipboardHistory: []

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
    // The native close request; the shell ends the session and the window is only hidden.
    signal closeRequested()

    onClosing: (close) => {
        close.accepted = false
        root.closeRequested()
    }

    // Placeholder content until the remote-screen view lands.
    Column {
        anchors.centerIn: parent
        spacing: 8
        Text { text: root.sessionTitle; color: "#e6e8eb"; font.pixelSize: 18; textFormat: Text.PlainText }
        Text { text: root.sessionStatsLine; color: "#9aa3ad"; font.pixelSize: 13; textFormat: Text.PlainText }
    }
}
