// The program's root window: a frameless rounded panel with the title area, the sidebar rail
// and the page area, the notices under the title area, and the pages and dialogs that exist
// only while their condition holds. Its properties and callbacks are the whole contract with
// the shell: the shell writes the properties and handles the signals, except the six
// navigation and countdown callbacks the window handles itself (the functions below).
import QtQuick
import QtQuick.Window
import Quelmark.Ui

Window {
    id: root
    width: 1180
    height: 700
    minimumWidth: 980
    minimumHeight: 620
    visible: false
    title: "Quelmark"
    flags: Qt.Window | Qt.FramelessWindowHint
    color: Theme.transparent

    property bool accountAwaitingApproval: false
    property bool accountShowCreate: false
    property string totpSecret: ""
    property string totpUri: ""
    property bool totpEnrolling: false
    property bool totpUnattended: false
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
    // Why the unattended address list lets nobody in (none of its entries is valid), or empty.
    property string unattendedIpWhitelistError: ""
    property bool settingsDirty: false
    // Why the last save of the settings failed; the shell empties it on a save that worked
    // and on a discard.
    property string settingsSaveError: ""
    // Whether this desktop has a notification area the window can be hidden to.
    property bool trayAvailable: true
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
    property string sessionPeerIdDecimal: ""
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
    signal cancelUnattended()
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
            consentSecondsLeft = Math.max(-2147483648, Math.min(2147483647, consentSecondsLeft - 1))
        }
    }

    // The sidebar shows its labels while pinned open or while the pointer is anywhere over it;
    // its width follows, animated.
    readonly property bool railExpanded: railPinned || railHover.hovered
    property real railWidth: railExpanded ? 190 : 60
    Behavior on railWidth {
        NumberAnimation { duration: 140; easing.type: Easing.Bezier; easing.bezierCurve: Theme.easeOutQuad }
    }

    // Top of the body: below the title area and whichever notices are shown.
    readonly property real bodyTop: 44 + (lockoutVisible ? 46 : 0) + (bannerVisible ? 38 : 0)

    Timer {
        id: consentTimer
        objectName: "consentTimer"
        interval: 1000
        repeat: true
        running: root.consentOpen
        onTriggered: root.consentTick()
    }

    Rectangle {
        id: frame
        objectName: "frame"
        anchors.fill: parent
        color: Theme.panel
        border.width: 1
        border.color: Theme.white(0.09)
        radius: 14

        // The software renderer clips to rectangles only: the regions that reach the window's
        // corners round their own corners instead.
        Item {
            id: frameClip
            objectName: "frameClip"
            anchors.fill: parent
            clip: true

            TitleArea {
                id: titleArea
                win: root
                x: 0
                y: 0
                width: root.width
                height: 44
            }

            Loader {
                id: lockoutSlot
                objectName: "lockoutSlot"
                active: root.lockoutVisible
                y: 44
                width: root.width
                height: 46
                sourceComponent: Component { PinLockoutNotice { win: root } }  // qmllint disable unqualified
            }
            Loader {
                id: bannerSlot
                objectName: "bannerSlot"
                active: root.bannerVisible
                y: 44 + (root.lockoutVisible ? 46 : 0)
                width: root.width
                height: 38
                sourceComponent: Component { WarningBanner { win: root } }  // qmllint disable unqualified
            }

            Item {
                id: body
                objectName: "body"
                x: 0
                y: root.bodyTop
                width: root.width
                height: root.height - root.bodyTop

                Sidebar {
                    id: rail
                    win: root
                    x: 0
                    y: 0
                    width: root.railWidth
                    height: body.height
                    HoverHandler { id: railHover; objectName: "railHover" }
                }

                Item {
                    id: pageArea
                    objectName: "pageArea"
                    x: root.railWidth
                    y: 0
                    width: root.width - root.railWidth
                    height: body.height
                    clip: true

                    Loader {
                        objectName: "machinesSlot"
                        anchors.fill: parent
                        active: root.currentPage === 2
                        sourceComponent: Component { MyMachinesView { win: root } }  // qmllint disable unqualified
                    }
                    Loader {
                        objectName: "dashboardSlot"
                        anchors.fill: parent
                        active: root.currentPage === 0
                        sourceComponent: Component { DashboardView { win: root } }  // qmllint disable unqualified
                    }
                    Loader {
                        objectName: "settingsSlot"
                        anchors.fill: parent
                        active: root.currentPage === 1
                        sourceComponent: Component { SettingsView { win: root } }  // qmllint disable unqualified
                    }
                }
            }

            // Prompts and the account view lie over everything, a later one over an earlier one;
            // an incoming request lies over them all, so it is never answered unseen by the
            // countdown while another overlay is open.
            Loader {
                objectName: "unattendedSlot"
                anchors.fill: parent
                active: root.unattendedPromptOpen
                sourceComponent: Component { UnattendedConnectDialog { win: root } }  // qmllint disable unqualified
            }
            Loader {
                objectName: "keyChangedSlot"
                anchors.fill: parent
                active: root.keyChangedOpen
                sourceComponent: Component { KeyChangedAlert { win: root } }  // qmllint disable unqualified
            }
            Loader {
                objectName: "accountSlot"
                anchors.fill: parent
                active: root.accountOpen
                sourceComponent: Component { AccountView { win: root } }  // qmllint disable unqualified
            }
            Loader {
                objectName: "setupSlot"
                anchors.fill: parent
                active: root.setupNeeded
                sourceComponent: Component { SetupNeededPanel { win: root } }  // qmllint disable unqualified
            }
            Loader {
                objectName: "consentSlot"
                anchors.fill: parent
                active: root.consentOpen
                sourceComponent: Component { IncomingRequestDialog { win: root } }  // qmllint disable unqualified
            }
        }
    }
}
