// The program's root window: a frameless rounded panel with the title area, the sidebar rail
// and the page area, the notices under the title area, and the pages and dialogs that exist
// only while their condition holds. Its properties and callbacks are the whole contract with
// the shell: the shell writes the properties and handles the signals, except the six
// navigation and countdown callbacks the window handles itself. They are declared, typed, in
// its C++ base (MainWindowBase), which the components below take as their `win`; the values
// below are the window's defaults.
import QtQuick
import QtQuick.Window
import Quelmark.Ui

MainWindowBase {
    id: root
    width: 1180
    height: 700
    minimumWidth: 980
    minimumHeight: 620
    visible: false
    title: "Quelmark"
    flags: Qt.Window | Qt.FramelessWindowHint
    color: Theme.transparent

    accountAwaitingApproval: false
    accountShowCreate: false
    totpSecret: ""
    totpUri: ""
    totpEnrolling: false
    totpUnattended: false
    accountMessage: ""
    signedIn: false
    accountOpen: false
    accountName: ""
    clipboardEnabled: true
    clipboardDirection: 0
    closeToTray: true
    startMinimized: false
    fileTransferEnabled: true
    fileMaxSizeIndex: 1
    fileAllowPdf: true
    fileAllowDocx: true
    fileAllowXlsx: true
    fileAllowPng: true
    fileAllowJpg: true
    fileAllowZip: false
    fileAllowExe: false
    fileAllowAll: false
    resolutionIndex: 0
    viewModeIndex: 0
    perfPresetIndex: 0
    fpsCapIndex: 0
    unattendedEnabled: false
    unattendedHasPassword: false
    unattendedRequire2fa: false
    unattendedIdleLockIndex: 4
    unattendedNotify: true
    unattendedIpWhitelist: ""
    unattendedPasswordError: ""
    // What is wrong with the unattended address list, or empty: the entries not understood
    // (they stay in the field, and only the others apply), or that none is valid.
    unattendedIpWhitelistError: ""
    settingsDirty: false
    // Why the last save of the settings failed; the shell empties it on a save that worked
    // and on a discard.
    settingsSaveError: ""
    // Whether this desktop has a notification area the window can be hidden to.
    trayAvailable: true
    settingsSection: 0
    reriName: "DESKTOP-Windhoek"
    pin: ""
    pinAge: 0
    pinRotatesIn: ""
    homebaseOnline: false
    pinEntry: ""
    pinEntryLength: 0
    pinEntryCells: ["", "", "", "", "", "", "", ""]
    connectTargetName: ""
    // How many of this reri's connect attempts have ended (refused, failed, declined, unanswered
    // or over): the dashboard's connect animation stops when it changes.
    connectAttemptsEnded: 0
    currentPage: 0
    machinesPreview: []
    savedConnections: []
    inSession: false
    liveSessions: []
    sessionFlags: ({ idle: 0, incoming: 0, outgoing: 0, active: 0 })
    sessionPeerId: ""
    sessionPeerName: ""
    sessionPeerIdDecimal: ""
    sessionElapsed: "00:00:00"
    sessionStatsLine: "—"
    latencyText: ""
    latencyPeakText: ""
    latencyLowText: ""
    latencyChart: []
    throughputText: ""
    sendQueueText: ""
    sendQueueStalled: false
    sendQueueHigh: false
    consentRequest: ({ viewerName: "", reriId: "", fingerprint: "", firstContact: false })
    consentSecondsLeft: 30
    consentOpen: false
    unattendedPromptOpen: false
    unattendedNeedsCode: false
    keyChangedOpen: false
    keyChangedReriId: ""
    setupNeeded: false
    setupMessage: ""
    lockoutVisible: false
    lockoutAttempts: 3
    lockoutSeconds: 5
    bannerVisible: false
    bannerText: ""
    unattendedNoticeVisible: false
    unattendedNoticeText: ""
    windowMaximized: false
    railPinned: false

    // The sidebar shows its labels while pinned open or while the pointer is anywhere over it;
    // its width follows, animated.
    railExpanded: railPinned || railHover.hovered
    property real railWidth: railExpanded ? 190 : 60
    Behavior on railWidth {
        NumberAnimation { duration: 140; easing.type: Easing.Bezier; easing.bezierCurve: Theme.easeOutQuad }
    }

    // Top of the body: below the title area and whichever notices are shown.
    readonly property real bannerBottom: 44 + (lockoutVisible ? 46 : 0) + (bannerVisible ? bannerSlot.height : 0)
    readonly property real bodyTop: bannerBottom + (unattendedNoticeVisible ? 46 : 0)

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
                Component.onCompleted: setSource("PinLockoutNotice.qml", { win: root })
            }
            Loader {
                id: bannerSlot
                objectName: "bannerSlot"
                active: root.bannerVisible
                y: 44 + (root.lockoutVisible ? 46 : 0)
                width: root.width
                // As high as the banner's text needs.
                Component.onCompleted: setSource("WarningBanner.qml", { win: root })
            }
            Loader {
                id: unattendedNoticeSlot
                objectName: "unattendedNoticeSlot"
                active: root.unattendedNoticeVisible
                y: root.bannerBottom
                width: root.width
                height: 46
                Component.onCompleted: setSource("UnattendedSessionNotice.qml", { win: root })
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
                        Component.onCompleted: setSource("MyMachinesView.qml", { win: root })
                    }
                    Loader {
                        objectName: "dashboardSlot"
                        anchors.fill: parent
                        active: root.currentPage === 0
                        Component.onCompleted: setSource("DashboardView.qml", { win: root })
                    }
                    Loader {
                        objectName: "settingsSlot"
                        anchors.fill: parent
                        active: root.currentPage === 1
                        Component.onCompleted: setSource("SettingsView.qml", { win: root })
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
                Component.onCompleted: setSource("UnattendedConnectDialog.qml", { win: root })
            }
            Loader {
                objectName: "keyChangedSlot"
                anchors.fill: parent
                active: root.keyChangedOpen
                Component.onCompleted: setSource("KeyChangedAlert.qml", { win: root })
            }
            Loader {
                objectName: "accountSlot"
                anchors.fill: parent
                active: root.accountOpen
                Component.onCompleted: setSource("AccountView.qml", { win: root })
            }
            Loader {
                objectName: "setupSlot"
                anchors.fill: parent
                active: root.setupNeeded
                Component.onCompleted: setSource("SetupNeededPanel.qml", { win: root })
            }
            Loader {
                objectName: "consentSlot"
                anchors.fill: parent
                active: root.consentOpen
                Component.onCompleted: setSource("IncomingRequestDialog.qml", { win: root })
            }
        }
    }
}
