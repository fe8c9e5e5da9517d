import QtQuick
import QtQuick.Window
import QtTest
import Quelmark.Ui
import "helpers.js" as H

// The session window's side panel and its three tabs, through a real session view.
TestCase {
    id: tc
    width: 1920
    height: 1080
    visible: true
    name: "SidePanel"
    when: windowShown

    Component { id: viewComp; SessionView {} }
    Component { id: spyComp; SignalSpy {} }

    function view(extra) {
        const v = createTemporaryObject(viewComp, tc, Object.assign({ width: 1280, height: 800 }, extra || {}))
        waitForRendering(v)
        return v
    }
    function part(root, name) {
        const item = findChild(root, name)
        verify(item !== null, "no item " + name)
        return item
    }
    function none(root, name) { tryVerify(() => findChild(root, name) === null, 1000, name + " should not exist") }
    function colour(c, hex, a) { compare(H.diff(c, hex, a), "") }
    // Geometry in the panel's coordinates.
    function box(v, item) {
        const p = item.mapToItem(part(v, "sidePanel"), 0, 0)
        return [Math.round(p.x * 100) / 100, Math.round(p.y * 100) / 100, item.width, item.height]
    }
    function history(n) {
        const rows = []
        for (let i = 0; i < n; ++i) rows.push({ direction: i % 2 ? "received" : "sent", size: (100 + i) + " B" })
        return rows
    }
    // Every visible item under `root` ends at or before the panel's x 283 (13 px inside its edge).
    function verifyInsideColumn(v, root) {
        const panel = part(v, "sidePanel")
        const walk = (item) => {
            for (let i = 0; i < item.children.length; ++i) {
                const c = item.children[i]
                if (typeof c.mapToItem !== "function" || !c.visible || c.width === 0) continue
                const right = c.mapToItem(panel, c.width, 0).x
                verify(right <= 283.01, (c.objectName || c.toString()) + " ends at " + right)
                walk(c)
            }
        }
        walk(root)
    }

    // ---- the frame --------------------------------------------------------------------
    function test_frame_geometry_data() {
        return [
            { tag: "window", fullscreen: false, w: 1280, h: 800, expect: [962, 22, 296, 756], radius: 16 },
            { tag: "fullscreen", fullscreen: true, w: 1920, h: 1080, expect: [1624, 0, 296, 1080], radius: 0 },
        ]
    }
    function test_frame_geometry(d) {
        const v = view({ width: d.w, height: d.h, fullscreen: d.fullscreen, openPanel: 3 })
        const panel = part(v, "sidePanel")
        const p = panel.mapToItem(v, 0, 0)
        compare([p.x, p.y, panel.width, panel.height], d.expect)
        const body = part(v, "panelBody")
        compare([body.topLeftRadius, body.topRightRadius, body.bottomLeftRadius, body.bottomRightRadius],
                [0, d.radius, 0, d.radius])
        colour(body.color, "#0b1725", 1)
        colour(body.borderColor, "#ffffff", 0.14)
        compare(box(v, part(v, "panelTitle")), [13, 0, 240, 42])
        compare(box(v, part(v, "panelClose")), [262, 8, 26, 26])
        compare(box(v, part(v, "panelHeaderDivider")), [0, 41, 296, 1])
        colour(part(v, "panelHeader").color, "#ffffff", 0.02)
        // The tab takes the rest of the panel under the header.
        compare(box(v, part(v, "sessionStatsTab")), [0, 42, 296, d.expect[3] - 42])
    }

    function test_titles_and_slots_data() {
        return [
            { tag: "files", panel: 2, title: "FILE TRANSFER", tab: "fileTransferTab" },
            { tag: "stats", panel: 3, title: "SESSION STATISTICS", tab: "sessionStatsTab" },
            { tag: "clipboard", panel: 4, title: "CLIPBOARD", tab: "clipboardTab" },
            { tag: "unknown", panel: 1, title: "SESSION STATISTICS", tab: "" },
            { tag: "unknown high", panel: 7, title: "SESSION STATISTICS", tab: "" },
        ]
    }
    function test_titles_and_slots(d) {
        const v = view({ openPanel: d.panel })
        compare(part(v, "panelTitle").text, d.title)
        for (const t of ["fileTransferTab", "sessionStatsTab", "clipboardTab"]) {
            if (t === d.tab) verify(findChild(v, t) !== null, t)
            else compare(findChild(v, t), null, t + " should not exist")
        }
        if (d.tab === "") compare(part(v, "tabSlot").item, null)
    }

    function test_switching_rebuilds_the_tab_and_close_clears_the_panel() {
        const v = view({ openPanel: 2, transferStatus: "Sending\u2026" })
        const first = part(v, "fileTransferTab")
        v.openPanel = 4
        compare(part(v, "panelTitle").text, "CLIPBOARD")
        verify(findChild(v, "clipboardTab") !== null)
        none(v, "fileTransferTab")
        v.openPanel = 2
        const again = part(v, "fileTransferTab")
        verify(again !== first)
        compare(part(v, "transferStatus").text, "Sending\u2026")
        mouseClick(part(v, "panelClose"))
        compare(v.openPanel, 0)
        none(v, "sidePanel")
    }

    function test_presses_stop_at_the_panel() {
        const v = view({ openPanel: 3, controlEnabled: true })
        const pressed = createTemporaryObject(spyComp, tc, { target: v, signalName: "pointerButton" })
        const moved = createTemporaryObject(spyComp, tc, { target: v, signalName: "pointerMoved" })
        const panel = part(v, "sidePanel")
        mouseMove(panel, 150, 20)
        mouseClick(panel, 150, 20)            // header, beside the close button
        mouseClick(panel, 150, 700)           // below the statistics
        compare(pressed.count, 0)
        compare(moved.count, 0)
        compare(v.openPanel, 3)
    }

    // ---- file transfer ----------------------------------------------------------------
    function test_transfer_status_line_data() {
        return [
            { tag: "none yet", status: "", text: "No transfer yet", alpha: 0.22 },
            { tag: "a space is a status", status: " ", text: " ", alpha: 0.92 },
            { tag: "sending", status: "Sending\u2026", text: "Sending\u2026", alpha: 0.92 },
            { tag: "progress", status: "Transferring\u2026 42%", text: "Transferring\u2026 42%", alpha: 0.92 },
            { tag: "done", status: "Transfer complete", text: "Transfer complete", alpha: 0.92 },
        ]
    }
    function test_transfer_status_line(d) {
        const v = view({ openPanel: 2, transferStatus: d.status })
        const line = part(v, "transferStatus")
        compare(line.text, d.text)
        colour(line.color, "#ffffff", d.alpha)
    }

    function test_transfer_fill_is_clamped_data() {
        return [
            { tag: "below zero", progress: -0.2, fill: 0 },
            { tag: "zero", progress: 0, fill: 0 },
            { tag: "half", progress: 0.5, fill: 135 },
            { tag: "quarter", progress: 0.25, fill: 67.5 },
            { tag: "full", progress: 1, fill: 270 },
            { tag: "past the end", progress: 1.5, fill: 270 },
            { tag: "not a number", progress: NaN, fill: 0 },
        ]
    }
    function test_transfer_fill_is_clamped(d) {
        // A tab created with a value shows it at once, without sliding in.
        const v = view({ openPanel: 2, transferProgress: d.progress })
        const bar = part(v, "transferBar")
        compare([box(v, bar)[0], bar.width, bar.height], [13, 270, 6])
        colour(bar.color, "#ffffff", 0.08)
        const fill = part(v, "transferFill")
        compare(fill.width, d.fill)
        colour(fill.color, "#2aa8d4", 1)
    }

    function test_transfer_fill_slides_over_200_ms() {
        const v = view({ openPanel: 2, transferProgress: 0.2 })
        const fill = part(v, "transferFill")
        compare(fill.width, 54)
        const start = Date.now()
        v.transferProgress = 0.8
        // Part way through it is between the two values, ahead of a straight line (easing out).
        tryVerify(() => fill.width > 54 && fill.width < 216, 150)
        tryCompare(fill, "width", 216, 1000)
        verify(Date.now() - start >= 150, "the fill reached its end after " + (Date.now() - start) + " ms")
        // A failure drops the bar to empty the same way.
        v.transferProgress = 0
        tryCompare(fill, "width", 0, 1000)
    }

    function test_transfer_column_and_note_at_the_bottom_data() {
        return [{ tag: "tall", h: 800 }, { tag: "short", h: 420 }]
    }
    function test_transfer_column_and_note_at_the_bottom(d) {
        const v = view({ height: d.h, openPanel: 2, transferStatus: "Transfer failed: the peer refused the file because it is larger than its policy allows" })
        const tab = part(v, "fileTransferTab")
        const desc = part(v, "transferDescription")
        const button = part(v, "sendFileButton")
        const bar = part(v, "transferBar")
        const status = part(v, "transferStatus")
        const note = part(v, "heldInputNote")
        compare(box(v, desc)[0], 13)
        compare(box(v, desc)[1], 42 + 13)
        compare(desc.width, 270)
        compare(button.y, desc.y + desc.height + 11)
        compare([button.width, button.height], [270, 30])
        compare(bar.y, button.y + 30 + 11)
        compare(status.y, bar.y + 6 + 11)
        verify(status.lineCount > 1, "a long failure wraps")
        // The note sits 13 px above the bottom of the tab, whatever its height.
        compare(note.y + note.height, tab.height - 13)
        const glyph = part(v, "heldInputGlyph")
        compare(glyph.text, "\uef51")
        colour(glyph.color, "#e8c079", 1)
        compare([glyph.width, part(v, "heldInputText").x, part(v, "heldInputText").width], [14, 21, 249])
        compare(part(v, "heldInputText").text, "Keyboard and mouse are held while this panel is open.")
        verifyInsideColumn(v, tab)
    }

    function test_send_file_on_every_click() {
        const v = view({ openPanel: 2, transferStatus: "Transferring\u2026 10%", transferProgress: 0.1 })
        const sent = createTemporaryObject(spyComp, tc, { target: v, signalName: "sendFile" })
        const button = part(v, "sendFileButton")
        verify(button.enabled)
        compare(button.label, "SEND FILE")
        compare(button.icon, "\uec91")
        mouseClick(button)
        mouseClick(button)
        compare(sent.count, 2)
    }

    // ---- clipboard --------------------------------------------------------------------
    function test_clipboard_entries_data() {
        return [
            { tag: "empty", n: 0, count: "" },
            { tag: "one", n: 1, count: "1" },
            { tag: "twelve", n: 12, count: "12" },
        ]
    }
    function test_clipboard_entries(d) {
        const v = view({ height: 900, openPanel: 4, clipboardHistory: history(d.n) })
        const tab = part(v, "clipboardTab")
        compare(part(v, "clipboardCount").text, d.count)
        const header = part(v, "clipboardHeader")
        const divider = part(v, "clipboardDivider")
        const explanation = part(v, "clipboardExplanation")
        compare(box(v, explanation).slice(0, 3), [13, 55, 270])
        compare(divider.y, explanation.y + explanation.height + 10)
        compare(header.y, divider.y + 1 + 10)
        // The count stands at the right end of the header, ending at x 283.
        const count = part(v, "clipboardCount")
        compare(count.mapToItem(part(v, "sidePanel"), count.width, 0).x, 283)
        const below = header.y + header.height + 10
        if (d.n === 0) {
            const empty = part(v, "clipboardEmptyState")
            compare(box(v, empty).slice(0, 4), [13, 42 + below, 270, 54])
            compare(findChild(v, "clipboardRow0"), null)
        } else {
            compare(findChild(v, "clipboardEmptyState"), null)
            for (let i = 0; i < d.n; ++i) {
                const row = part(v, "clipboardRow" + i)
                compare([row.x, row.y, row.width, row.height], [13, below + 40 * i, 270, 30])
            }
            compare(findChild(v, "clipboardRow" + d.n), null)
        }
        // The footer stays at the bottom, 13 px above the tab's edge.
        const footer = part(v, "clipboardFooter")
        compare(footer.y + footer.height, tab.height - 13)
        compare(part(v, "footerGlyph").text, "\ued58")
        compare(part(v, "privacyNote").x, 21)
        compare(part(v, "privacyNote").width, 249)
        verifyInsideColumn(v, tab)
    }

    function test_clipboard_history_replaced_whole() {
        const v = view({ openPanel: 4, clipboardHistory: history(12) })
        const next = [{ direction: "received", size: "3.4 KB" }].concat(history(11))
        v.clipboardHistory = next
        compare(part(v, "clipboardCount").text, "12")
        compare(part(v, "clipboardRow0").item.size, "3.4 KB")
        compare(part(v, "clipboardRow1").item.size, "100 B")
        v.clipboardHistory = []
        compare(part(v, "clipboardCount").text, "")
        verify(findChild(v, "clipboardEmptyState") !== null)
        none(v, "clipboardRow0")
    }

    function test_clipboard_tab_too_short_overflows_downward() {
        const v = view({ height: 300, openPanel: 4, clipboardHistory: history(12) })
        const tab = part(v, "clipboardTab")
        const last = part(v, "clipboardRow11")
        compare(last.height, 30)
        compare(part(v, "clipboardRow1").y - part(v, "clipboardRow0").y, 40)
        const footer = part(v, "clipboardFooter")
        compare(footer.y, last.y + 30 + 10 + 0 + 10)   // the spacer is 0 px and keeps its gaps
        // Nothing shrinks: what does not fit stands past the panel's lower edge.
        verify(footer.mapToItem(part(v, "sidePanel"), 0, 0).y > part(v, "sidePanel").height)
    }

    function test_clipboard_row_direction_data() {
        return [
            { tag: "sent", dir: "sent", glyph: "\uea24", colour: "#2aa8d4", caption: "To the remote reri" },
            { tag: "received", dir: "received", glyph: "\uea13", colour: "#e0606f", caption: "From the remote reri" },
            { tag: "other case", dir: "Sent", glyph: "\uea13", colour: "#e0606f", caption: "From the remote reri" },
            { tag: "empty", dir: "", glyph: "\uea13", colour: "#e0606f", caption: "From the remote reri" },
            { tag: "trailing blank", dir: "sent ", glyph: "\uea13", colour: "#e0606f", caption: "From the remote reri" },
        ]
    }
    function test_clipboard_row_direction(d) {
        const v = view({ openPanel: 4, clipboardHistory: [{ direction: d.dir, size: "512 B" }] })
        const row = part(v, "clipboardRow0")
        colour(row.color, "#ffffff", 0.025)
        compare(row.radius, 7)
        const glyph = part(row, "directionGlyph")
        compare(glyph.text, d.glyph)
        colour(glyph.color, d.colour, 1)
        compare([glyph.x, glyph.width], [9, 14])
        const caption = part(row, "directionCaption")
        compare(caption.text, d.caption)
        compare(caption.x, 32)
        const size = part(row, "sizeText")
        compare(size.text, "512 B")
        compare(size.x + size.width, 261)
        compare(caption.width, 270 - 50 - size.width)
    }

    function test_clipboard_row_sizes() {
        const v = view({ openPanel: 4, clipboardHistory: [{ direction: "sent", size: "" },
                                                          { direction: "sent", size: "999999999999999999999999999999 KB" }] })
        const empty = part(v, "clipboardRow0")
        compare(part(empty, "sizeText").width, 0)
        compare(part(empty, "directionCaption").width, 270 - 50)
        // A long size keeps its width and the caption gives way, elided.
        const wide = part(v, "clipboardRow1")
        const size = part(wide, "sizeText")
        compare(size.width, Math.ceil(size.implicitWidth))
        const caption = part(wide, "directionCaption")
        verify(caption.width < caption.implicitWidth)
        verify(caption.truncated, "the caption is elided")
    }

    function test_clipboard_empty_state() {
        const v = view({ openPanel: 4 })
        const empty = part(v, "clipboardEmptyState")
        colour(empty.color, "#ffffff", 0.02)
        colour(empty.border.color, "#ffffff", 0.09)
        compare([empty.radius, empty.height], [8, 54])
        const title = part(empty, "emptyTitle"), hint = part(empty, "emptyHint")
        compare(title.text, "Nothing copied yet")
        compare(hint.text, "Copy something on either reri")
        compare(hint.y, title.y + title.height + 2)
        // Centred as one block.
        compare(Math.round(title.y - 0), Math.round(54 - (hint.y + hint.height)))
    }

    // ---- statistics -------------------------------------------------------------------
    function test_stats_states_data() {
        return [
            { tag: "defaults", encode: "", soft: false, order: ["quality", "div6", "codec"] },
            { tag: "encode time", encode: "6.1 ms", soft: false, order: ["quality", "encoderDivider", "encoder", "div6", "codec"] },
            { tag: "software", encode: "", soft: true, order: ["quality", "div6", "codec", "decodeNote"] },
            { tag: "both", encode: " ", soft: true, order: ["quality", "encoderDivider", "encoder", "div6", "codec", "decodeNote"] },
        ]
    }
    function test_stats_states(d) {
        const v = view({ openPanel: 3, statEncodeTime: d.encode, codecInSoftware: d.soft })
        const tab = part(v, "sessionStatsTab")
        const rows = ["latency", "fps", "throughput", "loss", "resolution", "quality"].map(n => part(v, n + "Row"))
        compare(rows.map(r => r.label), ["Round-trip latency", "Frames per second", "Throughput", "Frame loss",
                                         "Remote resolution", "Adaptive quality"])
        for (const r of rows) compare(r.value, "\u2014")
        colour(rows[0].valueColor, "#2aa8d4", 1)
        for (const r of rows.slice(1)) colour(r.valueColor, "#ffffff", 1)
        // The column packs from 13 px without gaps: each cell starts where the previous ends.
        compare(rows[0].y, 13)
        let y = 13
        for (const name of ["latency", "div1", "fps", "div2", "throughput", "div3", "loss", "div4", "resolution", "div5"]) {
            const item = name.startsWith("div") ? part(tab, name) : part(v, name + "Row")
            compare(item.y, y, name)
            y += item.height
        }
        const items = {
            quality: rows[5], div6: part(tab, "div6"), codec: part(v, "codecBlock"),
            encoderDivider: findChild(v, "encoderRowDivider"), encoder: findChild(v, "encoderStatRow"),
            decodeNote: findChild(v, "decodeNote"),
        }
        compare(items.encoderDivider !== null, d.encode !== "")
        compare(items.encoder !== null, d.encode !== "")
        compare(items.decodeNote !== null, d.soft)
        for (const name of d.order) {
            const item = items[name]
            const top = item.mapToItem(tab, 0, 0).y
            compare(top, y, name)
            y += item.height
        }
        if (d.encode !== "") {
            compare(items.encoder.label, "Encode time")
            compare(items.encoder.value, d.encode)
            colour(items.encoder.valueColor, "#ffffff", 1)
            compare(items.encoderDivider.height, 1)
        }
        const codec = part(v, "codecValue")
        compare(codec.text, "\u2014")
        compare(codec.font.family, "JetBrains Mono")
        colour(codec.color, d.soft ? "#e8c079" : "#ffffff", 1)
        compare(part(v, "codecCaption").text, "Codec on this side")
        verifyInsideColumn(v, tab)
    }

    function test_stats_follow_the_view_and_conditions_come_and_go() {
        const v = view({ openPanel: 3 })
        v.statLatency = "18 ms"; v.statFps = "60"; v.statQuality = "poor"; v.statLoss = "40 %"
        compare(part(v, "latencyRow").value, "18 ms")
        colour(part(v, "qualityRow").valueColor, "#ffffff", 1)
        colour(part(v, "lossRow").valueColor, "#ffffff", 1)
        v.statEncodeTime = "5.2 ms"
        verify(findChild(v, "encoderStatRow") !== null)
        v.statEncodeTime = ""
        none(v, "encoderStatRow")
        none(v, "encoderRowDivider")
        v.codecInSoftware = true
        verify(findChild(v, "decodeNote") !== null)
        v.codecInSoftware = false
        none(v, "decodeNote")
        v.statFps = ""
        compare(part(v, "fpsRow").value, "")
        compare(part(v, "fpsRow").label, "Frames per second")
    }

    function test_decode_note_and_a_long_codec() {
        const v = view({ openPanel: 3, codecInSoftware: true, statCodec: "H.264" })
        const note = part(v, "decodeNote")
        const text = part(note, "decodeNoteText")
        const glyph = part(note, "decodeNoteGlyph")
        compare([note.width, text.x, text.width, glyph.x, glyph.width], [270, 29, 233, 8, 14])
        const c = Math.max(text.implicitHeight, glyph.implicitHeight)
        compare(note.height, c + 32)
        compare([text.y, text.height], [8, c + 16])
        verify(text.lineCount > 1, "the note wraps within 233 px")
        colour(note.color, "#d8a03a", 0.13)
        colour(note.border.color, "#d8a03a", 0.38)
        compare(note.radius, 8)
        compare(glyph.text, "\uea06")
        const codec = part(v, "codecBlock")
        const oneLine = codec.height
        const noteTop = note.mapToItem(codec, 0, 0).y
        compare(noteTop, codec.height)
        v.statCodec = "OpenH264 software encoder and decoder with a name much wider than the panel"
        verify(part(v, "codecValue").lineCount > 1)
        verify(codec.height > oneLine)
        compare(note.mapToItem(codec, 0, 0).y, codec.height)
    }

    // ---- on the screen -----------------------------------------------------------------
    // What each tab shows, read back from a picture of the view: every mark is a place where
    // the figure has to be seen in its colour (a translucent one over the panel's colour).
    // `at` is one point in the item, else some pixel anywhere in the item has the colour.
    function test_tabs_on_the_screen_data() {
        return [
            { tag: "files", panel: 2, marks: [
                { what: "the fill up to 42 %", item: "transferBar", at: [108, 3], hex: "#2aa8d4", alpha: 1 },
                { what: "the bare track past 42 %", item: "transferBar", at: [119, 3], hex: "#ffffff", alpha: 0.08 },
                { what: "the status line", item: "transferStatus", hex: "#ffffff", alpha: 0.92 },
                { what: "the held-input note", item: "heldInputText", hex: "#e8c079", alpha: 1 }] },
            { tag: "clipboard", panel: 4, marks: [
                { what: "row 0 sent", item: "clipboardRow0", child: "directionGlyph", hex: "#2aa8d4", alpha: 1 },
                { what: "row 1 received", item: "clipboardRow1", child: "directionGlyph", hex: "#e0606f", alpha: 1 },
                { what: "row 2 sent", item: "clipboardRow2", child: "directionGlyph", hex: "#2aa8d4", alpha: 1 },
                { what: "row 2 size", item: "clipboardRow2", child: "sizeText", hex: "#ffffff", alpha: 0.55 }] },
            { tag: "stats", panel: 3, marks: [
                { what: "the latency figure", item: "latencyRow", child: "valueText", hex: "#2aa8d4", alpha: 1 },
                { what: "the frame rate", item: "fpsRow", child: "valueText", hex: "#ffffff", alpha: 1 },
                { what: "the encode time", item: "encoderStatRow", child: "valueText", hex: "#ffffff", alpha: 1 },
                { what: "the codec in amber", item: "codecValue", hex: "#e8c079", alpha: 1 },
                { what: "the software note's box", item: "decodeNote", at: [4, 12], hex: "#d8a03a", alpha: 0.13 },
                { what: "the software note's text", item: "decodeNoteText", hex: "#e8c079", alpha: 1 }] },
        ]
    }
    function test_tabs_on_the_screen(d) {
        const v = view({ openPanel: d.panel, transferProgress: 0.42, transferStatus: "Transferring\u2026 42%",
                         clipboardHistory: history(3), statLatency: "18 ms", statFps: "60",
                         statEncodeTime: "5.2 ms", statCodec: "H.264 (software)", codecInSoftware: true })
        const img = grabImage(v)
        // `hex` at `alpha` over the panel, as the picture holds it (0..255 each).
        const over = (hex, alpha) => {
            const f = H.expected(hex, 1), b = H.expected("#0b1725", 1)
            return [0, 1, 2].map(i => alpha * f[i] + (1 - alpha) * b[i])
        }
        // How far a pixel is from a colour: the largest difference of the three channels.
        const off = (c, want) => Math.max(...[c.r, c.g, c.b].map((x, i) => Math.abs(x * 255 - want[i])))
        for (const m of d.marks) {
            const item = m.child ? part(part(v, m.item), m.child) : part(v, m.item)
            const want = over(m.hex, m.alpha)
            const p = item.mapToItem(v, 0, 0)
            if (m.at) {
                const c = img.pixel(p.x + m.at[0], p.y + m.at[1])
                verify(off(c, want) <= 2, m.what + ": " + H.rgba(c).map(x => x.toFixed(0)) + " is not " + want.map(x => x.toFixed(0)))
                continue
            }
            let best = 255
            for (let y = Math.ceil(p.y); y < p.y + item.height; ++y)
                for (let x = Math.ceil(p.x); x < p.x + item.width; ++x)
                    best = Math.min(best, off(img.pixel(x, y), want))
            verify(best <= 16, m.what + ": nothing in " + item.objectName + " comes within " + best + " of " + want.map(x => x.toFixed(0)))
        }
    }
}
