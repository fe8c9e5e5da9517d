import QtQuick
import Quelmark.Ui

// The account card over the whole window: the header, the message line while there is a
// message, and one screen chosen by priority: one-time-code set-up, the profile, the
// create-account flow, the sign-in form. The typed texts are the view's own and go with it;
// every action ends in window property writes or window callbacks (the handlers below).
AccountViewBase {
    id: account

    required property MainWindowBase win

    objectName: "accountView"

    // ---- mirrors of the window ------------------------------------------------------------
    accountAwaitingApproval: win.accountAwaitingApproval
    accountShowCreate: win.accountShowCreate
    totpEnrolling: win.totpEnrolling
    totpUnattended: win.totpUnattended
    signedIn: win.signedIn
    accountMessage: win.accountMessage
    totpSecret: win.totpSecret
    totpUri: win.totpUri
    accountName: win.accountName
    savedConnections: win.savedConnections

    // The typed texts (enrolCode, createUsername, createPassword, signInUsername,
    // signInPassword, signInCode) are the base's, empty at the start.

    // A password or code must not stay on screen once it has been used: a sign-in empties both,
    // and so does signing out, so the next person at the desk finds an empty form.
    function forgetSignInSecrets() {
        signInPassword = ""
        signInCode = ""
    }
    onSignedInChanged: forgetSignInSecrets()

    // ---- callbacks and their handlers -----------------------------------------------------
    // The close button; a click on the backdrop too, except while the unattended secret is
    // shown: it is shown only once, so only DONE or the close button put it away.
    function closePath() {
        clearEnrolment()
        closeAccount()
    }
    function backdropClicked() {
        if (totpEnrolling && totpUnattended) return
        closePath()
    }

    onClearEnrolment: {
        win.totpSecret = ""
        win.totpUri = ""
    }
    onCloseAccount: {
        win.accountOpen = false   // the view goes with this write; the window stays
        win.accountShowCreate = false
        win.accountAwaitingApproval = false
        win.accountMessage = ""
        // A closed enrolment is over: the next sign-in starts it again, and a reopened view
        // is not left on an empty set-up screen.
        win.totpEnrolling = false
        win.totpUnattended = false
    }
    onFinishUnattended: closePath()
    onShowCreateAccount: {
        win.accountMessage = ""
        win.accountShowCreate = true
    }
    onBackToSignIn: {
        win.accountMessage = ""
        win.accountShowCreate = false
        win.accountAwaitingApproval = false
    }
    onCreateAccount: (username, password) => {
        win.accountMessage = ""
        win.createAccount(username, password)
    }
    onSignIn: (username, password, code) => {
        win.accountMessage = ""
        win.signIn(username, password, code)
    }
    onVerifyTotp: (code) => {
        win.accountMessage = ""
        win.verifyTotp(code)
    }
    onCopyText: (text) => { win.copyText(text) }
    onSignOut: {
        forgetSignInSecrets()
        win.signOut()
    }

    // ---- header texts ---------------------------------------------------------------------
    readonly property string optionalLine: "Optional \u2014 the PIN and Connect cards work either way"
    readonly property string titleText: totpEnrolling ? (totpUnattended ? "Unattended access code" : "Set up two-factor")
                                      : signedIn ? "Account"
                                      : accountShowCreate ? "Create account" : "Sign in"
    readonly property string subtitleText: totpEnrolling
                                           ? (totpUnattended ? "Add the secret to your authenticator for unattended access"
                                                             : "Scan the secret into your authenticator app")
                                         : signedIn ? "Signed in as " + accountName : optionalLine
    readonly property string headerGlyph: totpEnrolling ? Glyphs.shieldLock : signedIn ? Glyphs.user : Glyphs.key

    // ---- which screen ---------------------------------------------------------------------
    readonly property bool showError: accountMessage !== ""
    readonly property bool showSetup: totpEnrolling
    readonly property bool showProfile: !totpEnrolling && signedIn
    readonly property bool showCreate: !totpEnrolling && !signedIn && accountShowCreate
    readonly property bool showSignIn: !totpEnrolling && !signedIn && !accountShowCreate

    // ---- layout ---------------------------------------------------------------------------
    readonly property real headerHeight: Math.max(40, title.implicitHeight + 2 + subtitle.implicitHeight)
    readonly property var rows: {
        var r = new Array()
        r.push(BoxLayout.fixed(headerHeight), BoxLayout.fixed(1))
        var slots = new Array(errorSlot, setupSlot, profileSlot, createSlot, signInSlot)
        for (var i = 0; i < slots.length; ++i)
            if (slots[i].active && slots[i].item) r.push(BoxLayout.fixed(slots[i].item.implicitHeight))
        return r
    }
    readonly property real panelHeight: BoxLayout.along(rows, 22, 22, 14).pref
    readonly property var column: BoxLayout.solve(panelHeight, 22, 22, 14, BoxLayout.Stretch, rows)
    // The row index of each conditional child (2 onwards, in order, counting the present ones).
    function rowOf(slot) {
        var slots = new Array(errorSlot, setupSlot, profileSlot, createSlot, signInSlot)
        var row = 2
        for (var i = 0; i < slots.length && slots[i] !== slot; ++i)
            if (slots[i].active && slots[i].item) ++row
        return row
    }
    function rowY(slot) {
        const i = rowOf(slot)
        return i < column.length ? column[i].pos : 0
    }
    readonly property var headerRow: BoxLayout.solve(416, 0, 0, 12, BoxLayout.Stretch, [
        BoxLayout.fixed(40),
        { min: 0, pref: 326, stretch: 1 },
        BoxLayout.fixed(26)])
    readonly property var titleColumn: BoxLayout.solve(headerHeight, 0, 0, 2, BoxLayout.Center, [
        BoxLayout.natural(title.implicitHeight),
        BoxLayout.natural(subtitle.implicitHeight)])

    // ---- the card -------------------------------------------------------------------------
    ModalScaffold {
        objectName: "accountScaffold"
        anchors.fill: parent
        scrimColour: Theme.a(Theme.panel, 0.8)
        scrimName: "accountBackdrop"
        blockerName: "accountBackdropArea"
        cardName: "accountPanel"
        cardWidth: 460
        cardHeight: account.panelHeight
        cardRadius: 16
        cardColour: Theme.accountCard
        cardBorderWidth: 1.5
        cardBorderColour: Theme.a(Theme.accent, 0.3)
        onScrimClicked: account.backdropClicked()

        // Clicks on the panel outside a control stop here.
        MouseArea { objectName: "accountPanelArea"; anchors.fill: parent }

        Item {
            objectName: "accountHeader"
            x: 22
            y: account.column[0].pos
            width: 416
            height: account.headerHeight

            Rectangle {
                objectName: "accountBadge"
                x: account.headerRow[0].pos
                width: 40
                height: 40
                radius: 11
                border.width: 1
                color: Theme.a(Theme.accent, 0.13)
                border.color: Theme.a(Theme.accent, 0.3)
                IconGlyph {
                    objectName: "accountHeaderIcon"
                    text: account.headerGlyph
                    fontSize: 19
                    color: Theme.accent
                    width: implicitWidth
                    height: implicitHeight
                    x: (40 - width) / 2
                    y: (40 - height) / 2
                }
            }
            Text {
                id: title
                objectName: "accountTitle"
                x: account.headerRow[1].pos
                y: account.titleColumn[0].pos
                width: account.headerRow[1].size
                text: account.titleText
                font.family: Theme.labelFamily
                font.pointSize: Theme.px(18)
                font.weight: Font.Bold
                color: Theme.white(1)
                textFormat: Text.PlainText
            }
            Text {
                id: subtitle
                objectName: "accountSubtitle"
                x: account.headerRow[1].pos
                y: account.titleColumn[1].pos
                width: account.headerRow[1].size
                text: account.subtitleText
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(11)
                color: Theme.white(0.55)
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Rectangle {
                objectName: "accountClose"
                x: account.headerRow[2].pos
                width: 26
                height: 26
                radius: 7
                color: closeArea.containsMouse ? Theme.white(0.08) : Theme.transparent
                IconGlyph {
                    text: Glyphs.x
                    fontSize: 13
                    color: closeArea.containsMouse ? Theme.white(0.92) : Theme.white(0.55)
                    width: implicitWidth
                    height: implicitHeight
                    x: (26 - width) / 2
                    y: (26 - height) / 2
                }
                MouseArea {
                    id: closeArea
                    objectName: "accountCloseArea"
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: account.closePath()
                }
            }
        }
        Rectangle {
            objectName: "accountDivider"
            x: 22
            y: account.column[1].pos
            width: 416
            height: 1
            color: Theme.white(0.07)
        }
        Loader {
            id: errorSlot
            objectName: "accountErrorSlot"
            active: account.showError
            x: 22
            y: account.rowY(errorSlot)
            width: 416
            Component.onCompleted: setSource("AccountErrorLine.qml", { view: account })
        }
        Loader {
            id: setupSlot
            objectName: "accountSetupSlot"
            active: account.showSetup
            x: 22
            y: account.rowY(setupSlot)
            width: 416
            Component.onCompleted: setSource("TwoFactorSetupScreen.qml", { view: account })
        }
        Loader {
            id: profileSlot
            objectName: "accountProfileSlot"
            active: account.showProfile
            x: 22
            y: account.rowY(profileSlot)
            width: 416
            Component.onCompleted: setSource("AccountProfileScreen.qml", { view: account })
        }
        Loader {
            id: createSlot
            objectName: "accountCreateSlot"
            active: account.showCreate
            x: 22
            y: account.rowY(createSlot)
            width: 416
            Component.onCompleted: setSource("CreateAccountFlow.qml", { view: account })
        }
        Loader {
            id: signInSlot
            objectName: "accountSignInSlot"
            active: account.showSignIn
            x: 22
            y: account.rowY(signInSlot)
            width: 416
            Component.onCompleted: setSource("SignInForm.qml", { view: account })
        }
    }
}
