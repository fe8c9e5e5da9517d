import QtQuick
import QtQuick.Window
import QtTest
import Quelmark.Ui
import "helpers.js" as H

TestCase {
    id: tc
    visible: true
    name: "MainWindow"
    when: windowShown

    Component { id: winComp; MainWindow {} }
    Component { id: spyComp; SignalSpy {} }

    function open(w, h, extra) {
        const props = Object.assign({ width: w || 1180, height: h || 700 }, extra || {})
        const win = createTemporaryObject(winComp, tc, props)
        win.visible = true
        win.requestActivate()
        tryVerify(() => win.active || win.visibility !== Window.Hidden)
        waitForRendering(win.contentItem)
        return win
    }
    function part(win, name) {
        const item = findChild(win.contentItem, name)
        verify(item !== null, "no item " + name)
        return item
    }
    // Position of `item` in window coordinates.
    function at(win, item) { return item.mapToItem(win.contentItem, 0, 0) }
    function spy(target, signalName) { return createTemporaryObject(spyComp, tc, { target: target, signalName: signalName }) }
    function colour(c, hex, a) { compare(H.diff(c, hex, a), "") }
    function settle(win) { tryCompare(win, "railWidth", win.railExpanded ? 190 : 60) }

    function test_window_settings() {
        const win = createTemporaryObject(winComp, tc)
        compare(win.visible, false)   // the shell shows it
        compare(win.title, "Quelmark")
        compare(win.width, 1180)
        compare(win.height, 700)
        compare(win.minimumWidth, 980)
        compare(win.minimumHeight, 620)
        verify(win.flags & Qt.FramelessWindowHint)
        compare(win.color.a, 0)
        compare(findChild(win.contentItem, "consentTimer").running, false)
        const frame = findChild(win.contentItem, "frame")
        compare(frame.radius, 14)
        colour(frame.color, "#040c14", 1)
        colour(frame.border.color, "#ffffff", 0.09)
    }

    function test_layout_data() {
        return [
            { tag: "1180x700 collapsed", w: 1180, h: 700, pinned: false },
            { tag: "1180x700 expanded", w: 1180, h: 700, pinned: true },
            { tag: "980x620 collapsed", w: 980, h: 620, pinned: false },
            { tag: "980x620 expanded", w: 980, h: 620, pinned: true },
        ]
    }
    function test_layout(d) {
        const win = open(d.w, d.h, { railPinned: d.pinned })
        settle(win)
        const rw = d.pinned ? 190 : 60
        const W = d.w, H = d.h
        const title = part(win, "titleArea")
        compare([title.x, title.y, title.width, title.height], [0, 0, W, 44])
        compare(at(win, part(win, "titleRule")).y, 43)
        // Title row: toggle, wordmark, gap, pill, three buttons.
        compare(at(win, part(win, "railToggle")).x, 10)
        compare(at(win, part(win, "titleWordmark")).x, 52)
        compare(at(win, part(win, "minimizeButton")).x, W - 154)
        compare(at(win, part(win, "maximizeButton")).x, W - 102)
        compare(at(win, part(win, "closeButton")).x, W - 50)
        const pill = part(win, "serverPill"), status = part(win, "serverStatus")
        const wm = part(win, "titleWordmark")
        const gap = pill.x - 10 - (wm.x + wm.width + 10)
        fuzzyCompare(pill.width - gap, status.implicitWidth + 57, 1e-6)
        fuzzyCompare(pill.x + pill.width, W - 154 - 10, 1e-6)
        compare(part(win, "serverDot").x, 10)
        compare(status.x, 23)
        // Body, rail and page area.
        const body = part(win, "body"), page = part(win, "pageArea"), rail = part(win, "rail")
        compare([body.y, body.height], [44, H - 44])
        compare(rail.width, rw)
        compare([page.x, page.width, page.height], [rw, W - rw, H - 44])
        compare(part(win, "logoRow").y, 14)
        compare(part(win, "logo").x, 15)
        compare(part(win, "navGroup").y, 68)
        compare([part(win, "navDashboard").y, part(win, "navMachines").y, part(win, "navSession").y,
                 part(win, "navHistory").y], [0, 41, 82, 123])
        compare(part(win, "navDashboard").x, 7)
        compare(part(win, "navDashboard").width, rw - 14)
        const bottom = part(win, "bottomGroup")
        compare(bottom.y + bottom.height, H - 44 - 14)
        compare(part(win, "accountEntry").y, 43)
        compare(part(win, "avatar").x, d.pinned ? 9 : 8)
        compare(part(win, "railEdge").x, rw - 1)
        const wordmark = part(win, "wordmarkSlot"), chip = part(win, "chipSlot")
        compare(wordmark.item !== null, d.pinned)
        compare(chip.item !== null, d.pinned)
        if (d.pinned) {
            compare(wordmark.x, 56)
            compare(chip.x, 50)
        }
    }

    function test_notices_move_the_body() {
        const win = open()
        const body = part(win, "body")
        win.lockoutVisible = true
        compare(part(win, "lockoutSlot").y, 44)
        compare(body.y, 90)
        win.bannerVisible = true
        compare(part(win, "bannerSlot").y, 90)
        compare(body.y, 128)
        compare(body.height, 700 - 128)
        mouseClick(part(win, "lockoutClose"))
        compare(win.lockoutVisible, false)
        compare(part(win, "lockoutSlot").item, null)
        compare(part(win, "bannerSlot").y, 44)
        compare(body.y, 82)
        win.bannerVisible = false
        compare(body.y, 44)
    }

    // The notice of an unattended session lies under the banner, names the viewer and stays
    // until it is closed.
    function test_unattended_notice() {
        const win = open(1180, 700, { lockoutVisible: true, bannerVisible: true, unattendedNoticeVisible: true,
                                      unattendedNoticeText: "Ada's laptop (Reri 000 002 002) connected by unattended access." })
        const body = part(win, "body"), slot = part(win, "unattendedNoticeSlot")
        compare(slot.y, 44 + 46 + 38)
        compare(slot.item.height, 46)
        compare(body.y, 44 + 46 + 38 + 46)
        compare(part(win, "unattendedNoticeTitle").text, "Unattended session started")
        compare(part(win, "unattendedNoticeText").text, "Ada's laptop (Reri 000 002 002) connected by unattended access.")
        colour(part(win, "unattendedNotice").color, "#2aa8d4", 0.13)
        compare(part(win, "unattendedNoticeClose").x, 1180 - 6 - 42)
        win.lockoutVisible = false
        win.bannerVisible = false
        compare(slot.y, 44)
        compare(body.y, 90)
        mouseClick(part(win, "unattendedNoticeClose"))
        compare(win.unattendedNoticeVisible, false)
        compare(slot.item, null)
        compare(body.y, 44)
    }

    function test_hover_anywhere_over_the_rail_keeps_it_open() {
        const win = open()
        const rail = part(win, "rail")
        compare(win.railExpanded, false)
        // Onto an entry, which has a hover area of its own above the rail's.
        mouseMove(part(win, "navMachines"), 20, 19)
        tryCompare(win, "railExpanded", true)
        settle(win)
        compare(win.railWidth, 190)
        verify(part(win, "wordmarkSlot").item !== null)
        // Along the rail, over the account entry and the empty filler: it stays open.
        mouseMove(part(win, "accountEntry"), 10, 20)
        compare(win.railExpanded, true)
        mouseMove(rail, 100, rail.height / 2)
        compare(win.railExpanded, true)
        // Off the rail: labels, wordmark and chip go at once; the width follows.
        mouseMove(part(win, "pageArea"), 400, 300)
        tryCompare(win, "railExpanded", false)
        compare(part(win, "wordmarkSlot").item, null)
        compare(part(win, "chipSlot").item, null)
        settle(win)
        // Pinned, the pointer plays no part.
        win.railPinned = true
        compare(win.railExpanded, true)
        mouseMove(part(win, "pageArea"), 400, 310)
        compare(win.railExpanded, true)
    }

    function test_hover_off_before_the_animation_ends_turns_back() {
        const win = open()
        mouseMove(part(win, "rail"), 30, 300)
        tryVerify(() => win.railWidth > 60)
        mouseMove(part(win, "pageArea"), 500, 300)
        // The width when the pointer left; from there it may only shrink.
        const atTurn = win.railWidth
        if (atTurn >= 190) skip("the expansion ended before the pointer left (a busy machine)")
        let widest = atTurn
        const watch = function() { widest = Math.max(widest, win.railWidth) }
        win.railWidthChanged.connect(watch)
        tryCompare(win, "railWidth", 60)
        win.railWidthChanged.disconnect(watch)
        verify(widest <= atTurn, "grew to " + widest + " after turning at " + atTurn)
    }

    function test_drag_moves_the_window() {
        const win = open()
        const moves = spy(win, "moveWindow")
        const wm = part(win, "titleWordmark")
        mousePress(wm, 10, 20)
        mouseMove(wm, 25, 27, -1, Qt.LeftButton)
        mouseRelease(wm, 25, 27)
        verify(moves.count >= 1)
        compare(moves.signalArguments[moves.count - 1][0], 15)
        compare(moves.signalArguments[moves.count - 1][1], 7)
        // A press without movement, and a drag that starts on the toggle, move nothing.
        moves.clear()
        mouseClick(wm, 10, 20)
        const toggle = part(win, "railToggle")
        mousePress(toggle, 16, 15)
        mouseMove(toggle, 30, 25, -1, Qt.LeftButton)
        mouseRelease(toggle, 30, 25)
        compare(moves.count, 0)
    }

    function test_window_buttons_and_rail_toggle() {
        const win = open()
        const minimize = spy(win, "minimizeWindow"), maximize = spy(win, "toggleMaximized"),
              close = spy(win, "closeWindow")
        mouseClick(part(win, "minimizeButton"))
        mouseClick(part(win, "maximizeButton"))
        mouseClick(part(win, "closeButton"))
        compare([minimize.count, maximize.count, close.count], [1, 1, 1])
        compare(part(win, "maximizeButton").icon, Glyphs.arrowsMaximize)
        win.windowMaximized = true
        compare(part(win, "maximizeButton").icon, Glyphs.arrowsMinimize)
        verify(part(win, "closeButton").danger)
        const glyph = part(win, "railToggleGlyph")
        compare(glyph.text, Glyphs.layoutSidebarLeftExpand)
        colour(glyph.color, "#ffffff", 0.55)
        mouseClick(part(win, "railToggle"))
        compare(win.railPinned, true)
        compare(glyph.text, Glyphs.layoutSidebarLeftCollapse)
        colour(glyph.color, "#2aa8d4", 1)
        compare(part(win, "railToggleArea").cursorShape, Qt.PointingHandCursor)
    }

    function test_server_pill_data() {
        return [
            { tag: "offline", online: false, text: "ZA-RAVURAZ OFFLINE", fill: ["#e0473a", 0.16], border: ["#e0473a", 0.38], dot: "#e0473a", ink: "#f0807a" },
            { tag: "online", online: true, text: "ZA-RAVURAZ ONLINE", fill: ["#2aa8d4", 0.13], border: ["#2aa8d4", 0.30], dot: "#2aa8d4", ink: "#2aa8d4" },
        ]
    }
    function test_server_pill(d) {
        const win = open(1180, 700, { homebaseOnline: d.online })
        const pill = part(win, "serverPill"), status = part(win, "serverStatus")
        compare(status.text, d.text)
        colour(pill.color, d.fill[0], d.fill[1])
        colour(pill.border.color, d.border[0], d.border[1])
        colour(part(win, "serverDot").color, d.dot, 1)
        colour(status.color, d.ink, 1)
    }

    function test_navigation_entries() {
        const win = open()
        const dash = part(win, "navDashboard"), machines = part(win, "navMachines"),
              session = part(win, "navSession"), history = part(win, "navHistory"),
              settings = part(win, "navSettings")
        compare([dash.icon, machines.icon, session.icon, history.icon, settings.icon],
                [Glyphs.layoutDashboard, Glyphs.deviceDesktop, Glyphs.plugConnected, Glyphs.history, Glyphs.settings])
        compare([dash.label, machines.label, session.label, history.label, settings.label],
                ["Dashboard", "My Machines", "Session", "History", "Settings"])
        mouseClick(settings)
        compare(win.currentPage, 1)
        compare([dash.active, machines.active, settings.active], [false, false, true])
        mouseClick(machines)
        compare(win.currentPage, 2)
        mouseClick(dash)
        compare(win.currentPage, 0)
        // Session: clickable and badged only during a session; History never.
        const sessionWindow = spy(win, "showSessionWindow")
        mouseClick(session)
        compare(sessionWindow.count, 0)
        compare(session.enabled, false)
        mouseClick(history)
        compare(win.currentPage, 0)
        win.inSession = true
        win.railPinned = true
        compare(session.active, true)
        compare(session.badge, "1")
        compare(dash.active, true)   // alongside the page entry
        mouseClick(session)
        compare(sessionWindow.count, 1)
        compare(win.currentPage, 0)
        // The account entry opens the account view.
        mouseClick(part(win, "accountArea"))
        compare(win.accountOpen, true)
        compare(part(win, "accountArea").cursorShape, Qt.PointingHandCursor)
    }

    function test_consent_tick_data() {
        return [
            { tag: "30", left: 30, after: 29, refused: false },
            { tag: "2", left: 2, after: 1, refused: false },
            { tag: "1", left: 1, after: 1, refused: true },
            { tag: "0", left: 0, after: 0, refused: true },
            { tag: "-3", left: -3, after: -3, refused: true },
        ]
    }
    function test_consent_tick(d) {
        const win = createTemporaryObject(winComp, tc)
        const answers = spy(win, "answerConsent")
        let openAtAnswer = null
        win.answerConsent.connect(function() { openAtAnswer = win.consentOpen })
        win.consentSecondsLeft = d.left
        win.consentOpen = true
        win.consentTick()
        compare(win.consentSecondsLeft, d.after)
        compare(answers.count, d.refused ? 1 : 0)
        compare(win.consentOpen, !d.refused)
        if (d.refused) {
            compare([answers.signalArguments[0][0], answers.signalArguments[0][1]], [false, false])
            compare(openAtAnswer, false)   // closed before the answer goes out
        }
    }

    function test_consent_countdown_runs_in_real_time() {
        const win = createTemporaryObject(winComp, tc)
        const answers = spy(win, "answerConsent")
        const timer = findChild(win.contentItem, "consentTimer")
        win.consentSecondsLeft = 2
        win.consentOpen = true
        compare(timer.running, true)
        tryCompare(win, "consentSecondsLeft", 1, 5000)
        tryCompare(answers, "count", 1, 5000)
        compare(win.consentOpen, false)
        compare(timer.running, false)
        // Closing before the end stops the countdown with no answer from the timer.
        win.consentSecondsLeft = 30
        win.consentOpen = true
        win.consentOpen = false
        compare(timer.running, false)
        // More than a tick of the countdown in which the seconds must NOT go down: nothing
        // announces that, so a bounded time on purpose.
        wait(1300)
        compare(win.consentSecondsLeft, 30)
        compare(answers.count, 1)
    }

    function test_own_handlers() {
        const win = createTemporaryObject(winComp, tc)
        win.showSettings(); compare(win.currentPage, 1)
        win.showMachines(); compare(win.currentPage, 2)
        win.showDashboard(); compare(win.currentPage, 0)
        win.showAccount(); compare(win.accountOpen, true)
        win.showAccount(); compare(win.accountOpen, true)
        const shown = spy(win, "showSessionWindow")
        win.openSession()
        compare(shown.count, 1)
        compare(win.currentPage, 0)
        compare(win.pinEntryCells.length, 8)
        verify(win.pinEntryCells.every(c => c === ""))
    }

    function test_lockout_texts() {
        const win = open(1180, 700, { lockoutVisible: true })
        const title = part(win, "lockoutTitle"), detail = part(win, "lockoutDetail")
        compare(title.text, "3 wrong PIN attempts \u2014 your PIN has been replaced")
        compare(detail.text, "This reri won't accept connections for 5 seconds. Read out the new PIN above.")
        win.lockoutAttempts = 1
        win.lockoutSeconds = 1
        compare(title.text, "1 wrong PIN attempts \u2014 your PIN has been replaced")
        compare(detail.text, "This reri won't accept connections for 1 seconds. Read out the new PIN above.")
        colour(part(win, "pinLockoutNotice").color, "#d8a03a", 0.13)
        colour(title.color, "#e8c079", 1)
        compare(part(win, "lockoutGlyph").text, Glyphs.shieldLock)
        compare(part(win, "lockoutGlyph").x, 16)
        compare(part(win, "lockoutText").x, 16 + 18 + 11)
        compare(part(win, "lockoutClose").x, 1180 - 6 - 42)
        compare(detail.elide, Text.ElideRight)
        compare(part(win, "lockoutRule").y, 45)
    }

    function test_banner_texts_and_a_long_line() {
        const win = open(980, 620, { bannerVisible: true, bannerText: "session ended: peer went away" })
        const message = part(win, "bannerMessage"), close = part(win, "bannerClose")
        const banner = part(win, "warningBanner"), body = part(win, "body")
        compare(message.text, "session ended: peer went away")
        colour(banner.color, "#7d2028", 0.18)
        colour(message.color, "#e0606f", 1)
        compare(message.x, 16 + 18 + 10)
        compare(close.x, 980 - 6 - 42)
        compare(banner.height, 38)
        compare(message.lineCount, 1)
        // A text wider than the window wraps: the strip grows with it, the body moves down
        // below it, and the close button stays in reach.
        const failure = "enroll: key/cert error: csr params: DNS name \"Ordinateur-de-Bérénice-au-bureau-du-"
            + "troisième-étage-près-de-la-fenêtre-côté-jardin-et-de-la-cour\" is not ASCII (IA5String required); "
            + "the reri stays offline until it can enrol"
        win.bannerText = failure
        compare(message.lineCount, 2)
        verify(!message.truncated)
        compare(banner.height, message.implicitHeight + 20)
        verify(banner.height > 38)
        compare(body.y, 44 + banner.height)
        compare(part(win, "bannerRule").y, banner.height - 1)
        compare(close.x, 980 - 6 - 42)
        verify(message.x + message.width <= close.x)
        // One without a space to break at wraps too; past four lines the rest is elided.
        win.bannerText = "send-rpc/open-stream/".repeat(60)
        compare(message.lineCount, 4)
        verify(message.truncated)
        compare(body.y, 44 + banner.height)
        verify(message.clip)
        mouseClick(close)
        compare(win.bannerVisible, false)
        compare(win.bannerText, "send-rpc/open-stream/".repeat(60))
        // An empty line still shows the strip with its glyph and close button.
        win.bannerText = ""
        win.bannerVisible = true
        compare(part(win, "bannerSlot").item.height, 38)
    }

    function test_wordmark_mark_and_chip() {
        const win = open(1180, 700, { railPinned: true })
        settle(win)
        compare(part(win, "wordmark").text, "QUELMARK")
        compare(part(win, "chipName").text, "Sign in")
        compare(part(win, "chipStatus").text, "optional")
        compare(part(win, "signedInSlot").item, null)
        colour(part(win, "avatar").border.color, "#2aa8d4", 0.30)
        win.accountName = "<b>ada</b>"
        win.signedIn = true
        // Outside strings show as they are, never as markup.
        compare(part(win, "chipName").text, "<b>ada</b>")
        compare(part(win, "chipName").textFormat, Text.PlainText)
        compare(part(win, "chipStatus").text, "signed in")
        verify(part(win, "signedInSlot").item !== null)
        colour(part(win, "avatar").border.color, "#2aa8d4", 1)
        // A long name elides inside the entry.
        win.accountName = "a very long account name that cannot fit in the rail"
        const chip = part(win, "chipSlot")
        verify(chip.x + chip.width <= part(win, "accountEntry").width - 9 + 1e-6)
        compare(part(win, "chipName").elide, Text.ElideRight)
        // Signed out while collapsed: the mark goes with signedIn alone.
        win.railPinned = false
        mouseMove(part(win, "pageArea"), 400, 300)
        tryCompare(win, "railExpanded", false)
        verify(part(win, "signedInSlot").item !== null)
        win.signedIn = false
        compare(part(win, "signedInSlot").item, null)
    }

    function test_pages_are_fresh_per_showing() {
        const win = open()
        const dash = part(win, "dashboardSlot"), settings = part(win, "settingsSlot"),
              machines = part(win, "machinesSlot")
        const first = dash.item
        verify(first !== null)
        win.pinEntry = "1234"
        win.currentPage = 1
        compare(dash.item, null)
        verify(settings.item !== null)
        win.currentPage = 0
        verify(dash.item !== null)
        verify(dash.item !== first)
        compare(win.pinEntry, "1234")
        win.currentPage = 3
        compare([dash.item, settings.item, machines.item], [null, null, null])
        win.currentPage = 2
        verify(machines.item !== null)
        // An equal value keeps the instance.
        const kept = machines.item
        win.currentPage = 2
        compare(machines.item, kept)
    }

    // A handler whose first write closes its own page or overlay still makes the writes after
    // it: the window ends with every value the handler sets.
    function test_handlers_that_close_their_page_finish_data() {
        return [
            { tag: "dashboard to the unattended settings", slot: "dashboardSlot", start: { currentPage: 0 },
              call: v => v.openUnattendedSettings(), want: { currentPage: 1, settingsSection: 4 } },
            { tag: "account view closed", slot: "accountSlot",
              start: { accountOpen: true, accountShowCreate: true, accountAwaitingApproval: true,
                       accountMessage: "login failed", totpEnrolling: true, totpUnattended: true },
              call: v => v.closeAccount(),
              want: { accountOpen: false, accountShowCreate: false, accountAwaitingApproval: false,
                      accountMessage: "", totpEnrolling: false, totpUnattended: false } },
            { tag: "saved reri picked in My Machines", slot: "machinesSlot", start: { currentPage: 2, pinEntry: "12" },
              call: v => v.connectSavedReri("234 567 890", "Desk 1"),
              want: { currentPage: 0, connectTargetName: "Desk 1", pinEntry: "" } },
        ]
    }
    function test_handlers_that_close_their_page_finish(d) {
        const win = open(1180, 700, d.start)
        const slot = part(win, d.slot)
        const page = slot.item
        verify(page !== null)
        d.call(page)
        verify(slot.item !== page, "the page is gone")
        for (const name in d.want)
            compare(win[name], d.want[name], name)
    }

    function test_dialogs_lie_over_everything_in_slot_order() {
        const win = open()
        const clip = part(win, "frameClip")
        win.accountOpen = true
        win.keyChangedOpen = true
        win.setupNeeded = true
        win.setupMessage = "no homebase configured"
        const slots = ["unattendedSlot", "keyChangedSlot", "accountSlot", "setupSlot", "consentSlot"]
        const order = slots.map(n => Array.from(clip.children).indexOf(part(win, n)))
        for (let i = 1; i < order.length; ++i)
            verify(order[i] > order[i - 1])
        verify(order[0] > Array.from(clip.children).indexOf(part(win, "body")))
        // The setup panel lies over the other open overlays and takes the press over the
        // title area.
        compare(part(win, "consentSlot").item, null)
        const minimize = spy(win, "minimizeWindow")
        mouseClick(part(win, "minimizeButton"))
        compare(minimize.count, 0)
        // The page stays alive beneath the dialogs.
        verify(part(win, "dashboardSlot").item !== null)
        compare(part(win, "setupText").text, "no homebase configured")
        // An incoming request lies over every other overlay, so it is never refused unseen.
        win.consentOpen = true
        compare(clip.childAt(500, 20), part(win, "consentSlot"))
        const answers = spy(win, "answerConsent")
        mouseClick(part(win, "consentDenyArea"))
        compare(answers.count, 1)
    }

    // Qt Quick gives every Text the static-text role with its text as the name, and none to
    // rectangles and touch areas: the labelled nodes are the Texts, with these texts.
    function test_accessible_texts() {
        const win = open(1180, 700, { railPinned: true })
        settle(win)
        const labels = {
            railToggleGlyph: Glyphs.layoutSidebarLeftCollapse, titleQuel: "QUEL", titleMark: "MARK",
            serverStatus: "ZA-RAVURAZ OFFLINE", avatarGlyph: Glyphs.user, wordmark: "QUELMARK",
            chipName: "Sign in", chipStatus: "optional"
        }
        for (const n in labels) {
            const t = part(win, n)
            verify(t.toString().startsWith("QQuickText") || t.toString().indexOf("IconGlyph") === 0
                   || t.hasOwnProperty("textFormat"), n)
            compare(t.text, labels[n], n)
        }
        compare(findChild(part(win, "minimizeButton"), "glyph").text, Glyphs.minus)
        compare(findChild(part(win, "maximizeButton"), "glyph").text, Glyphs.arrowsMaximize)
        compare(findChild(part(win, "closeButton"), "glyph").text, Glyphs.x)
        win.homebaseOnline = true
        compare(part(win, "serverStatus").text, "ZA-RAVURAZ ONLINE")
    }

    function test_teardown_with_every_child_present() {
        const win = open(1180, 700, { railPinned: true, signedIn: true, lockoutVisible: true, bannerVisible: true,
                                      consentOpen: true, unattendedPromptOpen: true, keyChangedOpen: true,
                                      accountOpen: true, setupNeeded: true })
        settle(win)
        const slots = ["lockoutSlot", "bannerSlot", "wordmarkSlot", "signedInSlot", "chipSlot", "dashboardSlot",
                       "consentSlot", "unattendedSlot", "keyChangedSlot", "accountSlot", "setupSlot"]
        for (const n of slots)
            verify(part(win, n).item !== null, n)
        const timer = findChild(win.contentItem, "consentTimer")
        compare(timer.running, true)
        win.destroy()
        // Nothing of the window is left to tick: the timer goes with it (at the end of the
        // event loop's turn).
        tryVerify(() => timer === null || !timer.running)
    }
}
