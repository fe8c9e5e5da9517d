import QtQuick
import QtQuick.Window
import QtTest
import Quelmark.Ui
import "helpers.js" as H

// The My Machines page against a main window object: which parts exist in which order, the
// rows, the save card, the sign-in card, the empty state, the reminder, the scroll area and
// what every action writes or invokes.
TestCase {
    id: tc
    width: 1200
    height: 900
    visible: true
    name: "MyMachines"
    when: windowShown

    Component { id: winComp; MainWindow {} }
    Component { id: viewComp; MyMachinesView {} }
    Component { id: spyComp; SignalSpy {} }

    function spy(target, signalName) { return createTemporaryObject(spyComp, tc, { target: target, signalName: signalName }) }
    function colour(c, hex, a, what) { compare(H.diff(c, hex, a), "", what || "") }
    function part(root, name) {
        const item = findChild(root, name)
        verify(item !== null, "no item " + name)
        return item
    }
    function absent(root, name) { tryVerify(() => findChild(root, name) === null, 1000, name + " should not exist") }
    function page(W, H, props) {
        const win = createTemporaryObject(winComp, tc, Object.assign({ currentPage: 2 }, props || {}))
        const view = createTemporaryObject(viewComp, tc, { win: win, width: W || 1000, height: H || 600 })
        return { win: win, view: view }
    }
    function saved(n) {
        const rows = []
        for (let i = 0; i < n; ++i)
            rows.push({ reriId: "100 200 30" + i, reriIdDecimal: "4100200300" + i, label: "Desk " + i, status: "saved" })
        return rows
    }
    // Position of `item` in the page's coordinates.
    function at(view, item) { return item.mapToItem(view, 0, 0) }
    // What the shell's pin-edited handler does to the cells.
    function fakeShell(win) {
        win.pinEdited.connect(function(text) {
            let d = ""
            for (const c of text) if (d.length < 8 && c >= "0" && c <= "9") d += c
            if (win.pinEntry !== d) win.pinEntry = d
            const cells = []
            for (let i = 0; i < 8; ++i) cells.push(i < d.length ? d[i] : "")
            win.pinEntryCells = cells
            win.pinEntryLength = d.length
        })
    }

    // ---- which parts, in which order ------------------------------------------------------

    function test_parts_data() {
        return [
            { tag: "signed out, entries, peer", signedIn: false, n: 2, peer: "471 928 530",
              parts: ["signInPromptCard"] },
            { tag: "signed out, nothing", signedIn: false, n: 0, peer: "", parts: ["signInPromptCard"] },
            { tag: "no entries, no peer", signedIn: true, n: 0, peer: "",
              parts: ["savedConnectionsEmptyState", "savedReriList"] },
            { tag: "no entries, peer", signedIn: true, n: 0, peer: "471 928 530",
              parts: ["saveReriCard", "savedReriList"] },
            { tag: "entries, no peer", signedIn: true, n: 2, peer: "",
              parts: ["savedReriList", "pinReminderNote"] },
            { tag: "entries, peer", signedIn: true, n: 2, peer: "471 928 530",
              parts: ["saveReriCard", "savedReriList", "pinReminderNote"] },
        ]
    }
    function test_parts(d) {
        const p = page(1000, 600, { signedIn: d.signedIn, savedConnections: saved(d.n), sessionPeerId: d.peer,
                                    sessionPeerName: "Studio" })
        const all = ["signInPromptCard", "saveReriCard", "savedConnectionsEmptyState", "savedReriList", "pinReminderNote"]
        for (const name of all) {
            if (d.parts.indexOf(name) < 0) compare(findChild(p.view, name), null, name)
        }
        // Stacked from 18, 12 apart, each at x 18 and W - 36 wide.
        let y = 18
        for (const name of d.parts) {
            const item = part(p.view, name)
            const pos = at(p.view, item)
            compare([pos.x, pos.y - 52], [18, y], name)
            compare(item.width, 1000 - 36, name)
            y += item.height + 12
        }
        const expected = 36 + d.parts.reduce((s, name) => s + part(p.view, name).height, 0) + 12 * (d.parts.length - 1)
        compare(p.view.columnHeight, expected)
    }

    function test_no_entries_no_peer_column_is_208() {
        const p = page(1000, 600, { signedIn: true })
        compare(part(p.view, "savedConnectionsEmptyState").height, 160)
        compare(part(p.view, "savedReriList").height, 0)
        compare(p.view.columnHeight, 208)
        compare(part(p.view, "machinesScroll").height, 208)
    }

    function test_parts_follow_the_inputs() {
        const p = page(1000, 600, { signedIn: true })
        part(p.view, "savedConnectionsEmptyState")
        p.win.savedConnections = saved(1)
        absent(p.view, "savedConnectionsEmptyState")
        part(p.view, "pinReminderNote")
        part(p.view, "savedReriRow0")
        p.win.signedIn = false
        absent(p.view, "savedReriList")
        absent(p.view, "pinReminderNote")
        part(p.view, "signInPromptCard")
        p.win.savedConnections = []
        p.win.signedIn = true
        absent(p.view, "signInPromptCard")
        part(p.view, "savedConnectionsEmptyState")
    }

    function test_subtitle_data() {
        return [
            { tag: "signed out with entries", signedIn: false, n: 3, text: "Sign in to save and reach your PCs" },
            { tag: "0", signedIn: true, n: 0, text: "0 saved PCs" },
            { tag: "1", signedIn: true, n: 1, text: "1 saved PC" },
            { tag: "2", signedIn: true, n: 2, text: "2 saved PCs" },
        ]
    }
    function test_subtitle(d) {
        const p = page(1000, 600, { signedIn: d.signedIn, savedConnections: saved(d.n) })
        compare(part(p.view, "machinesSubtitle").text, d.text)
    }

    function test_header() {
        const p = page(1000, 600)
        const header = part(p.view, "machinesHeader")
        compare([header.x, header.y, header.width, header.height], [0, 0, 1000, 52])
        colour(header.color, "#040c14", 0.5)
        const box = part(p.view, "machinesIconBox")
        compare([box.x, box.y, box.width, box.height, box.radius], [18, 9, 34, 34, 9])
        const title = part(p.view, "machinesTitle"), sub = part(p.view, "machinesSubtitle")
        compare(title.text, "Saved Connections")
        compare(at(p.view, title).x, 64)
        compare(title.width, 1000 - 82)
        fuzzyCompare(at(p.view, title).y, (52 - (title.implicitHeight + 1 + sub.implicitHeight)) / 2, 0.01)
        fuzzyCompare(at(p.view, sub).y, at(p.view, title).y + title.implicitHeight + 1, 0.01)
    }

    // ---- scrolling ------------------------------------------------------------------------

    function test_a_tall_column_scrolls_under_a_fixed_header() {
        const p = page(1000, 400, { signedIn: true, savedConnections: saved(8) })
        const scroll = part(p.view, "machinesScroll")
        compare(scroll.height, 400 - 52)
        verify(scroll.contentHeight > scroll.height)
        mouseWheel(scroll, 300, 100, 0, -480)
        tryVerify(() => scroll.contentY > 0)
        compare(part(p.view, "machinesHeader").y, 0)
        compare(scroll.contentWidth, 1000)
    }

    function test_a_short_column_does_not_scroll() {
        const p = page(1000, 600, { signedIn: true, savedConnections: saved(1) })
        const scroll = part(p.view, "machinesScroll")
        compare(scroll.height, p.view.columnHeight)
        verify(scroll.height < 600 - 52)
        mouseWheel(scroll, 300, 20, 0, -480)
        // A wheel that scrolls starts the content moving at once; this one must not.
        compare(scroll.moving, false)
        compare(scroll.contentY, 0)
    }

    // ---- rows -----------------------------------------------------------------------------

    function test_rows_geometry_and_texts() {
        const p = page(1000, 600, { signedIn: true, savedConnections: saved(3) })
        const list = part(p.view, "savedReriList")
        compare(list.height, 202)
        const W = 1000 - 36
        for (let i = 0; i < 3; ++i) {
            const row = part(p.view, "savedReriRow" + i)
            compare([row.y, row.width, row.height, row.radius], [i * 70, W, 62, 12])
        }
        const row = part(p.view, "savedReriRow0")
        compare(at(row, part(row, "rowTile")).x, 12)
        compare(at(row, part(row, "rowTile")).y, 12)
        compare(at(row, part(row, "rowText")).x, 62)
        compare(part(row, "rowText").width, W - 222)
        compare(at(row, part(row, "rowConnect")).x, W - 148)
        compare(at(row, part(row, "rowConnect")).y, 16)
        compare(at(row, part(row, "rowDelete")).x, W - 40)
        compare(part(row, "rowName").text, "Desk 0")
        compare(part(row, "rowCaption").text, "100 200 300  \u00b7  saved")
        compare(part(row, "rowConnectLabel").text, "CONNECT")
    }

    function test_caption_joins_empty_parts_as_they_are_and_a_long_name_elides() {
        const longText = "A very long machine name that goes on and on ".repeat(8)
        const p = page(700, 600, { signedIn: true, savedConnections: [
            { reriId: "", reriIdDecimal: "", label: longText, status: "never" },
            { reriId: "471 928 530", reriIdDecimal: "471928530", label: "x", status: "" }] })
        const r0 = part(p.view, "savedReriRow0"), r1 = part(p.view, "savedReriRow1")
        compare(part(r0, "rowCaption").text, "  \u00b7  never")
        compare(part(r1, "rowCaption").text, "471 928 530  \u00b7  ")
        const name = part(r0, "rowName")
        verify(name.truncated)
        compare(name.elide, Text.ElideRight)
    }

    function test_names_and_labels_are_plain_text() {
        const p = page(1000, 600, { signedIn: true, sessionPeerId: "471 928 530", sessionPeerName: "<b>Peer</b>",
                                    savedConnections: [{ reriId: "<i>1</i>", reriIdDecimal: "1", label: "<b>Bold</b>", status: "saved" }] })
        const row = part(p.view, "savedReriRow0")
        for (const item of [part(row, "rowName"), part(row, "rowCaption"), part(p.view, "saveCaption")])
            compare(item.textFormat, Text.PlainText)
        compare(part(row, "rowName").text, "<b>Bold</b>")
        compare(part(p.view, "saveCaption").text, "<b>Peer</b>  \u00b7  471 928 530")
    }

    function test_row_hover_colours() {
        const p = page(1000, 600, { signedIn: true, savedConnections: saved(1) })
        const row = part(p.view, "savedReriRow0")
        colour(row.color, "#ffffff", 0.03)
        colour(row.border.color, "#ffffff", 0.09)
        mouseMove(row, 300, 30)
        tryVerify(() => row.hovered)
        colour(row.color, "#2aa8d4", 0.06)
        colour(row.border.color, "#2aa8d4", 0.3)
        const connect = part(row, "rowConnect"), del = part(row, "rowDelete"), trash = part(row, "rowTrash")
        colour(connect.color, "#2aa8d4", 0.13)
        mouseMove(connect, 48, 15)
        tryVerify(() => part(row, "rowConnectArea").containsMouse)
        colour(connect.color, "#2aa8d4", 0.2)
        verify(row.hovered, "the row stays lit over its buttons")
        colour(del.color, "#000000", 0)
        colour(trash.color, "#ffffff", 0.55)
        mouseMove(del, 15, 15)
        tryVerify(() => part(row, "rowDeleteArea").containsMouse)
        colour(del.color, "#e0473a", 0.16)
        colour(trash.color, "#f0807a", 1)
        colour(connect.color, "#2aa8d4", 0.13)
        mouseMove(p.view, 500, 5)
        tryVerify(() => !row.hovered)
        colour(del.color, "#000000", 0)
        compare(part(row, "rowArea").cursorShape, Qt.PointingHandCursor)
        compare(part(row, "rowConnectArea").cursorShape, Qt.ArrowCursor)
        compare(part(row, "rowDeleteArea").cursorShape, Qt.ArrowCursor)
    }

    // ---- actions --------------------------------------------------------------------------

    function test_connect_from_a_row_or_its_button_clears_the_pin_and_its_cells_data() {
        return [
            { tag: "CONNECT", target: "rowConnect", x: 48 },
            { tag: "name", target: "rowName", x: 5 },
            { tag: "tile", target: "rowTile", x: 19 },
        ]
    }
    function test_connect_from_a_row_or_its_button_clears_the_pin_and_its_cells(d) {
        const p = page(1000, 600, { signedIn: true, savedConnections: saved(2), pinEntry: "1234" ,
                                    pinEntryCells: ["1", "2", "3", "4", "", "", "", ""], pinEntryLength: 4 })
        fakeShell(p.win)
        const edits = spy(p.win, "pinEdited")
        const forgets = spy(p.win, "forgetSavedReri")
        const row = part(p.view, "savedReriRow1")
        mouseClick(part(row, d.target), d.x, 10)
        compare(p.win.connectTargetName, "Desk 1")
        compare(p.win.pinEntry, "")
        compare(edits.count, 1)
        compare(edits.signalArguments[0][0], "")
        compare(p.win.pinEntryCells, ["", "", "", "", "", "", "", ""])
        compare(p.win.pinEntryLength, 0)
        compare(p.win.currentPage, 0)
        compare(forgets.count, 0)
    }

    function test_a_reri_without_a_label_connects_under_its_id() {
        const p = page(1000, 600, { signedIn: true, savedConnections: [
            { reriId: "234 567 890", reriIdDecimal: "1234567890", label: "", status: "never" }] })
        mouseClick(part(part(p.view, "savedReriRow0"), "rowConnect"), 48, 15)
        compare(p.win.connectTargetName, "234 567 890")
    }

    function test_forget_sends_the_full_id_and_does_not_connect() {
        const p = page(1000, 600, { signedIn: true, savedConnections: [
            { reriId: "234 567 890", reriIdDecimal: "1234567890", label: "Big", status: "saved" }] })
        const forgets = spy(p.win, "forgetSavedReri")
        mouseClick(part(part(p.view, "savedReriRow0"), "rowDelete"), 15, 15)
        compare(forgets.count, 1)
        compare(forgets.signalArguments[0][0], "1234567890")
        compare(p.win.currentPage, 2)
        compare(p.win.connectTargetName, "")
        part(p.view, "savedReriRow0")   // stays until the shell replaces the model
    }

    // ---- save card ------------------------------------------------------------------------

    function test_save_sends_the_full_id_and_the_label_or_the_name() {
        const p = page(1000, 600, { signedIn: true, sessionPeerId: "234 567 890",
                                    sessionPeerIdDecimal: "1234567890", sessionPeerName: "Studio" })
        const saves = spy(p.win, "saveReri")
        const card = part(p.view, "saveReriCard")
        compare(part(card, "saveTitle").text, "SAVE THIS SESSION'S RERI")
        compare(part(card, "saveCaption").text, "Studio  \u00b7  234 567 890")
        const button = part(card, "saveButton")
        mouseClick(button)
        compare(Array.from(saves.signalArguments[0]), ["1234567890", "Studio"])
        // A typed label goes as typed, spaces and all, and the input empties after.
        const input = part(card, "saveLabelInput")
        mouseClick(input)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Space)
        compare(p.view.saveLabel, "  ")
        absent(card, "saveLabelPlaceholder")
        mouseClick(button)
        compare(Array.from(saves.signalArguments[1]), ["1234567890", "  "])
        compare(p.view.saveLabel, "")
        compare(input.text, "")
        part(card, "saveLabelPlaceholder")
        // The next click sends the name again; SAVE is never disabled.
        mouseClick(button)
        compare(Array.from(saves.signalArguments[2]), ["1234567890", "Studio"])
        verify(button.enabled)
        compare(saves.count, 3)
    }

    function test_enter_saves_nothing_and_the_label_outlives_the_card() {
        const p = page(1000, 600, { signedIn: true, sessionPeerId: "471 928 530",
                                    sessionPeerIdDecimal: "471928530", sessionPeerName: "Studio" })
        const saves = spy(p.win, "saveReri")
        mouseClick(part(p.view, "saveLabelInput"))
        keyClick(Qt.Key_O)
        keyClick(Qt.Key_K)
        keyClick(Qt.Key_Return)
        compare(saves.count, 0)
        compare(p.view.saveLabel, "ok")
        p.win.signedIn = false
        absent(p.view, "saveReriCard")
        p.win.signedIn = true
        compare(part(p.view, "saveLabelInput").text, "ok")
        mouseClick(part(p.view, "saveButton"))
        compare(Array.from(saves.signalArguments[0]), ["471928530", "ok"])
        verify(part(p.view, "saveLabelInput").Accessible.ignored)
    }

    function test_save_card_geometry() {
        const p = page(1000, 600, { signedIn: true, sessionPeerId: "471 928 530", sessionPeerName: "Studio" })
        const card = part(p.view, "saveReriCard")
        const t = part(card, "saveTitle").implicitHeight, c = part(card, "saveCaption").implicitHeight
        const W = 1000 - 36
        fuzzyCompare(card.height, t + c + 104, 0.01)
        const row = part(card, "saveInputRow")
        fuzzyCompare(row.y, t + c + 58, 0.01)
        const button = part(card, "saveButton"), frame = part(card, "saveInputFrame")
        fuzzyCompare(button.width, button.implicitWidth, 0.01)
        fuzzyCompare(frame.width, W - 36 - button.width, 0.01)
        fuzzyCompare(at(card, button).x, W - 14 - button.width, 0.01)
        colour(card.color, "#2aa8d4", 0.13)
    }

    // ---- sign-in card, empty state, reminder ----------------------------------------------

    function test_sign_in_card() {
        const p = page(1000, 600, { signedIn: false })
        const card = part(p.view, "signInPromptCard")
        compare(card.height, 220)
        const t = part(card, "signInTitle").implicitHeight, e = part(card, "signInExplanation").implicitHeight
        const top = (108 - t - e) / 2
        fuzzyCompare(part(card, "signInIconBox").y, top, 0.01)
        fuzzyCompare(part(card, "signInTitle").y, top + 62, 0.01)
        fuzzyCompare(part(card, "signInExplanation").y, top + 72 + t, 0.01)
        const button = part(card, "signInButton")
        fuzzyCompare(button.x, (card.width - button.width) / 2, 0.01)
        mouseClick(button)
        compare(p.win.accountOpen, true)
        mouseClick(button)
        compare(p.win.accountOpen, true)
    }

    function test_a_narrow_page_wraps_the_texts_and_keeps_the_fixed_heights() {
        const wide = page(1000, 600, { signedIn: false })
        const narrow = page(300, 600, { signedIn: false })
        verify(part(narrow.view, "signInExplanation").lineCount > part(wide.view, "signInExplanation").lineCount)
        compare(part(narrow.view, "signInPromptCard").height, 220)
        const e1 = page(1000, 600, { signedIn: true }), e2 = page(240, 600, { signedIn: true })
        verify(part(e2.view, "emptyBody").lineCount > 1)
        compare(part(e2.view, "savedConnectionsEmptyState").height, 160)
        compare(part(e1.view, "emptyTitle").text, "No saved PCs yet")
        compare(part(e1.view, "emptyBody").text, "Connect to a reri from the dashboard, then come back here to save it.")
        const r1 = page(1000, 600, { signedIn: true, savedConnections: saved(1) })
        const r2 = page(260, 600, { signedIn: true, savedConnections: saved(1) })
        const n1 = part(r1.view, "pinReminderNote"), n2 = part(r2.view, "pinReminderNote")
        compare(part(n1, "reminderText").text,
                "Connecting to a saved PC still requires the host's current PIN \u2014 saved entries never store a PIN.")
        verify(n2.height > n1.height)
        fuzzyCompare(n2.height, part(n2, "reminderText").implicitHeight + 2, 0.01)
        compare(part(n2, "reminderGlyph").width, 16)
        compare(at(n2, part(n2, "reminderText")).x, 22)
    }

    // ---- inside the main window -----------------------------------------------------------

    function test_the_page_is_fresh_on_every_visit() {
        const win = createTemporaryObject(winComp, tc, { signedIn: true, sessionPeerId: "471 928 530" })
        win.currentPage = 2
        const first = findChild(win.contentItem, "myMachinesView")
        first.saveLabel = "typed"
        win.currentPage = 0
        tryVerify(() => findChild(win.contentItem, "myMachinesView") === null)
        win.currentPage = 2
        const second = findChild(win.contentItem, "myMachinesView")
        compare(second.saveLabel, "")
        compare(findChild(second, "machinesScroll").contentY, 0)
    }
}
