import QtQuick
import QtQuick.Window
import QtTest
import Quelmark.Ui
import "helpers.js" as H

// The Clipboard & files, Display, Performance and Unattended access pages inside a settings
// view that reads a main window object (not shown).
TestCase {
    id: tc
    width: 1300
    height: 900
    visible: true
    name: "SettingsPages"
    when: windowShown

    Component { id: winComp; MainWindow {} }
    Component { id: viewComp; SettingsView {} }
    Component { id: spyComp; SignalSpy {} }

    function spy(target, signalName) { return createTemporaryObject(spyComp, tc, { target: target, signalName: signalName }) }
    function colour(c, hex, a, what) { compare(H.diff(c, hex, a), "", what || "") }
    function part(root, name) {
        const item = findChild(root, name)
        verify(item !== null, "no item " + name)
        return item
    }
    function absent(root, name) { tryVerify(() => findChild(root, name) === null, 1000, name + " should not exist") }
    // A page of `section` in a view whose page area is C wide.
    function open(section, C, props) {
        const win = createTemporaryObject(winComp, tc, Object.assign({ currentPage: 1, settingsSection: section }, props || {}))
        const view = createTemporaryObject(viewComp, tc, { win: win, width: (C || 1000) + 194, height: 880 })
        const slots = ["generalSlot", "clipboardSlot", "displaySlot", "performanceSlot", "unattendedSlot"]
        const page = part(view, slots[section]).item
        verify(page !== null)
        return { win: win, view: view, page: page }
    }
    function choose(box, index) {
        mouseClick(box, 20, 14)
        verify(box.popup !== null)
        const rows = Array.from(box.popup.list.children).filter(c => c.optionIndex !== undefined)
        mouseClick(rows[index], 10, 13)
        tryCompare(box, "popup", null)
    }
    // Records the order of window writes and callbacks.
    function recorder(win, names, callbacks) {
        const seen = []
        for (const n of names) win[n + "Changed"].connect(() => seen.push(n))
        for (const c of callbacks) win[c].connect(function() { seen.push(c + " " + JSON.stringify(Array.from(arguments))) })
        return seen
    }
    function files(args) { return JSON.stringify(Array.from(args)) }

    // ---- Clipboard & files ----------------------------------------------------------------

    function test_clipboard_handlers() {
        const p = open(1, 1000, { clipboardEnabled: true, clipboardDirection: 2 })
        compare(part(p.page, "directionChoice").currentIndex, 2)
        compare(part(p.page, "shareSwitch").checked, true)
        compare(p.win.settingsDirty, false, "building the page changes nothing")
        const seen = recorder(p.win, ["clipboardEnabled", "clipboardDirection", "settingsDirty"], ["clipboardSettingsChanged"])
        mouseClick(part(p.page, "shareSwitch"), 19, 10)
        compare(seen, ["clipboardEnabled", "settingsDirty", "clipboardSettingsChanged [false,2]"])
        compare(part(p.page, "directionChoice").currentIndex, 2)
        seen.length = 0
        choose(part(p.page, "directionChoice"), 1)
        compare(seen, ["clipboardDirection", "clipboardSettingsChanged [false,1]"])
        seen.length = 0
        choose(part(p.page, "directionChoice"), 1)   // the shown option again
        compare(seen, ["clipboardSettingsChanged [false,1]"])
        compare(part(p.page, "directionChoice").options, ["Both ways", "To the other reri", "From the other reri"])
        compare(part(p.page, "directionChoice").minWidth, 160)
    }

    function test_file_handlers_data() {
        return [
            { tag: "allow off", act: "allow", args: [false, 1, [true, false, false, false, false, false, false, false]] },
            { tag: "no limit", act: "size", index: 3, args: [true, 3, [true, false, false, false, false, false, false, false]] },
            { tag: ".exe", act: "chip", chip: 6, args: [true, 1, [true, false, false, false, false, false, true, false]] },
            { tag: "everything", act: "chip", chip: 7, args: [true, 1, [true, false, false, false, false, false, false, true]] },
            { tag: ".pdf off", act: "chip", chip: 0, args: [true, 1, [false, false, false, false, false, false, false, false]] },
        ]
    }
    function test_file_handlers(d) {
        const p = open(1, 1000, { fileTransferEnabled: true, fileMaxSizeIndex: 1, fileAllowPdf: true, fileAllowDocx: false,
                                  fileAllowXlsx: false, fileAllowPng: false, fileAllowJpg: false, fileAllowZip: false,
                                  fileAllowExe: false, fileAllowAll: false })
        const sp = spy(p.win, "fileSettingsChanged")
        let dirtyAtCall = null
        p.win.fileSettingsChanged.connect(() => { dirtyAtCall = p.win.settingsDirty })
        if (d.act === "allow") mouseClick(part(p.page, "allowSwitch"), 19, 10)
        else if (d.act === "size") choose(part(p.page, "sizeChoice"), d.index)
        else mouseClick(part(p.page, "chip" + d.chip), 10, 13)
        compare(sp.count, 1)
        compare(files(sp.signalArguments[0]), files(d.args))
        compare(dirtyAtCall, true)
        // The controls show the window's values.
        compare(part(p.page, "allowSwitch").checked, d.args[0])
        compare(part(p.page, "sizeChoice").currentIndex, d.args[1])
        for (let i = 0; i < 8; ++i) compare(part(p.page, "chip" + i).active, d.args[2][i], "chip " + i)
    }

    function test_file_types_warning_follows_every_flag() {
        const p = open(1, 1000, { fileAllowPdf: true, fileAllowDocx: false, fileAllowXlsx: false, fileAllowPng: false,
                                  fileAllowJpg: false, fileAllowZip: false, fileAllowExe: false, fileAllowAll: false })
        absent(p.page, "fileTypesWarning")
        const before = p.page.implicitHeight
        mouseClick(part(p.page, "chip0"), 10, 13)   // the last one off
        const warning = part(p.page, "fileTypesWarning")
        compare(part(warning, "warningText").text,
                "No file types are allowed, so every transfer will be refused. Pick at least one.")
        colour(part(warning, "warningText").color, "#f0807a", 1)
        compare(part(warning, "warningGlyph").text, "\uea06")
        compare(p.page.implicitHeight, before + 2 + warning.naturalHeight)
        const slot = part(p.page, "warningSlot"), lastRow = part(p.page, "chip4")
        compare(slot.y, lastRow.y + 26 + 2)
        // From outside (a discard): one flag on removes it, all off builds a new one.
        p.win.fileAllowAll = true
        absent(p.page, "fileTypesWarning")
        compare(p.page.implicitHeight, before)
        p.win.fileAllowAll = false
        verify(findChild(p.page, "fileTypesWarning") !== null)
        // File transfer switched off plays no part.
        p.win.fileTransferEnabled = false
        verify(findChild(p.page, "fileTypesWarning") !== null)
    }

    function test_clipboard_files_layout() {
        const p = open(1, 1000)
        compare(part(p.view, "clipboardSlot").x, 16)
        compare(p.page.width, 968)
        const a = part(p.page, "clipboardCard"), b = part(p.page, "fileCard")
        compare(a.x, 0)
        fuzzyCompare(b.x, a.width + 13, 1e-6)
        fuzzyCompare(a.width + b.width + 13, 968, 1e-6)
        compare([a.height, b.height], [p.page.height, p.page.height])
        compare(p.page.minimumHeight, p.page.maximumHeight)
        compare(p.page.height, p.page.minimumHeight)
        // Rows: switch at inner width - 47, the drop-downs not below their least widths.
        const share = part(p.page, "shareRow")
        compare([share.x, share.width], [15, a.width - 30])
        compare(part(p.page, "shareSwitch").x, a.width - 30 - 47)
        compare(part(p.page, "shareSwitch").y, 9)
        verify(part(p.page, "directionChoice").width >= 160)
        verify(part(p.page, "sizeChoice").width >= 110)
        compare(part(p.page, "shareRow").y, part(p.page, "clipboardHeader").height + 17)
        // Chip rows fill the inner width edge to edge, 5 apart, growing equally.
        const inner = b.width - 30
        for (const first of [0, 4]) {
            const c0 = part(p.page, "chip" + first), c3 = part(p.page, "chip" + (first + 3))
            compare(c0.x, 15)
            fuzzyCompare(c3.x + c3.width, 15 + inner, 1e-6)
            const c1 = part(p.page, "chip" + (first + 1))
            fuzzyCompare(c1.x, c0.x + c0.width + 5, 1e-6)
            fuzzyCompare(c0.width - c0.implicitWidth, c3.width - c3.implicitWidth, 1e-6)
        }
        const caption = part(p.page, "typesCaption"), size = part(p.page, "sizeRow")
        compare(caption.y, size.y + size.height + 10)
        compare(part(p.page, "chip0").y, caption.y + caption.height + 10)
        compare(part(p.page, "chip4").y, part(p.page, "chip0").y + 26 + 9)
    }

    // ---- Display and Performance ------------------------------------------------------------

    function test_choice_pages_data() {
        return [
            { tag: "display", section: 2, first: "resolutionIndex", second: "viewModeIndex",
              callback: "displaySettingsChanged", picks: [[0, 2, [2, 0]], [1, 1, [2, 1]]],
              options: [["Full size", "1080p", "720p", "540p"], ["Scale to fit", "Actual size"]], min: [140, 150],
              titles: ["What this reri sends", "What you see"], labels: ["Largest resolution sent", "Fit remote screens"] },
            { tag: "performance", section: 3, first: "perfPresetIndex", second: "fpsCapIndex",
              callback: "performanceSettingsChanged", picks: [[0, 3, [3, 0]], [1, 2, [3, 2]], [1, 2, [3, 2]]],
              options: [["Automatic", "Sharpest", "Balanced", "Fastest"], ["60", "30", "15"]], min: [150, 110],
              titles: ["Quality or speed", "Frame rate"], labels: ["Preset", "Frames per second"] },
        ]
    }
    function test_choice_pages(d) {
        const props = {}
        props[d.first] = 0
        props[d.second] = 0
        const p = open(d.section, 1000, props)
        const boxes = [part(part(p.page, "card0"), "choice"), part(part(p.page, "card1"), "choice")]
        for (let k = 0; k < 2; ++k) {
            compare(boxes[k].options, d.options[k])
            compare(boxes[k].minWidth, d.min[k])
            compare(part(part(p.page, "card" + k), "cardHeader").title, d.titles[k])
            compare(part(part(p.page, "card" + k), "labelText").text, d.labels[k])
        }
        for (const pick of d.picks) {
            const seen = recorder(p.win, ["settingsDirty"], [d.callback])
            choose(boxes[pick[0]], pick[1])
            compare(p.win.settingsDirty, true)
            compare(seen[seen.length - 1], d.callback + " " + JSON.stringify(pick[2]))
            compare(boxes[0].currentIndex, pick[2][0])
            compare(boxes[1].currentIndex, pick[2][1])
        }
        // A discard moves the boxes and reports nothing.
        const sp = spy(p.win, d.callback)
        p.win[d.first] = 1
        p.win[d.second] = 1
        compare([boxes[0].currentIndex, boxes[1].currentIndex], [1, 1])
        compare(sp.count, 0)
        // Layout: 968 wide, cards share the width by their preferred widths, both page-high.
        compare(p.page.width, 968)
        const c0 = part(p.page, "card0"), c1 = part(p.page, "card1")
        fuzzyCompare(c0.width + c1.width + 13, 968, 1e-6)
        fuzzyCompare(c0.width - c1.width, c0.widthCell.pref - c1.widthCell.pref, 1e-6)
        compare([c0.height, c1.height], [p.page.height, p.page.height])
        compare(p.page.height, Math.max(c0.naturalHeight, c1.naturalHeight))
        for (const c of [c0, c1]) {
            const row = part(c, "choiceRow")
            compare([row.x, row.y, row.width], [15, part(c, "cardHeader").height + 17, c.width - 30])
            compare(row.height, Math.max(46, row.textBlockHeight + 18))
            compare(part(c, "choice").y, 9)
        }
    }

    function test_choice_pages_keep_their_least_widths_when_narrow() {
        const p = open(2, 300)
        compare(part(part(p.page, "card0"), "choice").width, 140)
        compare(part(part(p.page, "card1"), "choice").width, 150)
    }

    // ---- Unattended access ----------------------------------------------------------------

    function test_state_header_data() {
        return [
            { tag: "off, no password", enabled: false, has: false, usable: false, title: "Unattended access is off",
              hint: "needs a password", subtitle: "Required before unattended access can be switched on" },
            { tag: "off, password", enabled: false, has: true, usable: true, title: "Unattended access is off",
              hint: "", subtitle: "A password is set — enter a new one to change it" },
            { tag: "on, password", enabled: true, has: true, usable: true, title: "Unattended access is on",
              hint: "", subtitle: "A password is set — enter a new one to change it" },
            // Access on without a password (a settings file edited by hand, a lost password):
            // the switch can still be turned off.
            { tag: "on, no password", enabled: true, has: false, usable: true, title: "Unattended access is on",
              hint: "needs a password", subtitle: "Required before unattended access can be switched on" },
        ]
    }
    function test_state_header(d) {
        const p = open(4, 1000, { unattendedEnabled: d.enabled, unattendedHasPassword: d.has })
        const sw = part(p.page, "accessSwitch")
        compare(sw.enabled, d.usable)
        compare(sw.checked, d.enabled)
        compare(part(p.page, "stateLine").text, d.title)
        compare(part(p.page, "passwordHint").text, d.hint)
        compare(part(p.page, "passwordHeader").subtitle, d.subtitle)
        const header = part(p.page, "stateHeader")
        if (d.enabled) {
            colour(header.color, "#7d2028", 0.18)
            colour(part(p.page, "stateTile").color, "#e0473a", 0.16)
        } else {
            colour(header.color, "#0d1a28", 1)
            colour(part(p.page, "stateTile").color, "#ffffff", 0.04)
        }
        const sp = spy(p.win, "unattendedSettingsChanged")
        mouseClick(sw, 19, 10)
        if (d.usable) {
            compare(sp.count, 1)
            compare(p.win.unattendedEnabled, !d.enabled)
            compare(sp.signalArguments[0][1], !d.enabled)
        } else {
            compare(sp.count, 0)
            compare(p.win.unattendedEnabled, d.enabled)
            compare(p.win.settingsDirty, false)
        }
    }

    function test_restriction_handlers_data() {
        return [
            { tag: "authenticator", act: "authenticatorSwitch", args: [2, true, true, false, "10.0.0.0/8"] },
            { tag: "notify", act: "notifySwitch", args: [2, true, false, true, "10.0.0.0/8"] },
            { tag: "idle never", act: "idle", index: 4, args: [4, true, false, false, "10.0.0.0/8"] },
            { tag: "idle same", act: "idle", index: 2, args: [2, true, false, false, "10.0.0.0/8"] },
            { tag: "enter", act: "enter", args: [2, true, false, false, "10.0.0.0/8"] },
        ]
    }
    function test_restriction_handlers(d) {
        const p = open(4, 1000, { unattendedIdleLockIndex: 2, unattendedEnabled: true, unattendedHasPassword: true,
                                  unattendedRequire2fa: false, unattendedNotify: false,
                                  unattendedIpWhitelist: "10.0.0.0/8" })
        const sp = spy(p.win, "unattendedSettingsChanged")
        let dirtyAtCall = null
        p.win.unattendedSettingsChanged.connect(() => { dirtyAtCall = p.win.settingsDirty })
        if (d.act === "idle") choose(part(p.page, "idleChoice"), d.index)
        else if (d.act === "enter") {
            const field = part(p.page, "addressField")
            mouseClick(field, 20, 15)
            keyClick(Qt.Key_Return)
        } else mouseClick(part(p.page, d.act), 19, 10)
        compare(sp.count, 1)
        compare(JSON.stringify(Array.from(sp.signalArguments[0])), JSON.stringify(d.args))
        compare(dirtyAtCall, true)
    }

    // Typing alone reports nothing; Enter reports; leaving the field or the page with a text
    // not yet reported reports it, so the host runs with the list that is shown.
    function test_address_list_reaches_the_host_whenever_it_is_left() {
        const p = open(4, 1000, { unattendedIpWhitelist: "" })
        const sp = spy(p.win, "unattendedSettingsChanged")
        const field = part(p.page, "addressField")
        mouseClick(field, 20, 15)
        keyClick(Qt.Key_1)
        keyClick(Qt.Key_0)
        compare(p.win.unattendedIpWhitelist, "10")
        compare(sp.count, 0)
        compare(p.win.settingsDirty, false)
        // The keyboard goes elsewhere: the typed list is reported once.
        part(p.page, "newField").input.forceActiveFocus()
        compare(sp.count, 1)
        compare(sp.signalArguments[0][4], "10")
        compare(p.win.settingsDirty, true)
        // Leaving again without a change reports nothing more.
        mouseClick(field, 20, 15)
        part(p.page, "newField").input.forceActiveFocus()
        compare(sp.count, 1)
        // A window write (a discard) shows in the field and is not reported back.
        p.win.unattendedIpWhitelist = "192.168.1.7"
        compare(field.text, "192.168.1.7")
        compare(sp.count, 1)
        // Typed, then another section chosen: the page goes and reports the list on its way.
        mouseClick(field, 20, 15)
        keyClick(Qt.Key_End)
        keyClick(Qt.Key_Comma)
        compare(p.win.unattendedIpWhitelist, "192.168.1.7,")
        p.win.settingsSection = 0
        verify(sp.count >= 2)
        for (let i = 1; i < sp.count; ++i) compare(sp.signalArguments[i][4], "192.168.1.7,")
        // Coming back shows the list.
        p.win.settingsSection = 4
        const page = part(p.view, "unattendedSlot").item
        compare(part(page, "addressField").text, "192.168.1.7,")
    }

    function test_the_shells_address_error_shows_under_the_field() {
        const p = open(4, 1000)
        compare(findChild(p.page, "whitelistErrorLine"), null)
        const before = p.page.implicitHeight
        p.win.unattendedIpWhitelistError = "No address or network here is valid, so no desk can connect this way."
        const line = part(p.page, "whitelistErrorLine")
        compare(line.text, "No address or network here is valid, so no desk can connect this way.")
        colour(line.color, "#f0807a", 1)
        const field = part(p.page, "addressField")
        compare(part(p.page, "whitelistErrorSlot").y, field.y + 30 + 2)
        verify(p.page.implicitHeight >= before)
        p.win.unattendedIpWhitelistError = ""
        absent(p.page, "whitelistErrorLine")
    }

    function test_set_password_data() {
        return [
            { tag: "both empty", pw: "", confirm: "", error: "enter a password", sent: false },
            { tag: "new empty", pw: "", confirm: "something", error: "enter a password", sent: false },
            { tag: "confirm empty", pw: "something", confirm: "", error: "the two passwords do not match", sent: false },
            { tag: "case", pw: "Correct horse 1", confirm: "correct horse 1", error: "the two passwords do not match", sent: false },
            { tag: "trailing space", pw: "correct horse 1", confirm: "correct horse 1 ", error: "the two passwords do not match", sent: false },
            { tag: "equal", pw: "correct horse 1", confirm: "correct horse 1", error: "", sent: true },
            { tag: "equal short", pw: "short", confirm: "short", error: "", sent: true },
        ]
    }
    function test_set_password(d) {
        const p = open(4, 1000, { unattendedPasswordError: "old error", unattendedHasPassword: false })
        const sp = spy(p.win, "setUnattendedPassword")
        const nf = part(p.page, "newField"), cf = part(p.page, "confirmField")
        nf.text = d.pw
        cf.text = d.confirm
        compare(nf.passwordMode, true)
        compare(cf.passwordMode, true)
        mouseClick(part(p.page, "setPasswordButton"), 20, 15)
        compare(p.win.unattendedPasswordError, d.error)
        compare(sp.count, d.sent ? 1 : 0)
        compare(p.win.settingsDirty, false)
        if (d.sent) {
            compare(JSON.stringify(Array.from(sp.signalArguments[0])), JSON.stringify([d.pw, d.confirm]))
            // The fields are emptied; nothing shows a password as set until the shell says so.
            compare([nf.text, cf.text], ["", ""])
            compare(p.win.unattendedHasPassword, false)
            absent(p.page, "passwordErrorLine")
        } else {
            compare([nf.text, cf.text], [d.pw, d.confirm])
            compare(part(p.page, "passwordErrorLine").text, d.error)
        }
    }

    function test_password_fields_go_with_the_page() {
        const p = open(4, 1000)
        part(p.page, "newField").text = "typed"
        p.win.settingsSection = 0
        p.win.settingsSection = 4
        const page = part(p.view, "unattendedSlot").item
        compare(part(page, "newField").text, "")
        compare(part(page, "confirmField").text, "")
    }

    // Content column 1000, a password set: the page is 968 wide; the header 968 x 78 with its
    // tile at 16, 16, the text column 834 wide at 68 and the switch column 38 wide at 914; the
    // cards row at 91; the switch rows' text columns are the card's width less 132, at 45.
    function test_unattended_layout() {
        const p = open(4, 1000, { unattendedHasPassword: true })
        compare(p.page.width, 968)
        const header = part(p.page, "stateHeader")
        compare([header.x, header.y, header.width, header.height], [0, 0, 968, 78])
        const tile = part(p.page, "stateTile")
        compare([tile.x, tile.y, tile.width, tile.height], [16, 16, 40, 40])
        const col = part(p.page, "stateColumn")
        compare([col.x, col.y, col.width, col.height], [68, 16, 834, 46])
        const sc = part(p.page, "switchColumn")
        compare([sc.x, sc.width], [914, 38])
        const a = part(p.page, "passwordCard"), b = part(p.page, "restrictionsCard")
        compare([a.y, b.y], [91, 91])
        compare(a.height, b.height)
        fuzzyCompare(a.width + b.width + 13, 968, 1e-6)
        for (const name of ["authenticatorRow", "notifyRow"]) {
            const tc2 = part(part(p.page, name), "textColumn")
            compare([tc2.x, tc2.width], [45, b.width - 30 - 102])
        }
        verify(part(p.page, "idleChoice").width >= 130)
        compare(p.page.height, 78 + 13 + a.height)
        // The error line goes between the confirm group and the button, 8 either side.
        const button = part(p.page, "setPasswordButton")
        const buttonY = button.y
        p.win.unattendedPasswordError = "enter a password"
        const slot = part(p.page, "passwordErrorSlot")
        const confirm = part(p.page, "confirmGroup")
        compare(slot.y, confirm.y + confirm.height + 8)
        compare(button.y, slot.y + slot.height + 8)
        p.win.unattendedPasswordError = ""
        absent(p.page, "passwordErrorLine")
        compare(button.y, buttonY)
        // Without a password the hint widens the switch column.
        p.win.unattendedHasPassword = false
        compare(part(p.page, "switchColumn").width, Math.max(38, Math.ceil(part(p.page, "passwordHint").implicitWidth)))
    }
}
