import QtQuick
import QtQuick.Window
import QtTest
import Quelmark.Ui
import "helpers.js" as H

TestCase {
    id: tc
    visible: true
    name: "Prompts"
    when: windowShown

    Component { id: winComp; MainWindow {} }
    Component { id: spyComp; SignalSpy {} }

    function open(extra) {
        const win = createTemporaryObject(winComp, tc, extra || {})
        win.visible = true
        waitForRendering(win.contentItem)
        return win
    }
    function part(win, name) {
        const item = findChild(win.contentItem, name)
        verify(item !== null, "no item " + name)
        return item
    }
    function spy(target, signalName) { return createTemporaryObject(spyComp, tc, { target: target, signalName: signalName }) }
    function colour(c, hex, a) { compare(H.diff(c, hex, a), "") }
    function request(name, first) {
        return { viewerName: name, reriId: "123 456 789", fingerprint: "AB".repeat(32), firstContact: first }
    }
    function args(s, i) { return [s.signalArguments[i][0], s.signalArguments[i][1]] }

    function test_consent_answers_data() {
        return [
            { tag: "allow untouched", flips: 0, allow: true, answer: [true, true] },
            { tag: "allow after one flip", flips: 1, allow: true, answer: [true, false] },
            { tag: "allow after two flips", flips: 2, allow: true, answer: [true, true] },
            { tag: "deny with control on", flips: 0, allow: false, answer: [false, false] },
            { tag: "deny with control off", flips: 1, allow: false, answer: [false, false] },
        ]
    }
    function test_consent_answers(d) {
        const win = open({ consentRequest: request("ada", true), consentOpen: true })
        const answers = spy(win, "answerConsent")
        let openAtAnswer = null
        win.answerConsent.connect(function() { openAtAnswer = win.consentOpen })
        for (let i = 0; i < d.flips; ++i)
            mouseClick(part(win, "consentControlSwitch"))
        mouseClick(part(win, d.allow ? "consentAllow" : "consentDenyArea"))
        compare(answers.count, 1)
        compare(args(answers, 0), d.answer)
        compare(openAtAnswer, false)
        compare(part(win, "consentSlot").item, null)
    }

    function test_consent_texts_and_countdown() {
        const win = open({ consentRequest: request("<b>ada</b>", true), consentOpen: true })
        // The countdown is set by hand here; a tick of the window's own timer on a slow machine
        // would move it under the checks.
        part(win, "consentTimer").stop()
        win.consentSecondsLeft = 30
        compare(part(win, "consentTitle").text, "Incoming Session Request")
        compare(part(win, "consentSubtitle").text, "A viewer is requesting control of this reri")
        // Outside strings as they are: markup stays literal.
        compare(part(win, "consentViewerName").text, "<b>ada</b>")
        compare(part(win, "consentViewerName").textFormat, Text.PlainText)
        compare(findChild(part(win, "consentReriId"), "valueText").text, "123 456 789")
        compare(part(win, "consentKeyText").text, "First contact \u2014 this device's key is being pinned now")
        compare(part(win, "consentKeyGlyph").text, Glyphs.plugConnected)
        win.consentRequest = request("ada", false)
        compare(part(win, "consentKeyText").text, "Recognized device \u2014 key matches the pinned record")
        compare(part(win, "consentKeyGlyph").text, Glyphs.check)
        colour(part(win, "consentKeyGlyph").color, "#6be08a", 1)
        compare(part(win, "consentCard").width, 380)
        compare(part(win, "consentSeconds").text, "30s")
        fuzzyCompare(part(win, "consentFill").width, 336, 1e-6)
        win.consentSecondsLeft = 11
        fuzzyCompare(part(win, "consentFill").width, 123.2, 1e-6)
        colour(part(win, "consentSeconds").color, "#2aa8d4", 1)
        win.consentSecondsLeft = 10
        compare(part(win, "consentSeconds").text, "10s")
        fuzzyCompare(part(win, "consentFill").width, 112, 1e-6)
        colour(part(win, "consentSeconds").color, "#e0473a", 1)
        colour(part(win, "consentFill").color, "#e0473a", 1)
    }

    function test_a_replaced_request_resets_the_switch() {
        const win = open({ consentRequest: request("ada", true), consentOpen: true })
        const dialog = part(win, "consentSlot").item
        mouseClick(part(win, "consentControlSwitch"))
        compare(dialog.allowControl, false)
        // Another viewer's request takes the dialog's place: the choice made for the first
        // one must not carry over.
        win.consentRequest = request("eve", false)
        compare(part(win, "consentSlot").item, dialog)   // not rebuilt
        compare(dialog.allowControl, true)
        compare(part(win, "consentViewerName").text, "eve")
    }

    function test_consent_blocks_everything_beneath_and_shows_the_whole_fingerprint() {
        const win = open({ consentRequest: request("ada", true), consentOpen: true })
        const answers = spy(win, "answerConsent"), minimize = spy(win, "minimizeWindow")
        mouseClick(part(win, "consentBlocker"), 10, 10)
        mouseClick(part(win, "consentCard"), 5, 5)
        mouseClick(part(win, "minimizeButton"))
        compare([answers.count, minimize.count], [0, 0])
        verify(win.consentOpen)
        keyClick(Qt.Key_Escape)
        keyClick(Qt.Key_Return)
        verify(win.consentOpen)
        // The fingerprint is elided in its box and shown whole on hover.
        const value = findChild(part(win, "consentFingerprint"), "valueText")
        compare(value.elide, Text.ElideRight)
        verify(value.implicitWidth > value.width)
        compare(part(win, "fingerprintFull").visible, false)
        mouseMove(part(win, "consentFingerprint"), 100, 30)
        tryCompare(part(win, "fingerprintFull"), "visible", true)
        compare(part(win, "fingerprintFullText").text, "AB".repeat(32))
    }

    function test_unattended_prompt_data() {
        return [
            { tag: "password only", code: false, explanation: ".", sent: ["secret pw", ""] },
            { tag: "password and code", code: true, explanation: " and current authenticator code.", sent: ["secret pw", "123456"] },
        ]
    }
    function test_unattended_prompt(d) {
        const win = open({ unattendedNeedsCode: d.code, unattendedPromptOpen: true })
        const sent = spy(win, "unattendedConnect"), cancelled = spy(win, "cancelUnattended")
        compare(part(win, "unattendedTitle").text, "Unattended access")
        compare(part(win, "unattendedExplanation").text,
                "This reri connects without an on-screen approval. Enter its unattended-access password" + d.explanation)
        compare(part(win, "unattendedCode").visible, d.code)
        const pw = part(win, "unattendedPassword"), code = part(win, "unattendedCode")
        compare(pw.passwordMode, true)
        pw.text = "secret pw"
        code.text = "123456"
        mouseClick(part(win, "unattendedConnect"))
        compare(sent.count, 1)
        compare(args(sent, 0), d.sent)
        compare(cancelled.count, 0)
        compare(win.unattendedPromptOpen, false)
    }

    // The keyboard alone answers the prompt: the password field has the focus on opening,
    // Tab goes to the code field (and Shift+Tab back), Return connects.
    function test_unattended_prompt_by_keyboard_data() {
        return [
            { tag: "password only", code: false, keys: ["pw", "Return"], sent: ["pw", ""] },
            { tag: "password, Tab, code, Return", code: true, keys: ["pw", "Tab", "123456", "Return"],
              sent: ["pw", "123456"] },
            { tag: "Return after the password goes on to the code", code: true,
              keys: ["pw", "Return", "654321", "Return"], sent: ["pw", "654321"] },
            { tag: "back to the password with Shift+Tab", code: true,
              keys: ["p", "Tab", "1", "Backtab", "w", "Return"], sent: ["pw", "1"] },
            { tag: "Tab without a code field stays", code: false, keys: ["p", "Tab", "w", "Return"], sent: ["pw", ""] },
        ]
    }
    function test_unattended_prompt_by_keyboard(d) {
        const win = open({ unattendedNeedsCode: d.code, unattendedPromptOpen: true })
        win.requestActivate()
        tryVerify(() => win.active)
        const sent = spy(win, "unattendedConnect")
        const pw = part(win, "unattendedPassword"), code = part(win, "unattendedCode")
        tryVerify(() => pw.inputFocused, 2000, "the password field has the focus on opening")
        for (const k of d.keys) {
            if (k === "Return") keyClick(Qt.Key_Return)
            else if (k === "Tab") keyClick(Qt.Key_Tab)
            else if (k === "Backtab") keyClick(Qt.Key_Backtab, Qt.ShiftModifier)
            else for (const c of k) keyClick(c)
        }
        compare(sent.count, 1)
        compare(args(sent, 0), d.sent)
        compare(win.unattendedPromptOpen, false)
    }

    function test_unattended_cancel_ends_the_attempt() {
        const win = open({ unattendedPromptOpen: true })
        const sent = spy(win, "unattendedConnect"), cancelled = spy(win, "cancelUnattended")
        mouseClick(part(win, "unattendedBlocker"), 10, 10)
        verify(win.unattendedPromptOpen)
        mouseClick(part(win, "unattendedCancel"))
        compare(win.unattendedPromptOpen, false)
        compare(cancelled.count, 1)
        compare(sent.count, 0)
        // A new prompt starts empty.
        win.unattendedPromptOpen = true
        compare(part(win, "unattendedPassword").text, "")
    }

    function test_key_changed_alert() {
        const win = open({ keyChangedReriId: "123 456 789", keyChangedOpen: true })
        compare(part(win, "keyChangedTitle").text, "Security alert \u2014 key changed")
        compare(part(win, "keyChangedReri").text, "Reri 123 456 789")
        compare(part(win, "keyChangedMessage").text.length, 230)
        verify(part(win, "keyChangedMessage").text.startsWith("This reri's device key does not match"))
        compare(part(win, "keyChangedCard").width, 420)
        const alert = part(win, "keyChangedSlot").item
        win.keyChangedReriId = "987 654 321"
        win.keyChangedOpen = true
        compare(part(win, "keyChangedSlot").item, alert)
        compare(part(win, "keyChangedReri").text, "Reri 987 654 321")
        mouseClick(part(win, "keyChangedBlocker"), 10, 10)
        keyClick(Qt.Key_Escape)
        verify(win.keyChangedOpen)
        mouseClick(part(win, "keyChangedDismiss"))
        compare(win.keyChangedOpen, false)
        compare(win.keyChangedReriId, "987 654 321")
    }

    function test_setup_panel_takes_the_clicks() {
        const message = "Quelmark needs a homebase address before it can connect.\n"
            + "Set the QK_HOMEBASE and QK_HOMEBASE_SPKI environment variables, or create/edit:\n"
            + "/home/ada/.config/Quelmark/settings.json"
        const win = open({ setupNeeded: true, setupMessage: message })
        compare(part(win, "setupTitle").text, "Setup needed")
        compare(part(win, "setupText").text, message)
        compare(part(win, "setupText").horizontalAlignment, Text.AlignHCenter)
        compare(part(win, "setupCard").width, 520)
        compare(part(win, "setupTitleRow").height, part(win, "setupTitleRow").implicitHeight + 20)
        // Nothing it covers reacts.
        const minimize = spy(win, "minimizeWindow"), close = spy(win, "closeWindow")
        mouseClick(part(win, "minimizeButton"))
        mouseClick(part(win, "closeButton"))
        mouseClick(part(win, "navSettings"))
        compare([minimize.count, close.count, win.currentPage], [0, 0, 0])
    }
}
