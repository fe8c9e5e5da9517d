import QtQuick
import QtQuick.Window
import QtTest
import Quelmark.Ui
import QkTest
import "helpers.js" as H

TestCase {
    id: tc
    width: 1280
    height: 760
    visible: true
    name: "SessionWindow"
    when: windowShown

    Component { id: viewComp; SessionView {} }
    Component { id: spyComp; SignalSpy {} }
    readonly property var blockColours: ["#ff0000", "#00ff00", "#0000ff", "#ffff00", "#ff00ff", "#00ffff", "#ffffff", "#808080"]

    function view(extra) {
        const v = createTemporaryObject(viewComp, tc, Object.assign({ width: 1120, height: 700 }, extra || {}))
        waitForRendering(v)
        // Keep the pointer away from the bar unless a test moves it there.
        mouseMove(v, 1000, 600)
        return v
    }
    function part(root, name) {
        const item = findChild(root, name)
        verify(item !== null, "no item " + name)
        return item
    }
    // Conditional children are destroyed later in the event loop.
    function none(root, name) { tryVerify(() => findChild(root, name) === null, 1000, name + " should not exist") }
    function spy(target, signalName) { return createTemporaryObject(spyComp, tc, { target: target, signalName: signalName }) }
    function colour(c, hex, a) { compare(H.diff(c, hex, a), "") }
    // A sampled pixel: each channel within 2 of the colour (scaling filters the picture).
    function pixel(c, hex) {
        const got = H.rgba(c), want = H.expected(hex, 1)
        for (let i = 0; i < 4; ++i) verify(Math.abs(got[i] - want[i]) <= 2, "got " + got + " want " + want)
    }
    function at(v, item) { return item.mapToItem(v, 0, 0) }
    // Every callback of the view, in order, as text.
    function record(v) {
        const log = []
        v.pointerMoved.connect((x, y) => log.push("move " + x + " " + y))
        v.pointerButton.connect((b, p) => log.push("button " + b + " " + p))
        v.wheelScrolled.connect((dx, dy) => log.push("wheel " + dx + " " + dy))
        v.keyEvent.connect((t, p, c) => log.push("key " + t + " " + p + " " + c))
        v.inputActivity.connect((a) => log.push("active " + a))
        v.toggleFullscreen.connect(() => log.push("fullscreen"))
        v.toggleMaximized.connect(() => log.push("maximize"))
        v.moveWindow.connect((dx, dy) => log.push("move-window " + dx + " " + dy))
        v.minimizeWindow.connect(() => log.push("minimize"))
        v.endSession.connect(() => log.push("end"))
        v.sendKeyCombo.connect((i) => log.push("combo " + i))
        v.resizeWindow.connect((e, dx, dy) => log.push("resize " + e + " " + dx + " " + dy))
        return log
    }
    function hoverBar(v) {
        const bar = part(v, "topBar")
        mouseMove(bar, bar.width / 2, bar.height / 2)
        tryCompare(v, "toolbarHovered", true)
        tryCompare(bar, "height", 40)
        tryVerify(() => Math.abs(bar.width - v.rowReport.pref) < 0.01)
        return bar
    }

    // ---- the window -----------------------------------------------------------------
    function test_window_defaults_title_and_shared_properties() {
        const comp = Qt.createComponent(Qt.resolvedUrl("../../ui/session-window/SessionWindow.qml"))
        compare(comp.status, Component.Ready, comp.errorString())
        const win = createTemporaryObject(comp, tc)
        compare(win.visible, false)
        compare(win.title, "Quelmark \u2014 \u2014")
        win.sessionTitle = "Office PC \u2014 1920\u00d71080"
        compare(win.title, "Quelmark \u2014 Office PC \u2014 1920\u00d71080")
        win.sessionTitle = ""
        compare(win.title, "Quelmark \u2014 ")
        compare([win.width, win.height, win.minimumWidth, win.minimumHeight], [1120, 700, 480, 320])
        verify(win.flags & Qt.FramelessWindowHint)
        for (const p of ["statLatency", "statFps", "statThroughput", "statLoss", "statResolution", "statQuality", "statCodec", "sessionStatsLine"])
            compare(win[p], "\u2014", p)
        compare(win.statEncodeTime, "")
        compare(win.sessionElapsed, "00:00:00")
        compare([win.openPanel, win.controlEnabled, win.keysPanelOpen, win.transferProgress, win.transferStatus], [0, true, false, 0, ""])

        const v = win.view
        win.openPanel = 3
        compare(v.openPanel, 3)
        v.openPanel = 4           // a toolbar tab writes the view's side
        compare(win.openPanel, 4)
        v.controlEnabled = false
        compare(win.controlEnabled, false)
        win.keysPanelOpen = true
        compare(v.keysPanelOpen, true)
        v.transferStatus = "Sending\u2026"
        compare(win.transferStatus, "Sending\u2026")
        win.statLatency = "12 ms"
        compare(v.statLatency, "12 ms")

        // Every view callback reaches the window's callback of the same name, arguments intact.
        const cases = [["wheelScrolled", [0, -120]], ["keyEvent", ["a", true, false]], ["pointerMoved", [5, 6]],
                       ["pointerButton", [1, true]], ["inputActivity", [false]], ["sendKeyCombo", [5]],
                       ["moveWindow", [10, 5]], ["resizeWindow", [9, -3, 4]], ["endSession", []],
                       ["toggleFullscreen", []], ["toggleMaximized", []], ["minimizeWindow", []], ["sendFile", []]]
        for (const c of cases) {
            const s = spy(win, c[0])
            v[c[0]](...c[1])
            compare(s.count, 1, c[0])
            compare(s.signalArguments[0].length, c[1].length)
            for (let i = 0; i < c[1].length; ++i) compare(s.signalArguments[0][i], c[1][i], c[0])
        }
        // The system close only asks: the window stays.
        const close = spy(win, "closeRequested")
        win.visible = true
        win.close()
        compare(close.count, 1)
        compare(win.visible, true)
        win.visible = false
    }

    // ---- placeholder and frames ---------------------------------------------------------
    function test_frames_fit_and_placeholder() {
        const v = view({ sessionTitle: "Office PC" })
        const ph = part(v, "placeholder")
        verify(ph.visible)
        compare(part(v, "placeholderCaption").text, "REMOTE  DESKTOP  STREAM")
        compare(part(v, "placeholderTitle").text, "Office PC")
        const cap = part(v, "placeholderCaption"), title = part(v, "placeholderTitle")
        compare(title.mapToItem(v, 0, 0).y - (cap.mapToItem(v, 0, 0).y + cap.height), 6)

        // The shell's frame pump sets the remote screen's picture directly.
        const screen = part(v, "remoteScreen")
        screen.image = TestImages.blocks(blockColours, 4)
        compare([screen.imageWidth, screen.imageHeight], [4, 2])
        verify(!ph.visible)
        waitForRendering(v)
        // 4 x 2 in the 1076 x 656 stream area: scale 269, 59 px bars above and below.
        fuzzyCompare(screen.fitScale(1076, 656), 269, 1e-4)
        const img = grabImage(v)
        for (let i = 0; i < 8; ++i) {
            const x = 22 + (i % 4 + 0.5) * 269, y = 22 + 59 + (Math.floor(i / 4) + 0.5) * 269
            pixel(img.pixel(x, y), blockColours[i])
            // The same point maps to the block's centre in the remote picture.
            const m = screen.mapPosition(x - 22, y - 22)
            compare([m.x, m.y], [Math.round((i % 4 + 0.5) / 4 * 65535), Math.round((Math.floor(i / 4) + 0.5) / 2 * 65535)])
        }
        colour(img.pixel(560, 22 + 30), "#0a1622", 1)      // the bar above the picture
        colour(img.pixel(22 + 2, 700 - 22 - 30), "#0a1622", 1)
        colour(img.pixel(23, 23), "#040c14", 1)            // the frame's rounded corner

        screen.image = TestImages.empty()                  // what the shell sets when a session ends
        compare(screen.hasPicture, false)
        verify(ph.visible)
        screen.image = TestImages.blocks(blockColours, 4)
        screen.image = undefined                           // reset
        verify(ph.visible)
    }

    // ---- derived values and the input-held banner ----------------------------------------
    function test_input_held_table_data() {
        return [
            { tag: "control on, no panel", control: true, panel: 0, text: "", active: true },
            { tag: "control on, files", control: true, panel: 2, text: "INPUT HELD \u2014 FILES OPEN", active: false },
            { tag: "control off, files", control: false, panel: 2, text: "INPUT HELD \u2014 FILES OPEN", active: false },
            { tag: "control off, stats", control: false, panel: 3, text: "INPUT HELD \u2014 CONTROL OFF", active: false },
            { tag: "control off, no panel", control: false, panel: 0, text: "INPUT HELD \u2014 CONTROL OFF", active: false },
            { tag: "control on, clipboard", control: true, panel: 4, text: "", active: true },
            // The host granted view only: the switch cannot turn control on.
            { tag: "view-only grant, switch on", control: true, granted: false, panel: 0,
              text: "INPUT HELD \u2014 CONTROL OFF", active: false },
            { tag: "view-only grant, files", control: true, granted: false, panel: 2,
              text: "INPUT HELD \u2014 FILES OPEN", active: false },
        ]
    }
    function test_input_held_table(d) {
        const granted = d.granted !== false
        const v = view({ controlEnabled: d.control, controlGranted: granted, openPanel: d.panel })
        hoverBar(v)                                         // the pill is in the expanded toolbar only
        compare(part(v, "controlPill").label, d.control && granted ? "Control" : "View only")
        compare(v.inputHeldText, d.text)
        compare(v.inputActive, d.active)
        compare(part(v, "remoteScreen").enabled, d.active)
        colour(part(v, "frameMask").borderColor, d.text !== "" ? "#d8a03a" : "#ffffff", d.text !== "" ? 0.55 : 0.09)
        if (d.text === "") {
            none(v, "inputHeldBanner")
            return
        }
        const b = part(v, "inputHeldBanner")
        compare(part(b, "labelText").text, d.text)
        compare(b.y, 50)
        compare(b.height, 26)
        const centre = d.panel !== 0 ? (1120 - 296) / 2 : 560
        fuzzyCompare(b.x + b.width / 2, centre, 1e-6)
        fuzzyCompare(b.width, 12 + part(b, "glyph").width + 7 + part(b, "labelText").width + 12 + 24, 1e-6)
    }

    // ---- input capture --------------------------------------------------------------
    function test_pointer_keys_and_wheel_sequences() {
        const v = view()
        const screen = part(v, "remoteScreen")
        const log = record(v)
        mouseMove(screen, 538, 328)
        verify(screen.activeFocus)
        log.length = 0
        mousePress(screen, 538, 328, Qt.LeftButton)
        mouseRelease(screen, 538, 328, Qt.LeftButton)
        compare(log, ["move 32768 32768", "button 0 true", "button 0 false"])
        log.length = 0
        mouseClick(screen, 538, 328, Qt.RightButton)
        mouseClick(screen, 538, 328, Qt.MiddleButton)
        compare(log, ["move 32768 32768", "button 1 true", "button 1 false", "move 32768 32768", "button 2 true", "button 2 false"])
        log.length = 0
        mouseWheel(screen, 538, 328, 0, 120)
        mouseWheel(screen, 538, 328, -120, 0)   // Qt's horizontal: negative is a scroll to the right
        compare(log, ["wheel 0 53", "wheel 53 0"])
        log.length = 0
        keyClick(Qt.Key_F11)
        compare(log, ["fullscreen"])
        log.length = 0
        keyPress(Qt.Key_A, Qt.ControlModifier)
        keyRelease(Qt.Key_A, Qt.ControlModifier)
        keyClick(Qt.Key_Left)
        // (QtTest presses and releases Control itself around the letter.)
        compare(log, ["key \u0011 true true", "key a true true", "key a false true", "key \u0011 false false",
                      "key \uf702 true false", "key \uf702 false false"])
    }

    function test_nothing_reaches_the_remote_while_input_is_held() {
        const v = view()
        const screen = part(v, "remoteScreen")
        mouseClick(screen, 10, 10)
        const log = record(v)
        v.controlEnabled = false
        compare(log, ["active false"])
        log.length = 0
        mouseMove(screen, 500, 300)
        mouseClick(screen, 500, 300)
        mouseWheel(screen, 500, 300, 0, 120)
        keyClick(Qt.Key_F11)
        keyClick(Qt.Key_B)
        compare(log, [])
        // Opening the statistics panel does not hold input; the file panel does.
        v.openPanel = 3
        compare(log, [])
        screen.focus = false
        v.controlEnabled = true
        compare(log, ["active true"])
        verify(screen.activeFocus)            // focused first, then reported
        v.openPanel = 2
        v.openPanel = 4
        compare(log, ["active true", "active false", "active true"])
    }

    function test_top_bar_drag_and_double_click() {
        const v = view()
        const log = record(v)
        const bar = part(v, "topBar")
        mousePress(bar, 6, 10)
        mouseMove(bar, 16, 15)
        mouseRelease(bar, 16, 15)
        verify(log.indexOf("move-window 10 5") >= 0, log.join(","))
        log.length = 0
        mouseDoubleClickSequence(bar, 6, 10)
        verify(log.indexOf("maximize") >= 0, log.join(","))
    }

    // ---- the toolbar row ------------------------------------------------------------
    function test_toolbar_collapsed_and_expanded_widths() {
        const v = view({ sessionLabel: "471 928 530 \u00b7 session", sessionStatsLine: "12 ms \u00b7 30 fps" })
        const bar = part(v, "topBar")
        compare(bar.height, 30)
        compare(part(v, "barLogo").size, 19)
        const hint = part(v, "fullscreenHint")
        compare(hint.text, "471 928 530 \u00b7 session  \u00b7  12 ms \u00b7 30 fps")
        none(v, "controlPill")
        const w = (n) => Math.ceil(part(v, n).implicitWidth)
        const collapsed = 19 + 1 + 8 + w("liveText") + 1 + w("elapsedText") + 1 + w("fullscreenHint") + 7 * 9 + 22
        tryVerify(() => Math.abs(bar.width - collapsed) < 0.01)
        fuzzyCompare(bar.x + bar.width / 2, 560, 1e-6)
        compare(part(v, "hintSeparator").y, 6)

        // Fullscreen lengthens the caption; the bar stays centred.
        v.fullscreen = true
        compare(hint.text, "471 928 530 \u00b7 session  \u00b7  12 ms \u00b7 30 fps  \u00b7  F11 EXITS")
        tryVerify(() => Math.abs(bar.width - (19 + 1 + 8 + w("liveText") + 1 + w("elapsedText") + 1 + w("fullscreenHint") + 85)) < 0.01)
        verify(bar.width > collapsed)
        fuzzyCompare(bar.x + bar.width / 2, 560, 1e-6)
        v.fullscreen = false

        hoverBar(v)
        none(v, "fullscreenHint")
        compare(part(v, "barLogo").size, 20)
        const expanded = 20 + 1 + 8 + w("liveText") + 1 + w("elapsedText") + 1 + w("controlPill") + w("keysTab") + w("filesTab")
                       + w("clipTab") + w("statsTab") + 1 + 3 * 28 + 15 * 3 + 18
        fuzzyCompare(bar.width, expanded, 0.01)
        fuzzyCompare(bar.x + bar.width / 2, 560, 1e-6)
        for (const n of ["controlPill", "keysTab", "filesTab", "clipTab", "statsTab", "fullscreenButton", "minimizeButton", "endSessionButton"]) {
            compare(part(v, n).y, 0, n)
            compare(part(v, n).height, 28, n)
        }
        compare(part(v, "controlsSeparator").y, 10)
        compare(part(v, "buttonsSeparator").height, 20)
        // The order of the cells follows the row.
        const order = ["controlPill", "keysTab", "filesTab", "clipTab", "statsTab", "fullscreenButton", "minimizeButton", "endSessionButton"]
        for (let i = 1; i < order.length; ++i) verify(part(v, order[i]).x > part(v, order[i - 1]).x)

        // View only is wider: the bar widens and stays centred.
        const before = bar.width
        mouseClick(part(v, "controlPill"))
        compare(v.controlEnabled, false)
        compare(part(part(v, "controlPill"), "labelText").text, "View only")
        tryVerify(() => bar.width > before && Math.abs(bar.width - v.rowReport.pref) < 0.01)
        fuzzyCompare(bar.x + bar.width / 2, 560, 1e-6)

        // A side panel moves the bar's centre 148 px to the left.
        v.openPanel = 3
        tryVerify(() => Math.abs(bar.x + bar.width / 2 - 412) < 0.01)
    }

    function test_toolbar_grows_from_the_left_padding_and_shrinks_centred() {
        const v = view()
        compare(part(v, "fullscreenHint").text, "  \u00b7  \u2014")   // empty label, default statistics
        const bar = part(v, "topBar")
        tryVerify(() => Math.abs(bar.width - v.rowReport.pref) < 0.01)
        const collapsedWidth = bar.width
        mouseMove(bar, bar.width / 2, bar.height / 2)
        verify(v.toolbarHovered)
        // The bar is still narrower than its new content: the cells start at the left padding
        // and run past the right edge until the width catches up; the bar stays centred.
        verify(bar.width < v.rowReport.pref)
        compare(part(v, "barLogo").x, 9)
        fuzzyCompare(bar.x + bar.width / 2, 560, 1e-6)
        tryVerify(() => Math.abs(bar.width - v.rowReport.pref) < 0.01)
        verify(bar.width > collapsedWidth)
        // Leaving: the bar is wider than what is left, which sits centred in it.
        mouseMove(v, 1000, 600)
        verify(!v.toolbarHovered)
        verify(bar.width > v.rowReport.pref)
        const logo = part(v, "barLogo")
        fuzzyCompare(logo.x - 11, (bar.width - v.rowReport.pref) / 2, 1e-6)
        tryVerify(() => Math.abs(bar.width - collapsedWidth) < 0.01)
        // The last frames of the width animation may still be to come: the logo ends at the
        // padding once the animation has.
        tryCompare(logo, "x", 11)
    }

    function test_toolbar_tabs_data() {
        return [
            { tag: "files opens", start: 0, tab: "filesTab", panel: 2 },
            { tag: "files closes", start: 2, tab: "filesTab", panel: 0 },
            { tag: "stats over files", start: 2, tab: "statsTab", panel: 3 },
            { tag: "clip over stats", start: 3, tab: "clipTab", panel: 4 },
            { tag: "unknown value", start: 1, tab: "filesTab", panel: 2 },
        ]
    }
    function test_toolbar_tabs(d) {
        const v = view({ openPanel: d.start, keysPanelOpen: true })
        hoverBar(v)
        mouseClick(part(v, d.tab))
        compare(v.openPanel, d.panel)
        compare(v.keysPanelOpen, true)          // the panel tabs never touch the keys panel
        for (const [n, value] of [["filesTab", 2], ["clipTab", 4], ["statsTab", 3]])
            compare(part(v, n).active, d.panel === value, n)
        if (d.panel !== 0) {
            const title = { 2: "FILE TRANSFER", 3: "SESSION STATISTICS", 4: "CLIPBOARD" }[d.panel]
            compare(part(v, "panelTitle").text, title)
            const panel = part(v, "sidePanel")
            compare([at(v, panel).x, at(v, panel).y, panel.width, panel.height], [1120 - 296 - 22, 22, 296, 656])
        } else {
            none(v, "sidePanel")
        }
        if (d.tag === "stats over files") {
            // For looking at: the expanded toolbar over an open panel and the keys panel.
            v.controlEnabled = false
            waitForRendering(v)
            grabImage(v).save("session-view-toolbar.png")
            v.controlEnabled = true
        }
        mouseClick(part(v, "keysTab"))
        compare(v.keysPanelOpen, false)
        compare(v.openPanel, d.panel)
    }

    function test_window_buttons() {
        const v = view()
        const log = record(v)
        hoverBar(v)
        compare(part(part(v, "fullscreenButton"), "glyph").text, Glyphs.arrowsMaximize)
        mouseClick(part(v, "fullscreenButton"))
        mouseClick(part(v, "minimizeButton"))
        mouseClick(part(v, "endSessionButton"))
        compare(log, ["fullscreen", "minimize", "end"])
        v.fullscreen = true
        compare(part(part(v, "fullscreenButton"), "glyph").text, Glyphs.arrowsMinimize)
        colour(part(part(v, "endSessionButton"), "glyph").color, "#e0606f", 1)
        // A press on a button released elsewhere invokes nothing.
        log.length = 0
        const b = part(v, "minimizeButton")
        mousePress(b, 14, 14)
        mouseMove(b, 14, 60)
        mouseRelease(b, 14, 60)
        compare(log.filter(e => e === "minimize"), [])
    }

    // ---- send-keys panel ------------------------------------------------------------
    function test_send_keys_panel() {
        const v = view({ width: 1280, height: 760, keysPanelOpen: true })
        const log = record(v)
        const p = part(v, "sendKeysPanel")
        compare([p.x, p.y, p.width], [506, 50, 268])
        compare(p.height, 224 + part(p, "note").implicitHeight)
        compare(part(p, "heading").text, "SEND TO THE REMOTE RERI")
        const labels = ["Ctrl+Shift+Esc", "Alt+Tab", "Win", "Win+D", "Win+E", "Win+R", "Alt+F4", "PrtScn"]
        for (let i = 0; i < 8; ++i) {
            const chip = part(p, "chip" + i)
            compare(chip.label, labels[i])
            compare(chip.accented, i === 0)
            compare(chip.y, Math.floor(i / 2) * 36)
        }
        compare(part(p, "chip1").x, part(p, "chip0").width + 6)
        fuzzyCompare(part(p, "chip0").width + 6 + part(p, "chip1").width, 244, 1e-6)
        mouseClick(part(p, "chip5"))
        compare(log, ["combo 5"])
        compare(v.keysPanelOpen, true)
        // A press or a move on the panel's own surface reaches nothing beneath it; the wheel
        // passes through to the remote screen.
        log.length = 0
        mouseMove(part(p, "note"), 5, 5)
        mouseClick(part(p, "note"), 5, 5)
        mouseMove(part(p, "note"), 9, 7)
        compare(log, [])
        mouseWheel(part(p, "note"), 5, 5, 0, 120)
        compare(log.filter(e => e.startsWith("wheel")), ["wheel 0 53"])
        log.length = 0

        v.openPanel = 2
        compare([p.x, p.y], [358, 84])
        v.openPanel = 0
        v.controlEnabled = false
        compare(p.y, 84)
        v.controlEnabled = true
        compare(p.y, 50)
        mouseClick(part(p, "closeButton"))
        compare(v.keysPanelOpen, false)
        none(v, "sendKeysPanel")
        v.width = 480
        v.openPanel = 3
        v.keysPanelOpen = true
        compare(part(v, "sendKeysPanel").x, -42)
    }

    // ---- resize grips ---------------------------------------------------------------
    function test_resize_grips() {
        const v = view()
        const expect = {
            gripLeft: [1, 0, 12, 6, 676], gripRight: [2, 1114, 12, 6, 676], gripTop: [4, 12, 0, 1096, 6],
            gripBottom: [8, 12, 694, 1096, 6], gripTopLeft: [5, 0, 0, 12, 12], gripTopRight: [6, 1108, 0, 12, 12],
            gripBottomLeft: [9, 0, 688, 12, 12], gripBottomRight: [10, 1108, 688, 12, 12],
        }
        for (const n in expect) {
            const g = part(v, n)
            compare([g.edges, at(v, g).x, at(v, g).y, g.width, g.height], expect[n], n)
        }
        compare(part(v, "gripLeft").cursorShape, Qt.SizeHorCursor)
        compare(part(v, "gripTop").cursorShape, Qt.SizeVerCursor)
        compare(part(v, "gripTopLeft").cursorShape, Qt.SizeFDiagCursor)
        compare(part(v, "gripTopRight").cursorShape, Qt.SizeBDiagCursor)

        const log = record(v)
        const top = part(v, "gripTop")
        mouseMove(top, 100, 3)            // no button: only the cursor
        compare(log.filter(e => e.startsWith("resize")), [])
        mousePress(top, 100, 3)
        mouseMove(top, 110, 13)
        mouseRelease(top, 110, 13)
        compare(log.filter(e => e.startsWith("resize")), ["resize 4 10 10"])
        // Grips follow the size.
        v.width = 900
        compare(at(v, part(v, "gripRight")).x, 894)
        v.fullscreen = true
        none(v, "resizeHandles")
        v.fullscreen = false
        verify(findChild(v, "resizeHandles") !== null)
    }

    // ---- blink ------------------------------------------------------------------------
    function test_live_blink_runs_only_in_session() {
        const v = view()
        const t = part(v, "blinkTimer")
        compare(t.running, false)
        compare(part(v, "liveDot").opacity, 0.4)
        v.inSession = true
        compare(t.running, true)
        compare(t.interval, 800)
        tryCompare(v, "liveBlink", true, 2000)
        v.inSession = false
        compare(t.running, false)
        compare(v.liveBlink, true)      // kept, not reset
    }

    // While the session is being reconnected the top bar says so, as the dashboard's card does,
    // and stops its blink; live again, it reads LIVE and blinks. The window passes it on.
    function test_top_bar_reads_reconnecting_while_the_session_is_reconnected() {
        const v = view({ inSession: true })
        const t = part(v, "blinkTimer"), text = part(v, "liveText"), dot = part(v, "liveDot")
        compare(text.text, "LIVE")
        colour(text.color, "#e0606f", 1)
        v.reconnecting = true
        compare(text.text, "RECONNECTING\u2026")
        colour(text.color, "#e8c079", 1)
        compare(t.running, false)
        tryCompare(dot, "opacity", 0.4, 2000)
        // The bar makes room for the longer word.
        tryVerify(() => Math.abs(part(v, "topBar").width - v.rowReport.pref) < 0.01)
        compare(v.cellWidth(3), Math.ceil(text.implicitWidth))
        v.reconnecting = false
        compare(text.text, "LIVE")
        compare(t.running, true)

        const comp = Qt.createComponent(Qt.resolvedUrl("../../ui/session-window/SessionWindow.qml"))
        const win = createTemporaryObject(comp, tc)
        compare(win.reconnecting, false)
        win.reconnecting = true
        compare(win.view.reconnecting, true)
    }
}
