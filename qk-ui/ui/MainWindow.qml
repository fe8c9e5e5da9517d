// The main window's public contract: every property the shell writes or reads and every
// callback it handles, with their defaults. The pages and dialogs are filled in by the window
// itself; this file keeps the contract in one place.
import QtQuick
import QtQuick.Window

Window {
    id: root
    width: 1180
    height: 700
    minimumWidth: 980
    minimumHeight: 620
    visible: false
    title: "Quelmark"
    color: "#0e1116"

    property bool accountAwaitingApproval: false
    property bool accountShowCreate: false
    property string totpSecret: ""
    property string totpUri: ""
    property bool totpEnrolling: false
    property string accountMessage: ""
    property bool signedIn: false
    property bool accountOpen: false
    property string accountName: ""
    property bool clipboardEnabled: true
    property int clipboardDirection: 0
    property bool closeToTray: true
    property bool startMinimized: false
    property bool fileTransferEnabled: true
    property int fileMaxSizeIndex: 1
    property bool fileAllowPdf: true
    property bool fileAllowDocx: true
    property bool fileAllowXlsx: true
    property bool fileAllowPng: true
    property bool fileAllowJpg: true
    property bool fileAllowZip: false
    property bool fileAllowExe: false
    property bool fileAllowAll: false
    property int resolutionIndex: 0
    property int viewModeIndex: 0
    property int perfPresetIndex: 0
    property int fpsCapIndex: 0
    property bool unattendedEnabled: false
    property bool unattendedHasPassword: false
    property bool unattendedRequire2fa: false
    property int unattendedIdleLockIndex: 4
    property bool unattendedNotify: true
    property string unattendedIpWhitelist: ""
    property string unattendedPasswordError: ""
    property bool settingsDirty: false
    property int settingsSection: 0
    property string reriName: "DESKTOP-Windhoek"
    property string pin: ""
    property real pinAge: 0
    property string pinRotatesIn: ""
    property bool homebaseOnline: false
    property string pinEntry: ""
    property int pinEntryLength: 0
    property var pinEntryCells: ["", "", "", "", "", "", "", ""]
    property string connectTargetName: ""
    property int currentPage: 0
    property var machinesPreview: []
    property var savedConnections: []
    property bool inSession: false
    property var liveSessions: []
    property var sessionFlags: ({ idle: 0, incoming: 0, outgoing: 0, active: 0 })
    property string sessionPeerId: ""
    property string sessionPeerName: ""
    property string sessionElapsed: "00:00:00"
    property string sessionStatsLine: "—"
    property string latencyText: ""
    property string latencyPeakText: ""
    property string latencyLowText: ""
    property var latencyChart: []
    property string throughputText: ""
    property string sendQueueText: ""
    property bool sendQueueStalled: false
    property bool sendQueueHigh: false
    property var consentRequest: ({ viewerName: "", reriId: "", fingerprint: "", firstContact: false })
    property int consentSecondsLeft: 30
    property bool consentOpen: false
    property bool unattendedPromptOpen: false
    property bool unattendedNeedsCode: false
    property bool keyChangedOpen: false
    property string keyChangedReriId: ""
    property bool setupNeeded: false
    property string setupMessage: ""
    property bool lockoutVisible: false
    property int lockoutAttempts: 3
    property int lockoutSeconds: 5
    property bool bannerVisible: false
    property string bannerText: ""
    property bool windowMaximized: false
    property bool railPinned: false

    // Callbacks the shell handles.
    signal closeWindow()
    signal minimizeWindow()
    signal toggleMaximized()
    signal moveWindow(real dx, real dy)
    signal showSessionWindow()
    signal connect(string pin)
    signal pinEdited(string text)
    signal copyPin()
    signal requestNewPin()
    signal endSession(int index)
    signal openLiveSession()
    signal answerConsent(bool allow, bool allowControl)
    signal unattendedConnect(string password, string code)
    signal saveReri(string reriId, string label)
    signal forgetSavedReri(string reriId)
    signal signIn(string username, string password, string code)
    signal signOut()
    signal createAccount(string username, string password)
    signal verifyTotp(string code)
    signal copyText(string text)
    signal clipboardSettingsChanged(bool enabled, int direction)
    signal fileSettingsChanged(bool enabled, int maxSizeIndex, var types)
    signal generalSettingsChanged(bool closeToTray, bool startMinimized)
    signal displaySettingsChanged(int resolutionIndex, int viewModeIndex)
    signal performanceSettingsChanged(int presetIndex, int fpsIndex)
    signal unattendedSettingsChanged(int idleLockIndex, bool enabled, bool require2fa, bool notify, string ipWhitelist)
    signal setUnattendedPassword(string password, string confirm)
    signal saveSettings()
    signal discardSettings()
    signal setHostOption(bool value)

    // Callbacks handled by the window itself.
    function showDashboard() { currentPage = 0 }
    function showMachines() { currentPage = 2 }
    function showSettings() { currentPage = 1 }
    function openSession() { showSessionWindow() }
    function showAccount() { accountOpen = true }
    function consentTick() {
        if (consentSecondsLeft < 2) {
            consentOpen = false
            answerConsent(false, false)
        } else {
            consentSecondsLeft -= 1
        }
    }

    Timer {
        interval: 1000
        repeat: true
        running: root.consentOpen
        onTriggered: root.consentTick()
    }

    // Placeholder content until the pages land: this reri's PIN and link state, the first-run
    // text and the banner, all as plain text.
    Column {
        anchors.centerIn: parent
        spacing: 12
        Text { objectName: "reriName"; text: root.reriName; color: "#e6e8eb"; font.pixelSize: 18; textFormat: Text.PlainText }
        Text { objectName: "pinText"; text: root.pin; color: "#ffffff"; font.pixelSize: 40; textFormat: Text.PlainText }
        Text {
            text: root.homebaseOnline ? "connected to the homebase" : "not connected"
            color: root.homebaseOnline ? "#4db38e" : "#e69f00"; font.pixelSize: 14
        }
        Text { visible: root.setupNeeded; text: root.setupMessage; color: "#e6e8eb"; textFormat: Text.PlainText }
        Text { visible: root.bannerVisible; text: root.bannerText; color: "#e69f00"; textFormat: Text.PlainText }
    }
}
