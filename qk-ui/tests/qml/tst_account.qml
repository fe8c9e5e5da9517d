import QtQuick
import QtQuick.Window
import QtTest
import Quelmark.Ui
import "helpers.js" as H

// The account view against a main window object: which screen by which state, the header,
// the panel's geometry, every handler's writes and calls in order, the typed texts, the
// one-time-code set-up for the account and for unattended access, and the secret key box.
TestCase {
    id: tc
    width: 1280
    height: 800
    visible: true
    name: "Account"
    when: windowShown

    Component { id: winComp; MainWindow {} }
    Component { id: viewComp; AccountView {} }
    Component { id: spyComp; SignalSpy {} }

    function spy(target, signalName) { return createTemporaryObject(spyComp, tc, { target: target, signalName: signalName }) }
    function colour(c, hex, a, what) { compare(H.diff(c, hex, a), "", what || "") }
    function part(root, name) {
        const item = findChild(root, name)
        verify(item !== null, "no item " + name)
        return item
    }
    function absent(root, name) { tryVerify(() => findChild(root, name) === null, 1000, name + " should not exist") }
    function open(props) {
        const win = createTemporaryObject(winComp, tc, Object.assign({ accountOpen: true }, props || {}))
        const view = createTemporaryObject(viewComp, tc, { win: win, width: 1280, height: 800 })
        return { win: win, view: view }
    }
    function at(root, item) { return item.mapToItem(root, 0, 0) }
    function type(field, text) {
        mouseClick(field)
        for (const c of text) keyClick(c)
    }
    function screens(v) {
        return ["twoFactorSetupScreen", "accountProfileScreen", "createAccountFlow", "signInForm"]
            .filter(n => findChild(v, n) !== null)
    }

    // ---- which screen, which header -------------------------------------------------------

    function test_screen_and_header_data() {
        const opt = "Optional \u2014 the PIN and Connect cards work either way"
        return [
            { tag: "signed out", p: {}, screen: "signInForm", title: "Sign in", sub: opt, glyph: "\ueac7" },
            { tag: "create", p: { accountShowCreate: true }, screen: "createAccountFlow", title: "Create account", sub: opt, glyph: "\ueac7" },
            { tag: "awaiting", p: { accountShowCreate: true, accountAwaitingApproval: true }, screen: "createAccountFlow", title: "Create account", sub: opt, glyph: "\ueac7" },
            { tag: "signed in, create still set", p: { signedIn: true, accountShowCreate: true, accountName: "ada" },
              screen: "accountProfileScreen", title: "Account", sub: "Signed in as ada", glyph: "\ueb4d" },
            { tag: "signed in, empty name", p: { signedIn: true }, screen: "accountProfileScreen", title: "Account", sub: "Signed in as ", glyph: "\ueb4d" },
            { tag: "enrolling and signed in", p: { signedIn: true, totpEnrolling: true }, screen: "twoFactorSetupScreen",
              title: "Set up two-factor", sub: "Scan the secret into your authenticator app", glyph: "\ued58" },
            { tag: "unattended secret", p: { totpEnrolling: true, totpUnattended: true, totpSecret: "JBSWY3DPEHPK3PXP" },
              screen: "twoFactorSetupScreen", title: "Unattended access code",
              sub: "Add the secret to your authenticator for unattended access", glyph: "\ued58" },
        ]
    }
    function test_screen_and_header(d) {
        const p = open(d.p)
        compare(screens(p.view), [d.screen])
        compare(part(p.view, "accountTitle").text, d.title)
        compare(part(p.view, "accountSubtitle").text, d.sub)
        compare(part(p.view, "accountHeaderIcon").text, d.glyph)
        if (d.tag === "awaiting") { part(p.view, "awaitingApprovalScreen"); compare(findChild(p.view, "createAccountScreen"), null) }
        if (d.tag === "create") { part(p.view, "createAccountScreen"); compare(findChild(p.view, "awaitingApprovalScreen"), null) }
    }

    function test_panel_geometry_with_and_without_a_message() {
        const p = open()
        const panel = part(p.view, "accountPanel")
        const header = part(p.view, "accountHeader")
        const hh = header.height
        verify(hh >= 40)
        compare(panel.width, 460)
        compare(panel.height, 22 + hh + 14 + 1 + 14 + 190 + 22)
        compare(panel.x, 410)
        compare(panel.y, (800 - panel.height) / 2)
        compare(header.y, 22)
        compare(part(p.view, "accountDivider").y, 22 + hh + 14)
        const form = part(p.view, "signInForm")
        compare(at(panel, form).y, 22 + hh + 14 + 1 + 14)
        compare([at(panel, form).x, form.width], [22, 416])
        compare(part(p.view, "accountBadge").x, 0)
        compare(part(p.view, "accountTitle").x, 52)
        compare(part(p.view, "accountTitle").width, 326)
        compare(part(p.view, "accountClose").x, 390)
        p.win.accountMessage = "login failed"
        const line = part(p.view, "accountErrorLine")
        const E = line.height
        compare(at(panel, line).y, 22 + hh + 14 + 1 + 14)
        compare(at(panel, form).y, 22 + hh + 14 + 1 + 14 + E + 14)
        compare(panel.height, 22 + hh + 14 + 1 + 14 + E + 14 + 190 + 22)
        compare(part(line, "accountErrorText").text, "login failed")
        colour(line.color, "#e0473a", 0.16)
        p.win.accountMessage = ""
        absent(p.view, "accountErrorLine")
    }

    function test_error_line_wraps_and_grows() {
        const p = open({ accountMessage: "x" })
        const one = part(p.view, "accountErrorLine").height
        p.win.accountMessage = "a long message ".repeat(12)
        verify(part(p.view, "accountErrorLine").height > one)
        compare(part(p.view, "accountErrorLine").width, 416)
    }

    // ---- close path -----------------------------------------------------------------------

    function test_close_button_and_backdrop_close_and_reset() {
        for (const target of ["accountCloseArea", "backdrop"]) {
            const p = open({ accountShowCreate: true, accountAwaitingApproval: true, accountMessage: "m",
                             totpEnrolling: true, totpSecret: "S", totpUri: "U" })
            if (target === "backdrop") mouseClick(p.view, 20, 20)
            else mouseClick(part(p.view, target))
            compare([p.win.accountOpen, p.win.accountShowCreate, p.win.accountAwaitingApproval, p.win.accountMessage],
                    [false, false, false, ""], target)
            compare([p.win.totpSecret, p.win.totpUri], ["", ""], target)
            // Closing ends the enrolment: a reopened view is not stuck on an empty set-up.
            compare(p.win.totpEnrolling, false, target)
        }
    }

    function test_a_click_on_the_panel_does_nothing() {
        const p = open()
        const panel = part(p.view, "accountPanel")
        mouseClick(panel, 230, 8)
        compare(p.win.accountOpen, true)
    }

    // ---- sign in --------------------------------------------------------------------------

    function test_sign_in_passes_the_texts_as_typed_and_enter_only_in_the_code_field() {
        const p = open({ accountMessage: "old" })
        const signIns = spy(p.win, "signIn")
        type(part(p.view, "signInUsername"), " ada ")
        keyClick(Qt.Key_Return)
        type(part(p.view, "signInPassword"), "pw")
        keyClick(Qt.Key_Return)
        compare(signIns.count, 0)
        type(part(p.view, "signInCode"), "12 a")
        keyClick(Qt.Key_Return)
        compare(signIns.count, 1)
        compare(Array.from(signIns.signalArguments[0]), [" ada ", "pw", "12 a"])
        compare(p.win.accountMessage, "")
        mouseClick(part(p.view, "signInSubmit"))
        mouseClick(part(p.view, "signInSubmit"))
        compare(signIns.count, 3)
        compare(part(part(p.view, "signInPassword"), "input").echoMode, TextInput.Password)
    }

    function test_sign_in_secrets_are_emptied_on_sign_in_and_on_sign_out() {
        const p = open()
        p.view.signInUsername = "ada"
        p.view.signInPassword = "correct horse"
        p.view.signInCode = "123456"
        p.win.signedIn = true
        compare([p.view.signInUsername, p.view.signInPassword, p.view.signInCode], ["ada", "", ""])
        part(p.view, "accountProfileScreen")
        // Typed again (another form shown later), then LOG OUT: emptied before the request.
        p.view.signInPassword = "again"
        p.view.signInCode = "654321"
        const outs = spy(p.win, "signOut")
        mouseClick(part(p.view, "profileLogOut"))
        compare(outs.count, 1)
        compare([p.view.signInPassword, p.view.signInCode], ["", ""])
        part(p.view, "accountProfileScreen")   // stays until the shell reports the sign-out
        p.win.signedIn = false
        const form = part(p.view, "signInForm")
        compare(part(part(form, "signInPassword"), "input").text, "")
        compare(part(part(form, "signInCode"), "input").text, "")
        compare(part(part(form, "signInUsername"), "input").text, "ada")
    }

    // ---- create account -------------------------------------------------------------------

    function test_create_flow_keeps_the_name_and_empties_the_password() {
        const p = open()
        const creates = spy(p.win, "createAccount")
        p.win.accountMessage = "x"
        mouseClick(part(p.view, "signInCreateLink"))
        compare([p.win.accountShowCreate, p.win.accountMessage], [true, ""])
        type(part(p.view, "createUsername"), "ada")
        type(part(p.view, "createPassword"), "short")
        keyClick(Qt.Key_Return)
        compare(creates.count, 0)
        mouseClick(part(p.view, "createSubmit"))
        compare(Array.from(creates.signalArguments[0]), ["ada", "short"])
        compare([p.view.createUsername, p.view.createPassword], ["ada", ""])
        compare(part(part(p.view, "createPassword"), "input").text, "")
        // The shell accepts a request: the notice replaces the form; back clears both flags.
        p.win.accountAwaitingApproval = true
        part(p.view, "awaitingApprovalScreen")
        compare(part(p.view, "awaitingTitle").text, "Awaiting admin approval")
        compare(part(p.view, "awaitingExplanation").text,
                "An administrator must approve this account before you can sign in and set up two-factor.")
        mouseClick(part(p.view, "awaitingBack"))
        compare([p.win.accountShowCreate, p.win.accountAwaitingApproval, p.win.accountMessage], [false, false, ""])
        part(p.view, "signInForm")
        mouseClick(part(p.view, "signInCreateLink"))
        compare(part(part(p.view, "createUsername"), "input").text, "ada")
    }

    // ---- two-factor set-up ----------------------------------------------------------------

    function test_account_enrolment_submit_erases_the_secret_then_verifies() {
        const p = open({ totpEnrolling: true, totpSecret: "JBSWY3DPEHPK3PXP", totpUri: "otpauth://totp/q:ada?secret=JBSWY3DPEHPK3PXP",
                         accountMessage: "m" })
        const verifies = spy(p.win, "verifyTotp")
        part(p.view, "secretKeyBox")
        compare(part(p.view, "enrolCaption").text, "ENTER THE 6-DIGIT CODE TO FINISH")
        compare(part(p.view, "enrolSubmit").label, "VERIFY & FINISH")
        let secretAtVerify = null
        p.win.verifyTotp.connect(function() { secretAtVerify = p.win.totpSecret })
        type(part(p.view, "enrolCode"), "123456")
        keyClick(Qt.Key_Return)
        compare(verifies.count, 1)
        compare(verifies.signalArguments[0][0], "123456")
        compare(secretAtVerify, "")
        compare([p.win.totpSecret, p.win.totpUri, p.win.accountMessage], ["", "", ""])
        absent(p.view, "secretKeyBox")
        compare(p.view.enrolCode, "123456")
        mouseClick(part(p.view, "enrolSubmit"))
        compare(verifies.count, 2)
    }

    function test_unattended_secret_has_its_own_screen_and_done_sends_no_code() {
        const p = open({ totpEnrolling: true, totpUnattended: true, totpSecret: "JBSWY3DPEHPK3PXP", totpUri: "otpauth://x" })
        const verifies = spy(p.win, "verifyTotp")
        compare(findChild(p.view, "enrolCode"), null)
        compare(part(p.view, "enrolSubmit").label, "DONE")
        verify(part(p.view, "enrolCaption").text !== "ENTER THE 6-DIGIT CODE TO FINISH")
        // A stray click on the backdrop neither closes the view nor wipes the secret.
        mouseClick(p.view, 20, 20)
        compare([p.win.accountOpen, p.win.totpSecret, p.win.totpEnrolling], [true, "JBSWY3DPEHPK3PXP", true])
        mouseClick(part(p.view, "enrolSubmit"))
        compare(verifies.count, 0)
        compare([p.win.accountOpen, p.win.totpEnrolling, p.win.totpUnattended, p.win.totpSecret], [false, false, false, ""])
    }

    function test_secret_key_box_copies_the_whole_secret_and_elides_a_long_one() {
        const longText = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567".repeat(3)
        const p = open({ totpEnrolling: true, totpSecret: longText, totpUri: "otpauth://totp/Quelmark:ada?secret=" + longText + "&issuer=Quelmark",
                         accountMessage: "kept" })
        const copies = spy(p.win, "copyText")
        const box = part(p.view, "secretKeyBox")
        const secret = part(box, "secretText")
        compare([secret.x, secret.width], [12, 328])
        verify(secret.truncated)
        compare(part(box, "secretCopy").x, 348)
        compare(part(box, "secretCopy").y, 6)
        mouseClick(part(box, "secretCopyArea"))
        compare(copies.count, 1)
        compare(copies.signalArguments[0][0], longText)
        compare(p.win.accountMessage, "kept")
        const uri = part(box, "secretUri")
        verify(uri.lineCount > 1)
        compare(uri.width, 416)
        fuzzyCompare(box.height, part(box, "secretCaption").implicitHeight + 40 + uri.implicitHeight + 20, 0.01)
        for (const t of [secret, uri, part(box, "secretCaption")]) compare(t.textFormat, Text.PlainText)
    }

    // ---- profile --------------------------------------------------------------------------

    function test_profile_count_data() {
        return [{ tag: "0", n: 0, text: "0 saved PCs" }, { tag: "1", n: 1, text: "1 saved PC" },
                { tag: "2", n: 2, text: "2 saved PCs" }, { tag: "12", n: 12, text: "12 saved PCs" }]
    }
    function test_profile_count(d) {
        const rows = []
        for (let i = 0; i < d.n; ++i) rows.push({ reriId: "1", reriIdDecimal: "1", label: "x", status: "saved" })
        const p = open({ signedIn: true, accountName: "ada", savedConnections: rows })
        compare(part(p.view, "profileCount").text, d.text)
        compare(part(p.view, "profileName").text, "Signed in as ada")
        compare(part(p.view, "profileProtection").text, "Two-factor protected")
        compare(part(p.view, "profileHint").text, "Manage them in the Saved Connections tab")
    }

    function test_names_and_messages_are_plain_text() {
        const p = open({ signedIn: true, accountName: "<b>ada</b>", accountMessage: "<i>no</i>" })
        compare(part(p.view, "profileName").textFormat, Text.PlainText)
        compare(part(p.view, "profileName").text, "Signed in as <b>ada</b>")
        compare(part(p.view, "accountSubtitle").textFormat, Text.PlainText)
        compare(part(p.view, "accountErrorText").textFormat, Text.PlainText)
        compare(part(p.view, "accountErrorText").text, "<i>no</i>")
    }

    function test_reopened_view_starts_empty_on_the_sign_in_form() {
        const win = createTemporaryObject(winComp, tc, {})
        win.accountOpen = true
        const v1 = findChild(win.contentItem, "accountView")
        v1.signInUsername = "ada"
        win.accountShowCreate = true
        v1.closePath()
        tryVerify(() => findChild(win.contentItem, "accountView") === null)
        win.accountOpen = true
        const v2 = findChild(win.contentItem, "accountView")
        compare(v2.signInUsername, "")
        part(v2, "signInForm")
    }
}
