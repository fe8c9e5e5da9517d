import QtQuick
import QtQuick.Window
import QtTest
import Quelmark.Ui
import "helpers.js" as H

// The dashboard page on its own (any page size, typing into the PIN field) against a main
// window object, and inside a shown main window (clicks, the page's lifetime).
TestCase {
    id: tc
    width: 1200
    height: 800
    visible: true
    name: "Dashboard"
    when: windowShown

    Component { id: winComp; MainWindow {} }
    Component { id: viewComp; DashboardView {} }
    Component { id: spyComp; SignalSpy {} }

    function spy(target, signalName) { return createTemporaryObject(spyComp, tc, { target: target, signalName: signalName }) }
    function colour(c, hex, a, what) { compare(H.diff(c, hex, a), "", what || "") }
    function part(root, name) {
        const item = findChild(root, name)
        verify(item !== null, "no item " + name)
        return item
    }
    // A released element goes at the end of the event loop's turn.
    function absent(root, name) { tryVerify(() => findChild(root, name) === null, 1000, name + " should not exist") }
    // A main window object (not shown) with `props`, and a dashboard of the given page size
    // that reads it.
    function page(W, H, props) {
        const win = createTemporaryObject(winComp, tc, Object.assign({ currentPage: 3 }, props || {}))
        const view = createTemporaryObject(viewComp, tc, { win: win, width: W || 1120, height: H || 656 })
        return { win: win, view: view }
    }
    // What the shell's pin-edited handler does: digits only, at most eight.
    function fakeShell(win) {
        win.pinEdited.connect(function(text) {
            let d = ""
            for (const c of text) {
                if (d.length === 8) break
                if (c >= "0" && c <= "9") d += c
            }
            if (win.pinEntry !== d) win.pinEntry = d
            const cells = []
            for (let i = 0; i < 8; ++i) cells.push(i < d.length ? d[i] : "")
            win.pinEntryCells = cells
            win.pinEntryLength = d.length
        })
    }
    function ticks(view, n) { for (let i = 0; i < n; ++i) view.connectTick() }
    function liveRow(extra) {
        return Object.assign({ direction: "outgoing", elapsed: "00:01:05", pin: "1234\u00b75678", phase: "live",
                               peerName: "Studio", peerId: "482 113 907" }, extra || {})
    }
    function saved(n) {
        const rows = []
        for (let i = 0; i < n; ++i) rows.push({ reriId: "100 200 30" + i, label: "Desk " + i, status: "saved" })
        return rows
    }

    // ---- connect sequence ----------------------------------------------------------------

    function test_connect_leaves_on_tick_16_with_the_pin_of_that_moment_and_stops_on_241() {
        const p = page(1120, 656, { pinEntry: "12345678" })
        const connects = spy(p.win, "connect")
        p.view.startConnect()
        verify(p.view.connecting)
        compare([p.view.connectFrame, p.view.connectTicks, p.view.connectFired], [0, 0, false])
        const frames = []
        for (let i = 1; i <= 15; ++i) {
            p.view.connectTick()
            frames.push(p.view.connectFrame)
        }
        compare(frames, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])
        compare(connects.count, 0)
        // Edited during the wait: the value at tick 16 is what leaves.
        p.win.pinEntry = "87654321"
        p.view.connectTick()
        compare(p.view.connectFrame, 0)
        compare(connects.count, 1)
        compare(connects.signalArguments[0][0], "87654321")
        verify(p.view.connectFired)
        // A second press while it runs is ignored; no further request.
        p.view.startConnect()
        compare(p.view.connectTicks, 16)
        ticks(p.view, 224)
        compare(p.view.connectTicks, 240)
        verify(p.view.connecting)
        verify(part(p.view, "connectTimer").running)
        p.view.connectTick()
        compare(p.view.connecting, false)
        compare(part(p.view, "connectTimer").running, false)
        compare(connects.count, 1)
        // Nothing was cleared, so pressing again sends the same PIN again.
        compare(p.win.pinEntry, "87654321")
        p.view.startConnect()
        compare([p.view.connectTicks, p.view.connectFired], [0, false])
        ticks(p.view, 16)
        compare(connects.count, 2)
        compare(connects.signalArguments[1][0], "87654321")
    }

    // Whatever the banner already shows (as after any session's end), an attempt that ends
    // stops the dots once its request has left, and the next press starts a new attempt.
    function test_an_attempt_that_ends_stops_the_animation_once_its_request_has_left() {
        const p = page(1120, 656, { pinEntry: "12345670", bannerVisible: true, bannerText: "Studio disconnected." })
        const connects = spy(p.win, "connect")
        p.view.startConnect()
        ticks(p.view, 10)
        // An attempt that ended before this request left is not this attempt's end.
        p.win.connectAttemptsEnded = 1
        verify(p.view.connecting)
        ticks(p.view, 6)
        verify(p.view.connectFired)
        // A notice on the banner while the request is out is not its end either.
        p.win.bannerText = "The homebase cannot be reached right now; trying anyway\u2026"
        p.win.bannerVisible = false
        p.win.bannerVisible = true
        verify(p.view.connecting)
        // Refused at once, the banner shown all along: the dots stop, long before tick 241.
        p.win.bannerText = "connect refused: unavailable"
        p.win.connectAttemptsEnded = 2
        compare(p.view.connecting, false)
        compare(part(p.view, "connectTimer").running, false)
        // The right PIN next: the press starts a new attempt and its request leaves.
        p.win.pinEntry = "12345678"
        p.view.startConnect()
        verify(p.view.connecting)
        ticks(p.view, 16)
        compare(connects.count, 2)
        compare(connects.signalArguments[1][0], "12345678")
    }

    function test_an_empty_pin_starts_nothing_and_an_emptied_one_is_still_sent() {
        const p = page()
        const connects = spy(p.win, "connect")
        p.view.startConnect()
        compare(p.view.connecting, false)
        compare(part(p.view, "connectButton").enabled, false)
        p.win.pinEntry = "1"
        compare(part(p.view, "connectButton").enabled, true)
        p.view.startConnect()
        p.win.pinEntry = ""
        ticks(p.view, 16)
        compare(connects.count, 1)
        compare(connects.signalArguments[0][0], "")
    }

    function test_a_session_turning_live_stops_the_animation_but_one_already_live_does_not() {
        const p = page(1120, 656, { pinEntry: "12345678" })
        const connects = spy(p.win, "connect")
        p.view.startConnect()
        ticks(p.view, 10)
        p.win.inSession = true
        compare(p.view.connecting, false)
        compare(part(p.view, "connectTimer").running, false)
        // Live before the press: nothing changes, so nothing stops the animation.
        p.view.startConnect()
        verify(p.view.connecting)
        ticks(p.view, 16)
        verify(p.view.connecting)
        compare(connects.count, 1)
        // Created during a session: the value at creation is no change.
        const later = createTemporaryObject(viewComp, tc, { win: p.win, width: 1120, height: 656 })
        later.startConnect()
        verify(later.connecting)
        p.win.inSession = false
        verify(later.connecting)
        p.win.inSession = true
        compare(later.connecting, false)
    }

    function test_connect_real_time_first_tick_after_85_ms_and_enter_starts_it() {
        const p = page(1120, 656, { pinEntry: "42" })
        const field = part(p.view, "pinField")
        field.forceActiveFocus()
        const started = Date.now()
        keyClick(Qt.Key_Return)
        verify(p.view.connecting)
        tryVerify(() => p.view.connectTicks >= 1, 2000)
        verify(Date.now() - started >= 80, "first tick after " + (Date.now() - started) + " ms")
        tryVerify(() => p.view.connectTicks >= 3, 2000)
        compare(p.view.connectFrame, p.view.connectTicks)
    }

    function test_leaving_the_page_sends_no_request() {
        const win = createTemporaryObject(winComp, tc, { pinEntry: "12345678" })
        const connects = spy(win, "connect")
        const slot = findChild(win.contentItem, "dashboardSlot")
        const view = slot.item
        const timer = findChild(view, "connectTimer")
        view.startConnect()
        ticks(view, 5)
        compare(timer.running, true)
        win.currentPage = 2
        // The view goes at the end of the event loop's turn, and its animation with it.
        tryVerify(() => timer === null || !timer.running)
        win.currentPage = 0
        verify(slot.item !== view)
        compare(slot.item.connecting, false)
        compare(slot.item.connectTicks, 0)
        // No request may leave later either: nothing announces that, so a bounded time on purpose.
        wait(400)
        compare(connects.count, 0)
    }

    // ---- typing ---------------------------------------------------------------------------

    function test_typing_goes_through_the_shell_and_the_cells_show_its_digits() {
        const p = page()
        fakeShell(p.win)
        const edits = spy(p.win, "pinEdited")
        const field = part(p.view, "pinField")
        mouseClick(part(p.view, "pinCell3"))
        verify(field.activeFocus, "a press on the boxes focuses the field")
        keyClick(Qt.Key_1)
        keyClick(Qt.Key_2)
        compare(edits.count, 2)
        compare(edits.signalArguments[1][0], "12")
        compare([part(p.view, "pinCell0").value, part(p.view, "pinCell1").value, part(p.view, "pinCell2").value],
                ["1", "2", ""])
        compare([0, 1, 2, 3].map(i => part(p.view, "pinCell" + i).active), [false, false, true, false])
        verify(part(p.view, "pinCell2").highlighted)
        verify(part(p.view, "connectButton").enabled)
        // A letter is dropped by the shell and leaves nothing in the field.
        keyClick(Qt.Key_A)
        compare(field.text, "12")
        compare(p.win.pinEntry, "12")
        for (const k of [Qt.Key_3, Qt.Key_4, Qt.Key_5, Qt.Key_6, Qt.Key_7, Qt.Key_8, Qt.Key_9])
            keyClick(k)
        compare(p.win.pinEntry, "12345678")
        compare(field.text, "12345678")
        verify([0, 1, 2, 3, 4, 5, 6, 7].every(i => !part(p.view, "pinCell" + i).active))
        // Losing focus drops the lit look of every box together.
        part(p.view, "thisCard").forceActiveFocus()
        verify([0, 1, 2, 3, 4, 5, 6, 7].every(i => !part(p.view, "pinCell" + i).focused))
        field.forceActiveFocus()
        for (let i = 0; i < 8; ++i) keyClick(Qt.Key_Backspace)
        compare(p.win.pinEntry, "")
        compare(part(p.view, "connectButton").enabled, false)
        verify(part(p.view, "pinCell0").active)
        // The field draws nothing of its own.
        compare(field.color.a, 0)
        compare(field.selectionColor.a, 0)
    }

    // The lit box says where the next digit goes: after the last one. Wherever the user
    // clicks, whatever key would move the caret or select, whatever is pasted, the field
    // edits there.
    function test_the_field_edits_where_the_lit_box_is_data() {
        const B = [Qt.Key_Backspace], K = k => [Qt.Key_0 + k]
        return [
            { tag: "first box of a full field, then a new PIN", start: "12345678", box: 0,
              keys: [B, B, B, B, B, B, B, B, K(8), K(3), K(2), K(2), K(7), K(9), K(0), K(6)], want: "83227906" },
            { tag: "first box of a part field, then a digit", start: "1234", box: 0, keys: [K(5)], want: "12345" },
            { tag: "second box, then Backspace", start: "1234", box: 1, keys: [B], want: "123" },
            { tag: "double click on a box", start: "1234", box: 2, double: true, keys: [K(9)], want: "12349" },
            { tag: "Home, then a digit", start: "1234", box: 4, keys: [[Qt.Key_Home], K(9)], want: "12349" },
            { tag: "arrows left, then Backspace", start: "1234", box: 4, keys: [[Qt.Key_Left], [Qt.Key_Left], B],
              want: "123" },
            { tag: "select all, then a digit", start: "1234", box: 4, keys: [[Qt.Key_A, Qt.ControlModifier], K(9)],
              want: "12349" },
            { tag: "select all, then Backspace", start: "1234", box: 4, keys: [[Qt.Key_A, Qt.ControlModifier], B],
              want: "" },
            { tag: "select all, then Delete", start: "12345678", box: 0, keys: [[Qt.Key_A, Qt.ControlModifier],
              [Qt.Key_Delete]], want: "" },
            { tag: "select all, an arrow, then Backspace", start: "1234", box: 4,
              keys: [[Qt.Key_A, Qt.ControlModifier], [Qt.Key_Right], B], want: "123" },
            { tag: "a selection to the start, then a digit", start: "1234", box: 4,
              keys: [[Qt.Key_Home, Qt.ShiftModifier], K(9)], want: "12349" },
            { tag: "first box, then a paste", start: "1234", box: 0, paste: "5678",
              keys: [[Qt.Key_V, Qt.ControlModifier]], want: "5678" },
            { tag: "seven digits, select all, a PIN pasted with its dot", start: "3323537", box: 7,
              paste: "3323\u00b75388", keys: [[Qt.Key_A, Qt.ControlModifier], [Qt.Key_V, Qt.ControlModifier]],
              want: "33235388" },
            { tag: "a full field, then a paste", start: "12345678", box: 3, paste: "8765 4321",
              keys: [[Qt.Key_V, Qt.ControlModifier]], want: "87654321" },
            { tag: "a paste with Shift+Insert, then a digit", start: "99", box: 2, paste: "123",
              keys: [[Qt.Key_Insert, Qt.ShiftModifier], K(4)], want: "1234" },
        ]
    }
    function test_the_field_edits_where_the_lit_box_is(d) {
        const p = page()
        fakeShell(p.win)
        p.win.pinEdited(d.start)
        if (d.paste) {
            const source = createTemporaryQmlObject("import QtQuick; TextInput {}", tc)
            source.text = d.paste
            source.selectAll()
            source.copy()
        }
        const field = part(p.view, "pinField")
        const box = part(p.view, "pinCell" + d.box)
        if (d.double) mouseDoubleClickSequence(box)
        else mouseClick(box, 3, box.height / 2)
        verify(field.activeFocus)
        compare([field.cursorPosition, field.selectedText], [d.start.length, ""], "after the click")
        for (const k of d.keys) {
            keyClick(k[0], k.length > 1 ? k[1] : Qt.NoModifier)
            compare([field.cursorPosition, field.selectedText], [field.length, ""], "after key " + k[0])
        }
        compare(p.win.pinEntry, d.want)
        compare(field.text, d.want)
        compare([0, 1, 2, 3, 4, 5, 6, 7].map(i => part(p.view, "pinCell" + i).active),
                [0, 1, 2, 3, 4, 5, 6, 7].map(i => i === d.want.length))
    }

    // Several characters put in at once other than by a paste key (the middle button's paste
    // of the selection, an input method) take the field's place too; one at a time, they add.
    function test_text_put_in_at_once_takes_the_fields_place() {
        const p = page()
        fakeShell(p.win)
        p.win.pinEdited("3323537")
        const field = part(p.view, "pinField")
        field.insert(field.length, "3323\u00b75388")
        compare(p.win.pinEntry, "33235388")
        compare(field.text, "33235388")
        p.win.pinEdited("1234")
        field.insert(field.length, "5")
        compare(p.win.pinEntry, "12345")
    }

    // ---- handlers -------------------------------------------------------------------------

    function test_handlers_write_the_window_or_invoke_its_callbacks() {
        const p = page(1120, 656, { pin: "1234\u00b75678", connectTargetName: "Old", pinEntry: "99",
                                    pinEntryLength: 2, pinEntryCells: ["9", "9", "", "", "", "", "", ""] })
        fakeShell(p.win)
        const order = []
        p.win.pinEdited.connect(t => order.push("pinEdited:" + t + ":" + p.win.connectTargetName + ":" + p.win.pinEntry))
        p.view.pickMachine("482 113 907", "Studio")
        compare(order, ["pinEdited::Studio:"])
        compare(p.win.connectTargetName, "Studio")
        compare(p.view.connectTargetName, "Studio")
        compare(p.win.pinEntryCells, ["", "", "", "", "", "", "", ""])
        // The clear button empties the target in both places and leaves the PIN alone.
        p.win.pinEntry = "55"
        mouseClick(part(p.view, "clearTargetButton"))
        compare([p.win.connectTargetName, p.view.connectTargetName, p.win.pinEntry], ["", "", "55"])
        absent(p.view, "clearTargetButton")
        // Simple forwards.
        const copies = spy(p.win, "copyPin"), pins = spy(p.win, "requestNewPin"), ends = spy(p.win, "endSession"),
              opens = spy(p.win, "openLiveSession")
        mouseClick(part(p.view, "copyButton"))
        mouseClick(part(p.view, "newPinButton"))
        p.view.endSession(0)
        p.view.openLiveSession()
        compare([copies.count, pins.count, ends.count, opens.count], [1, 1, 1, 1])
        compare(ends.signalArguments[0][0], 0)
        // No PIN: COPY is disabled and a click on it raises nothing.
        p.win.pin = ""
        mouseClick(part(p.view, "copyButton"))
        compare(copies.count, 1)
        // Page switches.
        mouseClick(part(p.view, "machinesButton"))
        compare(p.win.currentPage, 2)
        mouseClick(part(p.view, "unattendedButton"))
        compare([p.win.currentPage, p.win.settingsSection], [1, 4])
    }

    // ---- conditions and texts -------------------------------------------------------------

    function test_badge_data() {
        return [
            { tag: "idle online", incoming: 0, online: true, text: "READY", fill: ["#2aa8d4", 0.13], border: ["#2aa8d4", 0.30], ink: ["#2aa8d4", 1] },
            { tag: "idle offline", incoming: 0, online: false, text: "OFFLINE", fill: ["#e0473a", 0.16], border: ["#e0473a", 0.38], ink: ["#f0807a", 1] },
            { tag: "controlled offline", incoming: 1, online: false, text: "BEING CONTROLLED", fill: ["#7d2028", 0.18], border: ["#7d2028", 0.35], ink: ["#e0606f", 1] },
            { tag: "controlled online", incoming: 1, online: true, text: "BEING CONTROLLED", fill: ["#7d2028", 0.18], border: ["#7d2028", 0.35], ink: ["#e0606f", 1] },
            { tag: "viewing online", incoming: 0, outgoing: 1, online: true, text: "READY", fill: ["#2aa8d4", 0.13], border: ["#2aa8d4", 0.30], ink: ["#2aa8d4", 1] },
        ]
    }
    function test_badge(d) {
        const p = page(1120, 656, { homebaseOnline: d.online,
                                    sessionFlags: { idle: 0, incoming: d.incoming, outgoing: d.outgoing || 0, active: 1 } })
        const badge = part(p.view, "statusBadge")
        const text = findChild(badge, "label")
        compare(text.text, d.text)
        colour(badge.color, d.fill[0], d.fill[1], "fill")
        colour(badge.border.color, d.border[0], d.border[1], "border")
        colour(text.color, d.ink[0], d.ink[1], "text")
        compare([badge.height, badge.radius], [20, 20])
        compare(text.x, 8)
        compare(badge.width, text.implicitWidth + 16)
        // Flush with the header row's right end, the caption taking the rest.
        const header = part(p.view, "reriHeader"), slot = part(p.view, "badgeSlot")
        fuzzyCompare(slot.x + slot.width, header.width, 1e-6)
        fuzzyCompare(part(p.view, "thisCaption").width, header.width - 8 - badge.width, 1e-6)
    }

    function test_badge_defaults_offline_and_swaps_in_place() {
        const p = page()
        compare(findChild(part(p.view, "statusBadge"), "label").text, "OFFLINE")
        p.win.homebaseOnline = true
        compare(findChild(part(p.view, "statusBadge"), "label").text, "READY")
        const ready = part(p.view, "badgeSlot").width
        p.win.sessionFlags = { idle: 0, incoming: 1, outgoing: 0, active: 1 }
        verify(part(p.view, "badgeSlot").width > ready)
    }

    function test_this_reri_card_texts() {
        const p = page()
        const pinText = part(p.view, "pinText")
        compare(pinText.text, "\u2022\u2022\u2022\u2022\u00b7\u2022\u2022\u2022\u2022")
        colour(pinText.color, "#ffffff", 0.22)
        compare(part(p.view, "copyButton").enabled, false)
        verify(findChild(p.view, "pinAgeSpacer") !== null)
        absent(p.view, "pinAgeBar")
        colour(part(p.view, "unattendedGlyph").color, "#ffffff", 0.55)
        compare(part(p.view, "unattendedLine").text, "Unattended access off \u2014 someone must approve each connection here")
        compare(part(p.view, "unattendedButton").label, "SET UP")
        p.win.pin = "4821\u00b73907"
        p.win.unattendedEnabled = true
        p.win.reriName = "LAB-7"
        p.win.pinRotatesIn = "new PIN in 3h 05m"
        compare(pinText.text, "4821\u00b73907")
        colour(pinText.color, "#ffffff", 1)
        compare(part(p.view, "copyButton").enabled, true)
        verify(findChild(p.view, "pinAgeBar") !== null)
        absent(p.view, "pinAgeSpacer")
        colour(part(p.view, "unattendedGlyph").color, "#2aa8d4", 1)
        compare(part(p.view, "unattendedLine").text, "Unattended access on \u2014 trusted desks can connect while you're away")
        compare(part(p.view, "unattendedButton").label, "CHANGE")
        compare(part(p.view, "reriNameText").text, "LAB-7")
        compare(part(p.view, "rotationText").text, "new PIN in 3h 05m")
        compare(part(p.view, "thisCaption").text, "THIS RERI")
    }

    function test_connect_card_texts_and_target_looks() {
        const p = page(1120, 656, { pinEntry: "1" })
        const hint = part(p.view, "pinHint"), line = part(p.view, "targetLine"), box = part(p.view, "targetBox")
        compare(part(p.view, "connectCaption").text, "CONNECT TO A RERI")
        compare(hint.text, "the host's 8-digit PIN")
        colour(hint.color, "#ffffff", 0.22)
        p.view.startConnect()
        compare(hint.text, "Connecting\u2026")
        colour(hint.color, "#2aa8d4", 1)
        compare(line.text, "Any reri \u2014 enter a PIN below")
        colour(line.color, "#ffffff", 0.22)
        colour(part(p.view, "targetGlyph").color, "#ffffff", 0.22)
        colour(box.color, "#ffffff", 0.025)
        colour(box.border.color, "#ffffff", 0.09)
        absent(p.view, "clearTargetButton")
        p.win.connectTargetName = "Studio"
        compare(line.text, "Studio")
        colour(line.color, "#2aa8d4", 1)
        colour(part(p.view, "targetGlyph").color, "#2aa8d4", 1)
        colour(box.color, "#2aa8d4", 0.13)
        colour(box.border.color, "#2aa8d4", 0.30)
        verify(findChild(p.view, "clearTargetButton") !== null)
        compare(part(p.view, "connectButton").label, "CONNECT")
    }

    function test_page_rows_texts() {
        const p = page()
        compare(part(p.view, "machinesCaption").text, "MY MACHINES")
        compare(part(p.view, "machinesButton").label, "MANAGE")
        p.win.savedConnections = saved(5)
        compare(part(p.view, "machinesButton").label, "MANAGE")
        p.win.savedConnections = saved(6)
        compare(part(p.view, "machinesButton").label, "VIEW ALL")
        compare(part(p.view, "serverLine").text, "ZA-Ravuraz unreachable")
        compare(part(p.view, "serverGlyph").text, Glyphs.alertTriangle)
        colour(part(p.view, "serverGlyph").color, "#f0807a", 1)
        p.win.homebaseOnline = true
        compare(part(p.view, "serverLine").text, "ZA-Ravuraz reachable")
        compare(part(p.view, "serverGlyph").text, Glyphs.circleCheck)
        colour(part(p.view, "serverGlyph").color, "#2aa8d4", 1)
    }

    function test_conditional_sections_data() {
        return [
            { tag: "idle", props: {}, live: false, preview: false, marker: false },
            { tag: "live row, no statistics yet", props: { liveSessions: [{ direction: "outgoing", phase: "establishing" }], inSession: false },
              live: true, preview: false, marker: false },
            { tag: "in session, empty line", props: { liveSessions: [{ direction: "outgoing", phase: "live" }], inSession: true, sessionStatsLine: "" },
              live: true, preview: false, marker: false },
            { tag: "in session with a line", props: { liveSessions: [{ direction: "outgoing", phase: "live" }], inSession: true, sessionStatsLine: "20 ms · 60 fps" },
              live: true, preview: false, marker: true },
            { tag: "line outside a session", props: { inSession: false, sessionStatsLine: "20 ms · 60 fps" }, live: false, preview: false, marker: false },
            { tag: "machines", props: { machinesPreview: [{ reriId: "1", label: "A", status: "saved" }] }, live: false, preview: true, marker: false },
            { tag: "no model", props: { machinesPreview: null }, live: false, preview: false, marker: false },
        ]
    }
    function test_conditional_sections(d) {
        const p = page(1120, 656, d.props)
        compare(findChild(p.view, "liveSessionCard") !== null, d.live, "live card")
        compare(findChild(p.view, "machinesPreview") !== null, d.preview, "preview")
        compare(findChild(p.view, "machinesEmptyState") !== null, !d.preview, "empty state")
        compare(findChild(p.view, "dashboardMarker") !== null, d.marker, "marker")
        if (d.marker) compare(part(p.view, "dashboardMarker").text, d.props.sessionStatsLine)
    }

    // Outside strings (names, labels, the statistics line) are shown as typed, never as markup.
    function test_outside_strings_are_plain_text() {
        const markup = "<b>Desk</b><img src=\"x\">"
        const p = page(1120, 656, { reriName: markup, connectTargetName: markup, inSession: true, sessionStatsLine: markup,
                                    liveSessions: [liveRow({ peerName: markup, peerId: markup })],
                                    machinesPreview: [{ reriId: markup, label: markup, status: markup }] })
        compare(part(p.view, "reriNameText").text, markup)
        compare(part(p.view, "targetLine").text, markup)
        compare(part(p.view, "liveHeadline").text, markup)
        compare(part(p.view, "tileName").text, markup)
        let texts = 0
        const walk = (o) => {
            if (o.textFormat !== undefined && o.elide !== undefined) {
                ++texts
                compare(o.textFormat, Text.PlainText, "text " + o.objectName + " " + o.text)
            }
            const kids = o.children
            if (kids) for (let i = 0; i < kids.length; ++i) walk(kids[i])
        }
        walk(p.view)
        verify(texts > 30, "texts seen: " + texts)
    }

    // ---- window lists ---------------------------------------------------------------------

    // The cards read the window's lists through the page: an array or a list model, and
    // anything else (no list yet) as no rows.
    Component { id: listModelComp; ListModel { ListElement { label: "A" } ListElement { label: "B" } } }
    function test_rows_of_arrays_list_models_and_no_list() {
        const p = page()
        const model = createTemporaryObject(listModelComp, tc)
        const cases = [
            { what: "null", list: null, rows: 0 },
            { what: "undefined", list: undefined, rows: 0 },
            { what: "an empty array", list: [], rows: 0 },
            { what: "an array", list: [{ label: "A" }, { label: "B" }], rows: 2 },
            { what: "a list model", list: model, rows: 2 },
            { what: "an object", list: { label: "A" }, rows: 0 },
        ]
        for (const c of cases) {
            compare(p.view.rows(c.list), c.rows, c.what)
            for (let i = -1; i <= c.rows; ++i) {
                const r = p.view.row(c.list, i)
                if (i >= 0 && i < c.rows) compare(r.label, i === 0 ? "A" : "B", c.what + " row " + i)
                else compare(r, undefined, c.what + " row " + i)
            }
        }
    }

    // ---- layout ---------------------------------------------------------------------------

    function pos(view, name) { const i = part(view, name); return i.mapToItem(view, 0, 0) }

    function test_page_column_data() {
        return [
            { tag: "426 no session", H: 426, live: false, header: 246, machines: 280, footer: 396 },
            { tag: "400 too short", H: 400, live: false, header: 246, machines: 280, footer: 396 },
            { tag: "700", H: 700, live: false, header: 246, machines: 280, footer: 670 },
            { tag: "530 with a session", H: 530, live: true, header: 350, machines: 384, footer: 500 },
            { tag: "450 with a session", H: 450, live: true, header: 350, machines: 384, footer: 500 },
            { tag: "800 with a session", H: 800, live: true, header: 350, machines: 384, footer: 770 },
        ]
    }
    function test_page_column(d) {
        const p = page(1000, d.H, d.live ? { liveSessions: [liveRow()] } : {})
        const v = p.view
        compare(pos(v, "topRow").y, 14)
        compare(part(v, "topRow").height, 220)
        compare(part(v, "machinesHeader").height, 22)
        compare(pos(v, "machinesHeader").y, d.header)
        compare(pos(v, d.live ? "emptySlot" : "emptySlot").y, d.machines)
        compare(pos(v, "footerRow").y, d.footer)
        if (d.live) {
            compare(pos(v, "liveSlot").y, 246)
            compare(part(v, "liveSlot").height, 92)
        }
        for (const n of ["topRow", "machinesHeader", "emptySlot", "footerRow"]) {
            compare(pos(v, n).x, 14, n)
            compare(part(v, n).width, 1000 - 28, n)
        }
        // What the page asks for: 426 high without a session, 104 more with one.
        compare(v.pageReport.min, d.live ? 530 : 426)
        // Saved machines take the empty state's place exactly.
        p.win.machinesPreview = saved(2)
        compare(pos(v, "previewSlot").y, d.machines)
        compare(pos(v, "footerRow").y, d.footer)
    }

    function test_cards_share_the_row_data() {
        return [{ tag: "1000", W: 1000 }, { tag: "1120", W: 1120 }, { tag: "1400", W: 1400 }, { tag: "700", W: 700 }, { tag: "600", W: 600 }]
    }
    function test_cards_share_the_row(d) {
        const v = page(d.W, 656).view
        const a = v.thisCardReport, b = v.connectCardReport
        compare(b.min, 392)
        const thisCard = part(v, "thisCard"), connectCard = part(v, "connectCard")
        compare([thisCard.height, connectCard.height], [220, 220])
        compare(connectCard.x, thisCard.width + 12)
        const avail = d.W - 28 - 12
        if (avail >= a.pref + b.pref) {
            fuzzyCompare(thisCard.width - a.pref, connectCard.width - b.pref, 1e-6)
            fuzzyCompare(thisCard.width + connectCard.width, avail, 1e-6)
        } else if (avail >= a.min + b.min) {
            // The connect card is at its minimum: the other card alone gives way.
            compare(connectCard.width, 392)
            fuzzyCompare(thisCard.width, avail - 392, 1e-6)
        } else {
            compare([thisCard.width, connectCard.width], [a.min, b.min])
        }
        // The card's shadow is its shape at black 0.5; the card its surface.
        colour(part(v, "thisCardShadow").color, "#000000", 0.5)
        colour(thisCard.color, "#0d1a28", 1)
        colour(thisCard.border.color, "#ffffff", 0.09)
        compare(thisCard.radius, 12)
    }

    function test_this_reri_column_and_rows() {
        const v = page(1120, 656, { pin: "1234\u00b75678" }).view
        const card = part(v, "thisCard"), cw = card.width - 28
        compare(part(v, "reriHeader").y, 14)
        const header = part(v, "reriHeader").height, name = part(v, "reriNameText").height,
              pinH = part(v, "pinText").height, rowH = part(v, "pinRow").height
        compare(header, Math.max(part(v, "thisCaption").implicitHeight, 20))
        compare(rowH, 27)
        compare(part(v, "reriNameText").y, 14 + header + 9)
        compare(part(v, "pinText").y, 14 + header + 9 + name + 9)
        const bar = part(v, "ageSlot")
        compare(bar.y, part(v, "pinRow").y + rowH + 9)
        compare([bar.x, bar.width, bar.height], [14, cw, 3])
        // The unattended row sits at the card's bottom, 14 above its edge, unless the rows
        // above are taller than the card can hold.
        const box = part(v, "unattendedBox")
        const above = header + name + pinH + rowH
        compare(box.y, 172 + Math.max(0, above - 101))
        compare([box.x, box.width, box.height], [14, cw, 34])
        // PIN row: COPY at 0, NEW PIN 7 after it, the countdown flush right.
        const copy = part(v, "copyButton"), newPin = part(v, "newPinButton"), rot = part(v, "rotationText")
        compare([copy.x, copy.height], [0, 27])
        compare(newPin.x, copy.width + 7)
        compare(copy.width, copy.implicitWidth)
        fuzzyCompare(rot.x + rot.width, cw, 1e-6)
        // Unattended row: glyph at 10, line at 34, button at the top, 8 before the right edge.
        compare(part(v, "unattendedGlyph").x, 10)
        compare(part(v, "unattendedLine").x, 34)
        const b = part(v, "unattendedButton")
        compare([b.y, b.height], [0, 22])
        fuzzyCompare(b.x + b.width, cw - 8, 1e-6)
        // The PIN going away swaps the bar for the spacer; nothing moves.
        const y = box.y
        v.win.pin = ""
        compare(box.y, y)
        compare(part(v, "ageSlot").y, bar.y)
    }

    function test_connect_column_and_rows() {
        const v = page(1120, 656).view
        const card = part(v, "connectCard"), cw = card.width - 28
        const h = part(v, "connectHeader").height
        verify(h <= 31)
        compare([part(v, "connectHeader").y, part(v, "targetBox").y, part(v, "pinEntryRow").y, part(v, "dotsRow").y],
                [14, 23 + h, 62 + h, 117 + h])
        compare(part(v, "connectButton").y, 172)
        compare([part(v, "connectButton").x, part(v, "connectButton").width, part(v, "connectButton").height], [14, cw, 34])
        // The hint ends at the row's right end.
        const hint = part(v, "pinHint")
        fuzzyCompare(hint.x + hint.width, cw, 1e-6)
        // PIN boxes packed from the left with the separator slot after the fourth.
        compare([0, 1, 2, 3, 4, 5, 6, 7].map(i => part(v, "pinCell" + i).x), [0, 44, 88, 132, 194, 238, 282, 326])
        compare(part(v, "pinSeparator").x, 176)
        compare([part(v, "pinCell0").width, part(v, "pinCell0").height], [38, 46])
        const field = part(v, "pinField")
        compare([field.x, field.y, field.width, field.height], [0, 0, cw, 46])
        // Dots at 13 k.
        const xs = []
        for (let k = 0; k < 16; ++k) xs.push(part(v, "dot" + k).x)
        compare(xs, Array.from({ length: 16 }, (_, k) => 13 * k))
        // Target row: glyph at 10, line at 32 ending 6 before the edge; with a target the
        // 22 px clear button takes 30 of the line's width and sits at the row's top.
        const line = part(v, "targetLine")
        compare(part(v, "targetGlyph").x, 10)
        compare([line.x, line.width], [32, cw - 38])
        v.win.connectTargetName = "Studio"
        compare(line.width, cw - 68)
        const clear = part(v, "clearSlot")
        compare([clear.x, clear.y, clear.width, clear.height], [cw - 28, 0, 22, 22])
        // A longer name asks for a wider card; in a narrow page it is elided instead.
        const narrow = page(700, 656, { connectTargetName: "A very long name that will certainly need to be elided somewhere near the end of the box" }).view
        compare(part(narrow, "connectCard").width, 392)
        compare(part(narrow, "targetLine").width, 392 - 28 - 68)
        verify(part(narrow, "targetLine").truncated)
        compare(line.elide, Text.ElideRight)
    }

    function test_machines_header_and_footer_rows() {
        const v = page(1120, 656).view
        const iw = 1120 - 28
        const rule = part(v, "machinesRule"), cap = part(v, "machinesCaption"), button = part(v, "machinesButton")
        compare(rule.y, 11)
        compare(rule.height, 1)
        colour(rule.color, "#ffffff", 0.05)
        compare(rule.x, cap.width + 10)
        fuzzyCompare(rule.x + rule.width + 10, button.x, 1e-6)
        fuzzyCompare(button.x + button.width, iw, 1e-6)
        compare(button.height, 22)
        // Footer: glyph, then the server line across the row; the marker takes its width at
        // the right end when present.
        const line = part(v, "serverLine")
        compare(part(v, "serverGlyph").x, 0)
        compare([line.x, line.width], [23, iw - 23])
        v.win.inSession = true
        v.win.sessionStatsLine = "18 ms · 60 fps"
        const marker = part(v, "markerSlot")
        fuzzyCompare(marker.x + marker.width, iw, 1e-6)
        compare(marker.width, part(v, "dashboardMarker").implicitWidth)
        fuzzyCompare(line.width, iw - 32 - marker.width, 1e-6)
    }

    // ---- small components ---------------------------------------------------------------

    function test_age_bar_data() {
        return [
            { tag: "0", age: 0, share: 0, amber: false },
            { tag: "0.5", age: 0.5, share: 0.5, amber: false },
            { tag: "0.9", age: 0.9, share: 0.9, amber: false },
            { tag: "0.91", age: 0.91, share: 0.91, amber: true },
            { tag: "1", age: 1, share: 1, amber: true },
            { tag: "1.3", age: 1.3, share: 1, amber: true },
            { tag: "-0.2", age: -0.2, share: 0, amber: false },
            { tag: "NaN", age: NaN, share: 0, amber: false },
        ]
    }
    function test_age_bar(d) {
        const v = page(1120, 656, { pin: "1234\u00b75678", pinAge: d.age }).view
        const fill = part(part(v, "pinAgeBar"), "ageFill")
        const track = part(v, "pinAgeBar")
        // The first value is drawn at once.
        fuzzyCompare(fill.width, track.width * d.share, 1e-4)
        colour(fill.color, d.amber ? "#d8a03a" : "#1a7aa0", 1)
        colour(track.color, "#ffffff", 0.08)
    }

    function test_age_bar_animates_later_changes_over_200_ms() {
        const v = page(1120, 656, { pin: "1234\u00b75678", pinAge: 0.95 }).view
        const fill = part(part(v, "pinAgeBar"), "ageFill"), track = part(v, "pinAgeBar")
        v.win.pinAge = 0
        colour(fill.color, "#1a7aa0", 1)   // at once
        verify(fill.width > 0, "animating")
        tryCompare(fill, "width", 0, 1000)
    }

    function test_dots_data() {
        return [
            { tag: "not connecting", connecting: false, frame: 7, lit: 0 },
            { tag: "frame 0", connecting: true, frame: 0, lit: 1 },
            { tag: "frame 3", connecting: true, frame: 3, lit: 4 },
            { tag: "frame 7", connecting: true, frame: 7, lit: 8 },
            { tag: "frame 15", connecting: true, frame: 15, lit: 16 },
        ]
    }
    function test_dots(d) {
        const v = page().view
        v.connectFrame = d.frame
        v.connecting = d.connecting
        // Hold the frame still while the colours settle.
        part(v, "connectTimer").running = false
        const lit = []
        for (let k = 0; k < 16; ++k) lit.push(part(v, "dot" + k).lit)
        compare(lit, Array.from({ length: 16 }, (_, k) => k < d.lit))
        // Colours reach their values after the 120 ms fade.
        tryVerify(() => H.diff(part(v, "dot0").color, d.lit > 0 ? "#2aa8d4" : "#ffffff", d.lit > 0 ? 1 : 0.22) === "", 1000)
        tryVerify(() => H.diff(part(v, "dot15").color, d.lit === 16 ? "#2aa8d4" : "#ffffff", d.lit === 16 ? 1 : 0.22) === "", 1000)
        compare([part(v, "dot0").width, part(v, "dot0").height, part(v, "dot0").radius], [6, 6, 3])
    }

    function test_clear_button_hover() {
        const v = page(1120, 656, { connectTargetName: "Studio" }).view
        const b = part(v, "clearTargetButton"), g = part(b, "clearGlyph")
        compare(part(b, "clearArea").cursorShape, Qt.PointingHandCursor)
        colour(b.color, "#000000", 0)
        colour(b.border.color, "#ffffff", 0.09)
        colour(g.color, "#ffffff", 0.55)
        mouseMove(b, 11, 11)
        tryVerify(() => b.hovered)
        colour(b.color, "#ffffff", 0.06)
        colour(b.border.color, "#ffffff", 0.14)
        colour(g.color, "#ffffff", 0.92)
        compare(g.x, (22 - g.width) / 2)
        mouseMove(v, 1, 1)
    }

    // ---- live-session card ----------------------------------------------------------------

    function test_live_card_texts_data() {
        return [
            { tag: "establishing", row: { phase: "establishing" }, title: "LIVE \u00b7 OUTGOING", headline: "Establishing\u2026", open: true },
            { tag: "reconnecting", row: { phase: "reconnecting" }, title: "LIVE \u00b7 OUTGOING", headline: "Reconnecting\u2026", open: true },
            { tag: "live named", row: {}, title: "LIVE \u00b7 OUTGOING", headline: "Studio", open: true },
            { tag: "live unnamed", row: { peerName: "" }, title: "LIVE \u00b7 OUTGOING", headline: "482 113 907", open: true },
            { tag: "other phase", row: { phase: "" }, title: "LIVE \u00b7 OUTGOING", headline: "Studio", open: true },
            { tag: "incoming", row: { direction: "incoming" }, title: "LIVE \u00b7 INCOMING", headline: "Studio", open: false },
            { tag: "odd direction", row: { direction: "Incoming" }, title: "LIVE \u00b7 OUTGOING", headline: "Studio", open: false },
        ]
    }
    function test_live_card_texts(d) {
        const v = page(1120, 656, { liveSessions: [liveRow(d.row)] }).view
        compare(findChild(part(v, "liveBadge"), "label").text, d.title)
        compare(part(v, "liveHeadline").text, d.headline)
        compare(part(v, "liveSubline").text, "482 113 907 \u00b7 00:01:05")
        compare(findChild(v, "openButton") !== null, d.open)
    }

    function test_live_card_figures_and_actions() {
        const p = page(1120, 656, { liveSessions: [liveRow()] })
        const v = p.view
        const lat = part(v, "latencyTile"), thr = part(v, "throughputTile")
        compare([lat.value, lat.unit, lat.label], ["\u2014", "ms", "LATENCY"])
        compare([thr.value, thr.unit, thr.label], ["\u2014", "", "THROUGHPUT"])
        absent(v, "sendQueueMetric")
        p.win.latencyText = "18"
        p.win.throughputText = "12.4 Mbps \u00b7 60 fps"
        compare([lat.value, thr.value], ["18", "12.4 Mbps \u00b7 60 fps"])
        verify(thr.width >= 118)
        verify(lat.width >= 54)
        // Actions: OPEN over END SESSION, centred in the 68 px column, equal widths.
        const open = part(v, "openSlot"), end = part(v, "endButton")
        compare(open.mapToItem(part(v, "liveSessionCard"), 0, 0).y, 19.5)
        compare(end.mapToItem(part(v, "liveSessionCard"), 0, 0).y, 50.5)
        compare(open.width, end.width)
        compare(part(v, "endButton").label, "END SESSION")
        // END SESSION's fill brightens under the pointer.
        colour(end.color, "#e0473a", 0.16)
        mouseMove(end, 5, 5)
        tryVerify(() => end.hovered)
        colour(end.color, "#e0473a", 0.28)
        mouseMove(v, 1, 1)
        const opens = spy(p.win, "openLiveSession"), ends = spy(p.win, "endSession")
        mouseClick(part(v, "openButton"))
        mouseClick(part(v, "openButton"))
        mouseClick(end)
        compare(opens.count, 2)
        compare(ends.count, 1)
        compare(ends.signalArguments[0][0], 0)
        mouseMove(v, 1, 1)
        // Incoming: END SESSION alone, centred.
        p.win.liveSessions = [liveRow({ direction: "incoming" })]
        absent(v, "openButton")
        compare(part(v, "endButton").mapToItem(part(v, "liveSessionCard"), 0, 0).y, 35)
    }

    function test_live_card_columns() {
        const p = page(1120, 656, { liveSessions: [liveRow()], latencyPeakText: "42 ms" })
        const v = p.view, card = part(v, "liveSessionCard")
        const title = part(v, "titleColumn"), chart = part(v, "chartColumn"), figs = part(v, "figuresRow"),
              acts = part(v, "actionsColumn")
        compare([card.x, card.width, card.height], [0, 1120 - 28, 92])
        // Its width requirement: 186 and the other columns' minimums, paddings and gaps.
        compare(card.minimumWidth, 186 + card.chartReport.min + card.figuresReport.min + card.actionsReport.min + 75)
        compare([title.x, title.y, title.width, title.height], [15, 12, 186, 68])
        compare(chart.x, 15 + 186 + 16)
        fuzzyCompare(figs.x, chart.x + chart.width + 16, 1e-6)
        fuzzyCompare(acts.x, figs.x + figs.width + 16, 1e-6)
        fuzzyCompare(acts.x + acts.width, card.width - 12, 1e-6)
        compare(part(v, "chartCaption").text, "LATENCY \u00b7 60s")
        compare(part(v, "peakText").text, "42 ms")
        fuzzyCompare(part(v, "peakText").x + part(v, "peakText").width, chart.width, 1e-6)
        // Plot: 2 below the caption row, the rest of 68; hairlines at 0, half, bottom.
        const plot = part(v, "plotArea"), capH = part(v, "chartCaption").height
        compare(plot.y, capH + 2)
        compare(plot.height, 68 - 2 - capH)
        verify(plot.clip)
        compare(part(v, "hairTop").y, 0)
        compare(part(v, "hairMiddle").y, plot.height * 0.5)
        compare(part(v, "hairBottom").y, plot.height - 1)
        colour(part(v, "hairTop").color, "#ffffff", 0.07)
        colour(part(v, "hairMiddle").color, "#ffffff", 0.045)
        colour(part(v, "hairBottom").color, "#ffffff", 0.08)
        // The send queue adds a cell of at least 66 and a gap; the chart gives the room.
        const chartW = chart.width, thrW = part(v, "throughputTile").width
        p.win.sendQueueText = "12"
        const q = part(v, "sendQueueMetric")
        verify(q.width >= 66)
        compare(part(v, "throughputTile").width, thrW)
        fuzzyCompare(chart.width, chartW - q.width - 15, 1e-6)
        // Accent bar and card look.
        const accent = part(v, "accentBar")
        compare([accent.x, accent.y, accent.width, accent.height], [0, 0, 3, 92])
        verify(accent.clip)
        colour(part(v, "liveCardBackground").border.color, "#7d2028", 0.42)
    }

    function test_send_queue_data() {
        return [
            { tag: "normal", text: "0", stalled: false, high: false, unit: "ms", colour: "#ffffff" },
            { tag: "high", text: "75", stalled: false, high: true, unit: "ms", colour: "#e8c079" },
            { tag: "stalled", text: "stalled", stalled: true, high: true, unit: "", colour: "#f0807a" },
            { tag: "stalled, not high", text: "stalled", stalled: true, high: false, unit: "", colour: "#f0807a" },
        ]
    }
    function test_send_queue(d) {
        const p = page(1120, 656, { liveSessions: [liveRow()], sendQueueText: "1" })
        const q = part(p.view, "sendQueueMetric")
        p.win.sendQueueText = d.text
        p.win.sendQueueStalled = d.stalled
        p.win.sendQueueHigh = d.high
        compare(part(p.view, "sendQueueMetric"), q, "the figure is kept while its text is not empty")
        compare([q.label, q.value, q.unit], ["SEND QUEUE", d.text, d.unit])
        colour(part(q, "valueText").color, d.colour, 1)
        p.win.sendQueueText = ""
        absent(p.view, "sendQueueMetric")
    }

    // ---- latency chart --------------------------------------------------------------------

    function test_chart_path_reading_data() {
        return [
            { tag: "two points", path: "M 0 60 L 260 4", want: [[[0, 60], [260, 4]]] },
            { tag: "shell form", path: "M 211.9 60.0 L 216.3 33.5 L 220.7 4.0 ", want: [[[211.9, 60], [216.3, 33.5], [220.7, 4]]] },
            { tag: "empty", path: "", want: [] },
            { tag: "implicit lines", path: "M 0 0 10 10 20 20", want: [[[0, 0], [10, 10], [20, 20]]] },
            { tag: "two moves", path: "M 0 0 L 1 1 M 5 5 L 6 6", want: [[[0, 0], [1, 1]], [[5, 5], [6, 6]]] },
            { tag: "bad pair dropped", path: "M 0 0 L NaN 3 L 4 4", want: [[[0, 0], [4, 4]]] },
            { tag: "other command ends", path: "M 0 0 L 1 1 C 2 2 3 3 4 4", want: [[[0, 0], [1, 1]]] },
            { tag: "odd count", path: "M 0 0 L 1", want: [[[0, 0]]] },
        ]
    }
    function test_chart_path_reading(d) {
        const p = page(1120, 656, { liveSessions: [liveRow()], latencyChart: [{ label: "a", path: d.path, value: "1", color: "#56b4e9" }] })
        const mark = part(p.view, "mark0")
        compare(mark.paths.map(s => s.map(q => [q.x, q.y])), d.want)
    }

    function test_chart_marks_follow_the_rows_and_draw_in_the_plot() {
        const p = page(1120, 656, { liveSessions: [liveRow()] })
        absent(p.view, "mark0")
        p.win.latencyChart = [{ label: "a", path: "M 0 60 L 260 4", value: "1", color: "#ff0000" },
                              { label: "b", path: "", value: "2", color: "#00ff00" }]
        const first = part(p.view, "mark0"), second = part(p.view, "mark1")
        const plot = part(p.view, "plotArea")
        compare([first.width, first.height], [plot.width, plot.height])
        compare(first.strokeWidth, 1.8)
        colour(first.stroke, "#ff0000", 1)
        colour(second.stroke, "#00ff00", 1)
        // The line runs from the bottom-left to the top-right of the stretched 260 x 64 box
        // (read back from the canvas: the item grab does not carry canvas textures).
        const redNear = (mark, x, y) => {
            const d = mark.getContext("2d").getImageData(Math.round(x) - 2, Math.round(y) - 2, 5, 5).data
            for (let i = 0; i < d.length; i += 4)
                if (d[i] > 200 && d[i + 1] < 60 && d[i + 3] > 60) return true
            return false
        }
        const sy = plot.height / 64
        tryVerify(() => first.available, 2000)
        tryVerify(() => redNear(first, 3, (60 - 56 * 3 / plot.width) * sy), 2000, "bottom left")
        verify(redNear(first, plot.width - 3, (4 + 56 * 3 / plot.width) * sy), "top right")
        verify(redNear(first, plot.width / 2, 32 * sy), "middle")
        verify(!redNear(first, plot.width - 3, 60 * sy - 3), "nothing at the bottom right")
        verify(!redNear(first, 3, 6 * sy), "nothing at the top left")
        // An update with the same count keeps the instances.
        p.win.latencyChart = [{ label: "a", path: "M 0 0 L 260 64", value: "1", color: "#ff0000" },
                              { label: "b", path: "M 0 0 L 1 1", value: "2", color: "#00ff00" }]
        compare(part(p.view, "mark0"), first)
        compare(first.paths[0][1].y, 64)
        p.win.latencyChart = []
        absent(p.view, "mark0")
    }

    // ---- machines -------------------------------------------------------------------------

    function test_machine_tiles_data() {
        return [
            { tag: "named", row: { reriId: "111 222 333", label: "Studio", status: "saved" }, peer: "", name: "Studio", strip: "CONNECT", live: false },
            { tag: "unnamed", row: { reriId: "111 222 333", label: "", status: "never" }, peer: "", name: "111 222 333", strip: "CONNECT", live: false },
            { tag: "blank name kept", row: { reriId: "111 222 333", label: " ", status: "saved" }, peer: "", name: " ", strip: "CONNECT", live: false },
            { tag: "live peer", row: { reriId: "111 222 333", label: "Studio", status: "saved" }, peer: "111 222 333", name: "Studio", strip: "OPEN", live: true },
            { tag: "other peer", row: { reriId: "111 222 333", label: "Studio", status: "saved" }, peer: "111 222 334", name: "Studio", strip: "CONNECT", live: false },
            { tag: "no spaces", row: { reriId: "111 222 333", label: "Studio", status: "saved" }, peer: "111222333", name: "Studio", strip: "CONNECT", live: false },
        ]
    }
    function test_machine_tiles(d) {
        const props = { machinesPreview: [d.row] }
        if (d.peer !== "") props.liveSessions = [liveRow({ peerId: d.peer })]
        const p = page(1120, 656, props)
        fakeShell(p.win)
        const tile = part(p.view, "machineRow0")
        compare(part(tile, "tileName").text, d.name)
        compare(part(tile, "tileTag").text, d.row.status)
        compare(part(tile, "tileStripLabel").text, d.strip)
        compare(tile.livePeer, d.live)
        colour(tile.border.color, d.live ? "#7d2028" : "#ffffff", d.live ? 0.5 : 0.09)
        colour(part(tile, "tileGlyph").color, d.live ? "#e0606f" : "#ffffff", d.live ? 1 : 0.55)
        compare(part(tile, "tileStrip").y, 57)
        compare(part(tile, "tileArea").cursorShape, Qt.PointingHandCursor)
        // Hover anywhere lights the card and the whole strip.
        colour(tile.color, "#0d1a28", 1)
        mouseMove(part(tile, "tileName"), 2, 2)
        tryVerify(() => tile.hovered)
        colour(tile.color, "#122234", 1)
        colour(part(tile, "tileStrip").border.color, "#2aa8d4", 0.3)
        colour(part(tile, "tileStripLabel").color, "#2aa8d4", 1)
        // A click picks the machine: target named, PIN emptied; no connect.
        p.win.pinEntry = "123"
        const connects = spy(p.win, "connect")
        mouseClick(tile)
        compare(p.win.connectTargetName, d.name)
        compare(p.win.pinEntry, "")
        compare(p.win.pinEntryLength, 0)
        compare(connects.count, 0)
        mouseMove(p.view, 1, 1)
    }

    function test_machine_strip_layout() {
        const p = page(1120, 656, { machinesPreview: saved(5) })
        const xs = [], ws = []
        for (let i = 0; i < 5; ++i) {
            const t = part(p.view, "machineRow" + i)
            xs.push(t.x)
            ws.push(t.width)
            verify(t.width >= 132)
            compare(t.height, 92)
            if (i > 0) fuzzyCompare(t.x, xs[i - 1] + ws[i - 1] + 10, 1e-6)
            compare(t.width, Math.max(132, t.preferredWidth))
        }
        compare(xs[0], 0)
        compare(part(p.view, "machinesPreview").minimumWidth, 710)
        // Rows follow the model; the last row gone gives the empty state.
        p.win.machinesPreview = saved(2)
        absent(p.view, "machineRow2")
        compare(part(p.view, "machineRow1").reriId, "100 200 301")
        p.win.machinesPreview = []
        absent(p.view, "machinesPreview")
        const empty = part(p.view, "machinesEmptyState")
        compare(part(empty, "emptyTitle").text, "No saved machines yet")
        compare(part(empty, "emptySubtitle").text, "Sign in and save a reri after connecting to reach it again from here")
        colour(empty.color, "#ffffff", 0.015)
        compare(empty.radius, 11)
        // The two lines centred as one block in the 92 px card.
        const a = part(empty, "emptyTitle").height, b = part(empty, "emptySubtitle").height
        fuzzyCompare(part(empty, "emptyTitle").y, (92 - (a + 3 + b)) / 2, 1e-6)
        fuzzyCompare(part(empty, "emptySubtitle").y, part(empty, "emptyTitle").y + a + 3, 1e-6)
    }

    // ---- inside the window ----------------------------------------------------------------

    function test_inside_the_main_window_connect_by_click() {
        const win = createTemporaryObject(winComp, tc, { width: 1180, height: 700, pinEntry: "12345678" })
        win.visible = true
        win.requestActivate()
        tryVerify(() => win.visibility !== Window.Hidden)
        waitForRendering(win.contentItem)
        const view = findChild(win.contentItem, "dashboardView")
        verify(view !== null)
        compare([view.width, view.height], [1180 - win.railWidth, 700 - 44])
        const connects = spy(win, "connect")
        mouseClick(findChild(view, "connectButton"))
        verify(view.connecting)
        ticks(view, 16)
        compare(connects.count, 1)
        compare(connects.signalArguments[0][0], "12345678")
        win.visible = false
    }
}
