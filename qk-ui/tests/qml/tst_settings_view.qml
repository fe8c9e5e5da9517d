import QtQuick
import QtQuick.Window
import QtTest
import Quelmark.Ui
import "helpers.js" as H

// The settings view against a main window object (not shown): its links to the window, the
// callbacks it passes on, the section tabs, the save bar, the page area and the General page.
TestCase {
    id: tc
    width: 1200
    height: 800
    visible: true
    name: "SettingsView"
    when: windowShown

    Component { id: winComp; MainWindow {} }
    Component { id: viewComp; SettingsView {} }
    Component { id: spyComp; SignalSpy {} }
    // A page that reports the given limits and nothing else.
    Component {
        id: stubPage
        Item {
            property var view
            objectName: "stubPage"
            property real minimumHeight: 300
            property real maximumHeight: Infinity
            property real verticalStretch: 1
            implicitHeight: minimumHeight
        }
    }

    function spy(target, signalName) { return createTemporaryObject(spyComp, tc, { target: target, signalName: signalName }) }
    function colour(c, hex, a, what) { compare(H.diff(c, hex, a), "", what || "") }
    function part(root, name) {
        const item = findChild(root, name)
        verify(item !== null, "no item " + name)
        return item
    }
    function absent(root, name) { tryVerify(() => findChild(root, name) === null, 1000, name + " should not exist") }
    function make(W, H, props) {
        const win = createTemporaryObject(winComp, tc, Object.assign({ currentPage: 1 }, props || {}))
        const view = createTemporaryObject(viewComp, tc, { win: win, width: W || 986, height: H || 656 })
        return { win: win, view: view }
    }
    // Puts a stub page with the given minimum height (and maximum) in the General slot.
    function withStub(s, min, max) {
        const slot = part(s.view, "generalSlot")
        slot.sourceComponent = stubPage
        slot.item.minimumHeight = min
        if (max !== undefined) slot.item.maximumHeight = max
        return slot.item
    }
    // The popup rows of an open drop-down.
    function choose(box, index) {
        mouseClick(box, 20, 14)
        verify(box.popup !== null)
        const rows = Array.from(box.popup.list.children).filter(c => c.optionIndex !== undefined)
        mouseClick(rows[index], 10, 13)
        tryCompare(box, "popup", null)
    }

    // ---- links and forwarding ------------------------------------------------------------

    function test_links_data() {
        return [
            { tag: "settingsSection", a: 3, b: 1 },
            { tag: "settingsDirty", a: true, b: false },
            { tag: "closeToTray", a: false, b: true },
            { tag: "startMinimized", a: true, b: false },
            { tag: "clipboardEnabled", a: false, b: true },
            { tag: "clipboardDirection", a: 2, b: 1 },
            { tag: "fileTransferEnabled", a: false, b: true },
            { tag: "fileMaxSizeIndex", a: 3, b: 0 },
            { tag: "fileAllowPdf", a: false, b: true },
            { tag: "fileAllowDocx", a: false, b: true },
            { tag: "fileAllowXlsx", a: false, b: true },
            { tag: "fileAllowPng", a: false, b: true },
            { tag: "fileAllowJpg", a: false, b: true },
            { tag: "fileAllowZip", a: true, b: false },
            { tag: "fileAllowExe", a: true, b: false },
            { tag: "fileAllowAll", a: true, b: false },
            { tag: "resolutionIndex", a: 2, b: 3 },
            { tag: "viewModeIndex", a: 1, b: 0 },
            { tag: "perfPresetIndex", a: 3, b: 1 },
            { tag: "fpsCapIndex", a: 2, b: 1 },
            { tag: "unattendedEnabled", a: true, b: false },
            { tag: "unattendedHasPassword", a: true, b: false },
            { tag: "unattendedRequire2fa", a: true, b: false },
            { tag: "unattendedNotify", a: false, b: true },
            { tag: "unattendedIdleLockIndex", a: 1, b: 2 },
            { tag: "unattendedIpWhitelist", a: "10.0.0.0/8", b: "192.168.1.7" },
            { tag: "unattendedPasswordError", a: "enter a password", b: "" },
        ]
    }
    // The view starts from the window's value, then a write on either side shows on both.
    function test_links(d) {
        const props = {}
        props[d.tag] = d.a
        const s = make(986, 656, props)
        compare(s.view[d.tag], d.a, "starts from the window's value")
        compare(s.win[d.tag], d.a, "the view pushes no default")
        s.view[d.tag] = d.b
        compare(s.win[d.tag], d.b)
        s.win[d.tag] = d.a
        compare(s.view[d.tag], d.a)
        s.view[d.tag] = d.b
        compare(s.win[d.tag], d.b, "a write after a window write still goes out")
    }

    function test_link_count_and_the_read_only_name() {
        const s = make(986, 656, { reriName: "DESK-1" })
        compare(s.view.linkedNames.length, 27)
        compare(part(s.view, "reriNameText").text, "DESK-1")
        s.win.reriName = "DESK-2"
        compare(part(s.view, "reriNameText").text, "DESK-2")
        compare(part(s.view, "reriNameText").Accessible.name, "DESK-2")
    }

    // Each linked value has the window property it links to, and a window write of each shows
    // in the view (a name that misses the window would be left unlinked without a word).
    function test_every_linked_name_is_a_window_property() {
        const s = make()
        for (const name of s.view.linkedNames) {
            verify(name in s.win, name)
            const flipped = typeof s.win[name] === "boolean" ? !s.win[name]
                : typeof s.win[name] === "number" ? s.win[name] + 1 : s.win[name] + "x"
            s.win[name] = flipped
            compare(s.view[name], flipped, name)
        }
    }

    function test_forwarding_data() {
        const types = [true, false, true, false, false, true, false, true]
        return [
            { tag: "clipboardSettingsChanged", args: [true, 2] },
            { tag: "fileSettingsChanged", args: [false, 3, types] },
            { tag: "generalSettingsChanged", args: [false, true] },
            { tag: "displaySettingsChanged", args: [2, 1] },
            { tag: "performanceSettingsChanged", args: [3, 1] },
            { tag: "setUnattendedPassword", args: ["correct horse battery", "correct horse battery"] },
            { tag: "unattendedSettingsChanged", args: [2, true, false, true, "10.1.2.3"] },
            { tag: "saveSettings", args: [] },
            { tag: "discardSettings", args: [] },
        ]
    }
    // Each callback reaches the window's callback of the same name once, with the same
    // arguments in the same order, before the call returns; the view changes nothing.
    function test_forwarding(d) {
        const s = make()
        const sp = spy(s.win, d.tag)
        const dirty = spy(s.win, "settingsDirtyChanged")
        s.view[d.tag].apply(s.view, d.args)
        compare(sp.count, 1)
        compare(sp.signalArguments[0].length, d.args.length)
        for (let i = 0; i < d.args.length; ++i)
            compare(JSON.stringify(sp.signalArguments[0][i]), JSON.stringify(d.args[i]), "argument " + i)
        compare(dirty.count, 0)
    }

    function test_back_arrow_leaves_and_keeps_section_and_dirty_state() {
        const s = make(986, 656, { settingsSection: 3, settingsDirty: true })
        const arrow = part(s.view, "backArrow")
        compare(arrow.text, "\uea19")
        compare(arrow.fontSize, 12)
        colour(arrow.color, "#ffffff", 0.55)
        const area = part(s.view, "backArea")
        compare(area.cursorShape, Qt.PointingHandCursor)
        mouseMove(area, 13, 13)
        tryVerify(() => area.containsMouse)
        colour(arrow.color, "#ffffff", 0.92)
        fuzzyCompare(arrow.x, (26 - arrow.width) / 2, 1e-6)
        fuzzyCompare(arrow.y, (26 - arrow.height) / 2, 1e-6)
        mouseClick(area, 13, 13)
        compare(s.win.currentPage, 0)
        compare(s.win.settingsSection, 3)
        compare(s.win.settingsDirty, true)
    }

    // ---- section tabs and the page slots ---------------------------------------------------

    function test_section_tabs_data() {
        return [
            { tag: "general", section: 0, page: "generalSlot" },
            { tag: "clipboard", section: 1, page: "clipboardSlot" },
            { tag: "display", section: 2, page: "displaySlot" },
            { tag: "performance", section: 3, page: "performanceSlot" },
            { tag: "unattended", section: 4, page: "unattendedSlot" },
            { tag: "outside", section: 7, page: "" },
        ]
    }
    function test_section_tabs(d) {
        const s = make(986, 656, { settingsSection: d.section })
        const labels = ["General", "Clipboard & files", "Display", "Performance", "Unattended access"]
        const icons = ["\ueb20", "\uea6f", "\uea89", "\uea59", "\ued58"]
        const slots = ["generalSlot", "clipboardSlot", "displaySlot", "performanceSlot", "unattendedSlot"]
        for (let k = 0; k < 5; ++k) {
            const tab = part(s.view, "sectionTab" + k)
            compare(tab.label, labels[k])
            compare(tab.icon, icons[k])
            compare(tab.active, k === d.section, "tab " + k)
            compare(part(s.view, slots[k]).active, slots[k] === d.page, "slot " + k)
        }
    }

    function test_a_tab_click_sets_the_section_and_a_same_value_write_keeps_the_page() {
        const s = make(986, 656, { settingsSection: 3 })
        mouseClick(part(s.view, "sectionTab0"), 40, 17)
        compare(s.win.settingsSection, 0)
        compare(part(s.view, "sectionTab0").active, true)
        compare(part(s.view, "sectionTab3").active, false)
        const page = part(s.view, "generalSlot").item
        verify(page !== null)
        page.objectName = "marked"
        mouseClick(part(s.view, "sectionTab0"), 40, 17)
        s.win.settingsSection = 0
        compare(part(s.view, "generalSlot").item, page, "the same page")
        // Leaving and coming back builds a new one.
        mouseClick(part(s.view, "sectionTab2"), 40, 17)
        compare(part(s.view, "generalSlot").item, null)
        mouseClick(part(s.view, "sectionTab0"), 40, 17)
        verify(part(s.view, "generalSlot").item !== page)
        compare(part(s.view, "generalSlot").item.objectName, "generalSettingsPage")
    }

    // ---- save bar ----------------------------------------------------------------------------

    function test_save_state_line_data() {
        return [
            { tag: "saved", dirty: false, error: "", text: "Everything here is saved.", alpha: 0.22 },
            { tag: "unsaved", dirty: true, error: "",
              text: "Changes are already in effect for this session, but not saved for the next one.", alpha: 0.92 },
            { tag: "save failed", dirty: true, error: "The settings could not be saved: disk full", text:
              "The settings could not be saved: disk full", hex: "#f0807a" },
            // An old failure does not show once the settings are saved.
            { tag: "failure then saved", dirty: false, error: "x", text: "Everything here is saved.", alpha: 0.22 },
        ]
    }
    function test_save_state_line(d) {
        const s = make(986, 656, { settingsDirty: d.dirty, settingsSaveError: d.error })
        const line = part(s.view, "stateLine")
        compare(line.text, d.text)
        if (d.hex) colour(line.color, d.hex, 1)
        else colour(line.color, "#ffffff", d.alpha)
        compare(line.font.family, "Inter")
        compare(line.height, 52)
        compare(line.elide, Text.ElideRight)
    }

    function test_bar_pieces_come_and_go_together_at_their_places() {
        const s = make(800, 600)
        const C = 606
        const line = part(s.view, "stateLine")
        compare(line.x, 16)
        compare(line.width, C - 32)
        absent(s.view, "unsavedChangesDot")
        absent(s.view, "discardButton")
        absent(s.view, "saveButton")
        compare(part(s.view, "saveBar").y, 548)
        s.win.settingsDirty = true
        const dot = part(s.view, "unsavedChangesDot"), discard = part(s.view, "discardButton"),
              save = part(s.view, "saveButton")
        const dotSlot = part(s.view, "dotSlot"), discardSlot = part(s.view, "discardSlot"),
              saveSlot = part(s.view, "saveSlot")
        compare([dotSlot.x, dotSlot.y, dot.width, dot.height, dot.radius], [16, 22.5, 7, 7, 3.5])
        colour(dot.color, "#d8a03a", 1)
        const wd = discard.implicitWidth, ws = save.implicitWidth
        const L = C - 69 - wd - ws
        compare(line.x, 33)
        fuzzyCompare(line.width, L, 1e-6)
        fuzzyCompare(discardSlot.x, 43 + L, 1e-6)
        fuzzyCompare(saveSlot.x, 53 + L + wd, 1e-6)
        fuzzyCompare(saveSlot.x + save.width, C - 16, 1e-6)
        fuzzyCompare(discardSlot.x + discard.width, saveSlot.x - 10, 1e-6)
        compare([discardSlot.y, discard.height, saveSlot.y, save.height], [0, 30, 0, 30])
        compare(discard.label, "DISCARD")
        compare(save.label, "SAVE CHANGES")
        compare(save.icon, "\ueb62")
        compare(part(save, "area").cursorShape, Qt.PointingHandCursor)
        compare(part(discard, "area").cursorShape, Qt.ArrowCursor)
        // Further changes leave the pieces as they are.
        s.view.settingsDirty = true
        compare(part(s.view, "saveButton"), save)
        s.win.settingsDirty = false
        absent(s.view, "unsavedChangesDot")
        absent(s.view, "discardButton")
        absent(s.view, "saveButton")
        compare(line.x, 16)
        compare(line.width, C - 32)
    }

    function test_a_narrow_bar_keeps_the_buttons_and_the_line_at_its_minimum() {
        const s = make(300, 600, { settingsDirty: true })
        const line = part(s.view, "stateLine")
        const save = part(s.view, "saveButton")
        verify(line.width > 0)
        verify(line.width <= 16)   // one ellipsis
        compare(save.width, save.implicitWidth)
        verify(part(s.view, "saveSlot").x + save.width > 106 - 16)   // runs past the bar's end
    }

    function test_save_and_discard_with_a_shell_that_does_or_does_not_manage() {
        const s = make(986, 656, { settingsSection: 0, closeToTray: true })
        let saveWorks = false
        s.win.saveSettings.connect(() => {
            if (saveWorks) { s.win.settingsSaveError = ""; s.win.settingsDirty = false }
            else s.win.settingsSaveError = "The settings could not be saved: read-only file system"
        })
        s.win.discardSettings.connect(() => {
            s.win.closeToTray = true
            s.win.settingsSaveError = ""
            s.win.settingsDirty = false
        })
        const page = part(s.view, "generalSlot").item
        choose(part(page, "closeChoice"), 1)
        compare(s.win.closeToTray, false)
        compare(s.win.settingsDirty, true)
        // A save that fails keeps the bar and says why.
        mouseClick(part(s.view, "saveButton"), 10, 10)
        compare(s.win.settingsDirty, true)
        verify(findChild(s.view, "saveButton") !== null)
        compare(part(s.view, "stateLine").text, "The settings could not be saved: read-only file system")
        // Discard puts the stored value back into the page's controls.
        mouseClick(part(s.view, "discardButton"), 10, 10)
        absent(s.view, "saveButton")
        compare(part(page, "closeChoice").currentIndex, 0)
        compare(part(page, "noteTitle").text, "This reri stays reachable")
        compare(part(s.view, "stateLine").text, "Everything here is saved.")
        // A save that works clears the bar.
        choose(part(page, "closeChoice"), 1)
        saveWorks = true
        mouseClick(part(s.view, "saveButton"), 10, 10)
        compare(s.win.settingsDirty, false)
        absent(s.view, "saveButton")
        compare(part(s.view, "stateLine").text, "Everything here is saved.")
    }

    // ---- geometry ---------------------------------------------------------------------------

    function test_section_column_geometry_data() {
        return [
            { tag: "800x600", W: 800, H: 600 },
            { tag: "tall", W: 986, H: 900 },
            { tag: "short", W: 986, H: 200 },
        ]
    }
    function test_section_column_geometry(d) {
        const s = make(d.W, d.H, { reriName: "A-VERY-LONG-RERI-NAME-THAT-DOES-NOT-FIT-INTO-THE-FOOTER-AT-ALL" })
        const v = s.view
        const R = v.headerHeight, F = v.footerHeight
        compare(R, Math.max(26, part(v, "titleText").implicitHeight) + 8)
        compare(R, 34)
        const header = part(v, "headerRow")
        compare([header.x, header.y, header.width, header.height], [10, 12, 174, R])
        const title = part(v, "titleText")
        compare([title.x, title.width, title.height], [34, 140, R - 8])
        for (let k = 0; k < 5; ++k) {
            const tab = part(v, "sectionTab" + k)
            compare([tab.x, tab.y, tab.width, tab.height], [10, R + 15 + 37 * k, 174, 34])
        }
        const S = Math.max(0, d.H - R - F - 219)
        compare(part(v, "footerRule").y, R + 203 + S)
        compare(part(v, "footer").y, R + 207 + S)
        if (S > 0) compare(part(v, "footer").y + F, d.H - 12)
        const name = part(v, "reriNameText")
        compare([name.x, name.y, name.width], [2, 9, 172])
        compare(name.truncated, true)
        compare(F, name.implicitHeight + part(v, "versionText").implicitHeight + 11)
        compare(part(v, "versionText").text, "Quelmark v1.0")
        compare(part(v, "versionText").y, 11 + name.implicitHeight)
        const divider = part(v, "columnDivider")
        compare([divider.x, divider.y, divider.width, divider.height], [193, 0, 1, d.H])
    }

    function test_page_area_data() {
        return [
            // The worked examples: a page of minimum 300 or 700 in an 800 x 600 view.
            { tag: "800x600 min 300", W: 800, H: 600, section: 0, min: 300,
              page: [16, 16, 574, 516], contentHeight: 548, range: 0 },
            { tag: "800x600 min 700", W: 800, H: 600, section: 0, min: 700,
              page: [16, 16, 574, 700], contentHeight: 732, range: 184 },
            // A page whose maximum is below the room keeps it, at the top.
            { tag: "max 200", W: 800, H: 600, section: 0, min: 100, max: 200,
              page: [16, 16, 574, 200], contentHeight: 548, range: 0 },
            { tag: "W 194", W: 194, H: 600, section: 0, min: 300, page: [16, 16, -32, 516], contentHeight: 548, range: 0 },
            { tag: "W 150", W: 150, H: 600, section: 0, min: 300, page: [16, 16, -32, 516], contentHeight: 548, range: 0 },
            { tag: "section 9", W: 800, H: 600, section: 9, contentHeight: 548, range: 0 },
        ]
    }
    function test_page_area(d) {
        const s = make(d.W, d.H, { settingsSection: d.section })
        const v = s.view
        if (d.page) {
            const stub = withStub(s, d.min, d.max)
            const slot = part(v, "generalSlot")
            compare([slot.x, slot.y, slot.width, slot.height], d.page)
            compare([stub.width, stub.height], [d.page[2], d.page[3]])
        }
        const C = Math.max(0, d.W - 194)
        const side = part(v, "contentSide")
        compare([side.x, side.width], [194, C])
        const area = part(v, "pageArea")
        compare([area.x, area.y, area.width, area.height], [0, 0, C, d.H - 52])
        compare(area.contentWidth, C)
        compare(area.contentHeight, d.contentHeight)
        compare(Math.max(0, area.contentHeight - area.height), d.range)
        const bar = part(v, "saveBar")
        compare([bar.x, bar.y, bar.width, bar.height], [0, d.H - 52, C, 52])
        compare(part(v, "saveBarRule").width, C)
    }

    // (How far the offset is cut back when the new page is shorter is the toolkit's.)
    function test_the_page_area_keeps_its_scroll_offset_across_sections() {
        const s = make(800, 200, { settingsSection: 0 })
        withStub(s, 700)
        const area = part(s.view, "pageArea")
        area.contentY = 100
        s.win.settingsSection = 1
        compare(area.contentY, 100)
    }

    // ---- the General page -------------------------------------------------------------------

    function general(C, props) {
        const s = make(C + 194, 656, Object.assign({ settingsSection: 0 }, props || {}))
        const page = part(s.view, "generalSlot").item
        verify(page !== null)
        return { win: s.win, view: s.view, page: page }
    }

    function test_general_handlers_data() {
        return [
            { tag: "quit", act: "choose", index: 1, start: { closeToTray: true, startMinimized: true },
              args: [false, true], after: { closeToTray: false, startMinimized: true } },
            { tag: "keep", act: "choose", index: 0, start: { closeToTray: false, startMinimized: false },
              args: [true, false], after: { closeToTray: true, startMinimized: false } },
            // Choosing the shown option still marks the settings and reports them.
            { tag: "same option", act: "choose", index: 0, start: { closeToTray: true, startMinimized: false },
              args: [true, false], after: { closeToTray: true, startMinimized: false } },
            { tag: "switch on", act: "flip", start: { closeToTray: true, startMinimized: false },
              args: [true, true], after: { closeToTray: true, startMinimized: true } },
            { tag: "switch off", act: "flip", start: { closeToTray: false, startMinimized: true },
              args: [false, false], after: { closeToTray: false, startMinimized: false } },
        ]
    }
    // Order: the setting, then settingsDirty, then the callback with the whole group.
    function test_general_handlers(d) {
        const g = general(700, d.start)
        const seen = []
        g.win.closeToTrayChanged.connect(() => seen.push("closeToTray"))
        g.win.startMinimizedChanged.connect(() => seen.push("startMinimized"))
        g.win.settingsDirtyChanged.connect(() => seen.push("dirty"))
        g.win.generalSettingsChanged.connect((a, b) => seen.push("callback " + a + " " + b))
        if (d.act === "choose") choose(part(g.page, "closeChoice"), d.index)
        else mouseClick(part(g.page, "traySwitch"), 19, 10)
        const want = []
        if (d.after.closeToTray !== d.start.closeToTray) want.push("closeToTray")
        if (d.after.startMinimized !== d.start.startMinimized) want.push("startMinimized")
        want.push("dirty", "callback " + d.args[0] + " " + d.args[1])
        compare(seen, want)
        compare(g.win.closeToTray, d.after.closeToTray)
        compare(g.win.startMinimized, d.after.startMinimized)
        compare(g.win.settingsDirty, true)
    }

    function test_general_page_never_reports_when_merely_built_or_shown() {
        const win = createTemporaryObject(winComp, tc, { currentPage: 1, settingsSection: 0 })
        const sp = spy(win, "generalSettingsChanged")
        createTemporaryObject(viewComp, tc, { win: win, width: 900, height: 600 })
        waitForRendering(tc)
        compare(sp.count, 0)
        compare(win.settingsDirty, false)
    }

    // After the user has picked, a change from outside (a discard, the shell) still shows.
    function test_general_controls_keep_following_the_window() {
        const g = general(700, { closeToTray: true, startMinimized: false })
        const box = part(g.page, "closeChoice"), sw = part(g.page, "traySwitch")
        choose(box, 1)
        compare(box.currentIndex, 1)
        colour(part(g.page, "reachabilityNote").color, "#d8a03a", 0.13)
        g.win.closeToTray = true
        compare(box.currentIndex, 0)
        colour(part(g.page, "reachabilityNote").color, "#2aa8d4", 0.13)
        mouseClick(sw, 19, 10)
        compare(sw.checked, true)
        g.win.startMinimized = false
        compare(sw.checked, false)
        compare(box.options, ["Keep running in the tray", "Quit Quelmark"])
        compare(box.minWidth, 200)
    }

    function test_reachability_note_data() {
        return [
            { tag: "tray", close: true, tray: true, fill: ["#2aa8d4", 0.13], border: ["#2aa8d4", 0.3],
              icon: "\uea67", iconColour: "#2aa8d4", title: "This reri stays reachable", titleColour: ["#2aa8d4", 1],
              text: "Closing the window leaves Quelmark in the notification area. Quit it from there when you want it off.",
              textColour: ["#ffffff", 0.55] },
            { tag: "quit", close: false, tray: true, fill: ["#d8a03a", 0.13], border: ["#d8a03a", 0.38],
              icon: "\uea06", iconColour: "#e8c079",
              title: "This reri stops being reachable when you close the window", titleColour: ["#e8c079", 1],
              text: "Nobody will be able to connect until Quelmark is started again. Choose \"Keep running in the tray\" if someone may need to reach this machine.",
              textColour: ["#e8c079", 1] },
            // Without a notification area closing always quits: the page does not promise otherwise.
            { tag: "no tray", close: true, tray: false, fill: ["#d8a03a", 0.13], border: ["#d8a03a", 0.38],
              icon: "\uea06", iconColour: "#e8c079",
              title: "This reri stops being reachable when you close the window", titleColour: ["#e8c079", 1],
              text: "This desktop has no notification area, so closing the window quits Quelmark and nobody can connect until it is started again.",
              textColour: ["#e8c079", 1] },
        ]
    }
    function test_reachability_note(d) {
        const g = general(700, { closeToTray: d.close, trayAvailable: d.tray })
        const note = part(g.page, "reachabilityNote")
        colour(note.color, d.fill[0], d.fill[1])
        colour(note.border.color, d.border[0], d.border[1])
        compare(note.radius, 11)
        compare(part(g.page, "noteIcon").text, d.icon)
        colour(part(g.page, "noteIcon").color, d.iconColour, 1)
        compare(part(g.page, "noteTitle").text, d.title)
        colour(part(g.page, "noteTitle").color, d.titleColour[0], d.titleColour[1])
        compare(part(g.page, "noteText").text, d.text)
        colour(part(g.page, "noteText").color, d.textColour[0], d.textColour[1])
        const sw = part(g.page, "traySwitch")
        compare(sw.enabled, d.tray)
        compare(part(part(g.page, "trayRow"), "captionText").text,
                d.tray ? "Launch without opening the window"
                       : "There is no notification area on this desktop, so the window always opens")
    }

    function test_general_card_texts_and_looks() {
        const g = general(700)
        const header = part(g.page, "cardHeader")
        compare([header.icon, header.title, header.tone], ["\uea89", "Window and tray", "cyn"])
        compare(header.subtitle, "Quelmark has to be running for anyone to connect to this reri")
        const card = part(g.page, "card")
        colour(card.color, "#0d1a28", 1)
        colour(card.border.color, "#ffffff", 0.09)
        compare(card.radius, 12)
        const shadow = part(g.page, "cardShadow")
        compare([shadow.blur, shadow.radius, shadow.width, shadow.height], [0, 12, card.width, card.height])
        colour(shadow.color, "#000000", 0.5)
        const rows = [
            { name: "closeRow", glyph: "\ueb55", label: "When I close the window",
              caption: "Keep this reri reachable, or shut Quelmark down completely", fill: ["#2aa8d4", 0.13],
              border: ["#2aa8d4", 0.3], glyphColour: ["#2aa8d4", 1] },
            { name: "trayRow", glyph: "\uea5f", label: "Start in the tray", caption: "Launch without opening the window",
              fill: ["#ffffff", 0.05], border: ["#ffffff", 0.09], glyphColour: ["#ffffff", 0.55] },
        ]
        for (const r of rows) {
            const row = part(g.page, r.name)
            compare(part(row, "rowIcon").text, r.glyph)
            const label = part(row, "labelText"), caption = part(row, "captionText")
            compare(label.text, r.label)
            compare(label.font.weight, Font.Medium)
            colour(label.color, "#ffffff", 0.92)
            compare(caption.text, r.caption)
            colour(caption.color, "#ffffff", 0.55)
            const tile = part(row, "tile")
            colour(tile.color, r.fill[0], r.fill[1])
            colour(tile.border.color, r.border[0], r.border[1])
            colour(part(row, "rowIcon").color, r.glyphColour[0], r.glyphColour[1])
            compare(part(row, "rowArea").enabled, false)
        }
    }

    // C = 700: Wp 668, Wr 638; row 2's text column at 45, 536 wide, the switch at 591; the
    // note's text column at 40, 617 wide.
    function test_general_layout_at_700() {
        const g = general(700)
        const p = g.page
        compare([part(g.view, "generalSlot").x, p.width], [16, 668])
        const header = part(p, "cardHeader"), row1 = part(p, "closeRow"), row2 = part(p, "trayRow")
        const Hh = header.height, h1 = row1.height, h2 = row2.height
        compare([header.x, header.y, header.width], [15, 15, 638])
        compare([row1.x, row1.y, row1.width], [15, Hh + 17, 638])
        compare([row2.x, row2.y, row2.width], [15, Hh + h1 + 19, 638])
        const Hc = Hh + h1 + h2 + 34
        compare(part(p, "card").height, Hc)
        const col2 = part(row2, "textColumn")
        compare([col2.x, col2.y, col2.width, col2.height], [45, 9, 536, h2 - 18])
        const sw = part(p, "traySwitch")
        compare([sw.x, sw.y, sw.width, sw.height], [591, 9, 38, 20])
        // Row 1: the spare width is split equally between the text column and the drop-down.
        const col1 = part(row1, "textColumn"), box = part(p, "closeChoice")
        const pc = row1.textPreferredWidth, pd = Math.max(200, box.implicitWidth)
        const wc = pc + (638 - 64 - pc - pd) / 2
        fuzzyCompare(col1.width, wc, 1e-6)
        fuzzyCompare(box.x, 55 + wc, 1e-6)
        fuzzyCompare(box.width, 638 - 64 - wc, 1e-6)
        compare([box.y, box.height], [9, 28])
        for (const row of [row1, row2]) {
            const T = row.textBlockHeight
            compare(row.height, Math.max(46, T + 18))
            const label = part(row, "labelText"), caption = part(row, "captionText")
            fuzzyCompare(label.y, (row.height - 18 - T) / 2, 1e-6)
            fuzzyCompare(caption.y, label.y + label.height + 1, 1e-6)
            compare([part(row, "tile").x, part(row, "tile").y], [9, 9])
        }
        const note = part(p, "reachabilityNote"), title = part(p, "noteTitle"), text = part(p, "noteText")
        const icon = part(p, "noteIcon"), ncol = part(p, "noteColumn")
        const Tn = title.height + 2 + text.height
        const Hn = Math.max(icon.implicitHeight, Tn) + 44
        compare([note.x, note.y, note.width, note.height], [0, Hc + 13, 668, Hn])
        compare([ncol.x, ncol.y, ncol.width, ncol.height], [40, 11, 617, Hn - 22])
        compare([icon.x, icon.y, icon.width, icon.height], [11, 11, 18, Hn - 22])
        fuzzyCompare(title.y, (Hn - 22 - Tn) / 2, 1e-6)
        fuzzyCompare(text.y, title.y + title.height + 2, 1e-6)
        // Reported: minimum = preferred = Hc + Hn + 26, no maximum; the page end takes the rest.
        compare(p.minimumHeight, Hc + Hn + 26)
        compare(p.implicitHeight, Hc + Hn + 26)
        compare(p.maximumHeight, Infinity)
        const end = part(p, "pageEnd")
        compare(end.y, Hc + Hn + 26)
        compare(end.height, p.height - Hc - Hn - 26)
        compare(p.height, 656 - 84)
    }

    function test_the_note_grows_when_its_texts_wrap_to_more_lines() {
        const g = general(330, { closeToTray: true })
        const before = part(g.page, "reachabilityNote").height
        const pageMin = g.page.minimumHeight
        g.win.closeToTray = false
        const note = part(g.page, "reachabilityNote")
        verify(note.height > before)
        const Tn = part(g.page, "noteTitle").height + 2 + part(g.page, "noteText").height
        compare(note.height, Math.max(part(g.page, "noteIcon").implicitHeight, Tn) + 44)
        compare(g.page.minimumHeight - pageMin, note.height - before)
    }

    function test_rows_grow_with_wrapped_text_and_keep_their_controls_at_9() {
        const g = general(260)
        const row2 = part(g.page, "trayRow")
        verify(part(row2, "captionText").lineCount > 1)
        compare(row2.height, row2.textBlockHeight + 18)
        compare(part(g.page, "traySwitch").y, 9)
        compare(part(row2, "tile").y, 9)
        // The drop-down keeps 200 however narrow the row.
        compare(part(g.page, "closeChoice").width, 200)
    }

    function test_a_page_area_of_width_0_gives_negative_widths() {
        const g = general(0)
        compare(g.page.width, -32)
        compare(part(g.page, "closeRow").width, -62)
        compare(part(g.page, "trayRow").width, -62)
    }

    // ---- inside the main window ----------------------------------------------------------------

    function test_the_main_window_shows_the_view_in_its_page_area() {
        const win = createTemporaryObject(winComp, tc, { width: 1180, height: 700, currentPage: 1 })
        win.visible = true
        tryVerify(() => win.visibility !== Window.Hidden)
        const slot = part(win.contentItem, "settingsSlot")
        const view = slot.item
        verify(view !== null)
        const area = part(win.contentItem, "pageArea")
        compare([view.width, view.height], [area.width, area.height])
        win.currentPage = 0
        compare(slot.item, null)
        win.settingsDirty = true
        win.settingsSection = 2
        win.currentPage = 1
        compare(slot.item.settingsSection, 2)
        verify(findChild(slot.item, "saveButton") !== null)
        win.visible = false
    }

    // A list box finds its window through the attached Window: its list lies on the main
    // window's own content, over the page.
    function test_a_list_box_of_a_page_opens_its_list_on_the_main_window() {
        const win = createTemporaryObject(winComp, tc, { width: 1180, height: 700, currentPage: 1, settingsSection: 0 })
        win.visible = true
        tryVerify(() => win.visibility !== Window.Hidden)
        const box = part(win.contentItem, "closeChoice")
        compare(box.Window.window, win)
        box.open()
        verify(box.popup !== null)
        compare(box.popup.parent, win.contentItem)
        compare(Array.from(win.contentItem.children).filter(c => c.objectName === "qkPopupLayer").length, 1)
        box.popup.close()
        win.visible = false
    }
}
