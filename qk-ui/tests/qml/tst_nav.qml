import QtQuick
import QtTest
import Quelmark.Ui
import "helpers.js" as H

TestCase {
    id: tc
    // A TestCase is invisible by default, and an invisible item receives no mouse events.
    visible: true
    name: "Navigation"
    when: windowShown
    width: 400
    height: 200

    Component { id: navItem; NavItem { x: 10; y: 10; width: 176; icon: Glyphs.layoutDashboard; label: "Dashboard" } }
    Component { id: sectionTab; SectionTab { x: 10; y: 10; width: 200; icon: Glyphs.settings; label: "General" } }
    Component { id: spyComp; SignalSpy { signalName: "clicked" } }

    function child(item, name) { return findChild(item, name) }
    function colour(c, hex, a) { compare(H.diff(c, hex, a), "") }
    function hover(item, on) {
        if (on) mouseMove(item, item.width / 2, 19)
        else mouseMove(tc, tc.width - 1, tc.height - 1)
    }

    function test_nav_item_geometry_data() {
        return [
            { tag: "collapsed", expanded: false, badge: "", glyphX: 15 },
            { tag: "collapsed with badge", expanded: false, badge: "1", glyphX: 15 },
            { tag: "expanded", expanded: true, badge: "", glyphX: 11 },
            { tag: "expanded with badge", expanded: true, badge: "12", glyphX: 11 },
        ]
    }
    function test_nav_item_geometry(d) {
        const n = createTemporaryObject(navItem, tc, { expanded: d.expanded, badge: d.badge })
        const g = child(n, "glyph"), l = child(n, "labelText"), b = child(n, "badgePill")
        compare(n.height, 38)
        compare(g.x, d.glyphX)
        compare(g.width, 16)
        compare(l.visible, d.expanded)
        compare(b.visible, d.expanded && d.badge !== "")
        if (d.expanded) {
            compare(l.x, 39)
            if (d.badge === "") {
                compare(l.width, 176 - 49)
            } else {
                const p = child(n, "badgeText").implicitWidth + 12
                fuzzyCompare(b.width, p, 1e-6)
                fuzzyCompare(l.width, 176 - 61 - p, 1e-6)
                fuzzyCompare(b.x, 176 - 10 - p, 1e-6)
                compare(b.y, 11)
                compare(b.height, 16)
            }
        }
    }

    function test_nav_item_colours_data() {
        return [
            { tag: "active", active: true, enabled: true, hover: false, plate: ["#7d2028", 0.20], border: 1, glyph: ["#e8556a", 1], label: ["#e8556a", 1] },
            { tag: "active hovered", active: true, enabled: true, hover: true, plate: ["#7d2028", 0.20], border: 1, glyph: ["#e8556a", 1], label: ["#e8556a", 1] },
            { tag: "hovered", active: false, enabled: true, hover: true, plate: ["#ffffff", 0.06], border: 0, glyph: ["#ffffff", 0.45], label: ["#ffffff", 0.92] },
            { tag: "idle", active: false, enabled: true, hover: false, plate: ["#000000", 0], border: 0, glyph: ["#ffffff", 0.45], label: ["#ffffff", 0.92] },
            { tag: "disabled hovered", active: false, enabled: false, hover: true, plate: ["#000000", 0], border: 0, glyph: ["#ffffff", 0.12], label: ["#ffffff", 0.16] },
        ]
    }
    function test_nav_item_colours(d) {
        const n = createTemporaryObject(navItem, tc, { active: d.active, enabled: d.enabled, expanded: true })
        hover(n, d.hover)
        const plate = child(n, "plate")
        tryVerify(() => H.diff(plate.color, d.plate[0], d.plate[1]) === "")
        compare(plate.border.width, d.border)
        colour(plate.border.color, "#7d2028", 0.32)
        colour(child(n, "glyph").color, d.glyph[0], d.glyph[1])
        colour(child(n, "labelText").color, d.label[0], d.label[1])
        const m = child(n, "marker")
        compare(m.visible, d.active)
        compare(m.x, -7)
        compare(m.y, 10)
    }

    function test_nav_item_clicks_only_while_enabled() {
        const n = createTemporaryObject(navItem, tc, { active: true, enabled: false })
        const spy = createTemporaryObject(spyComp, tc, { target: n })
        compare(child(n, "area").cursorShape, Qt.ArrowCursor)
        mouseClick(n, 20, 19)
        compare(spy.count, 0)
        n.enabled = true
        compare(child(n, "area").cursorShape, Qt.PointingHandCursor)
        mouseClick(n, 20, 19)
        compare(spy.count, 1)
    }

    function test_nav_item_long_label_elides() {
        const n = createTemporaryObject(navItem, tc, { expanded: true, label: "A very long destination name indeed" })
        const l = child(n, "labelText")
        compare(l.width, 176 - 49)
        verify(l.truncated)
    }

    function test_section_tab_data() {
        return [
            { tag: "active", active: true, hover: false, plate: ["#2aa8d4", 0.13], border: 1, fg: ["#2aa8d4", 1], glyph: ["#2aa8d4", 1] },
            { tag: "active hovered", active: true, hover: true, plate: ["#2aa8d4", 0.13], border: 1, fg: ["#2aa8d4", 1], glyph: ["#2aa8d4", 1] },
            { tag: "hovered", active: false, hover: true, plate: ["#ffffff", 0.06], border: 0, fg: ["#ffffff", 0.55], glyph: ["#ffffff", 0.22] },
            { tag: "idle", active: false, hover: false, plate: ["#000000", 0], border: 0, fg: ["#ffffff", 0.55], glyph: ["#ffffff", 0.22] },
        ]
    }
    function test_section_tab(d) {
        const t = createTemporaryObject(sectionTab, tc, { active: d.active })
        const spy = createTemporaryObject(spyComp, tc, { target: t })
        hover(t, d.hover)
        tryCompare(t, "hovered", d.hover)
        const plate = child(t, "plate")
        colour(plate.color, d.plate[0], d.plate[1])
        compare(plate.border.width, d.border)
        colour(child(t, "labelText").color, d.fg[0], d.fg[1])
        colour(child(t, "glyph").color, d.glyph[0], d.glyph[1])
        compare(child(t, "glyph").x, 11)
        compare(child(t, "labelText").x, 36)
        compare(child(t, "labelText").width, 200 - 47)
        compare(t.height, 34)
        mouseClick(t, 50, 17)
        compare(spy.count, 1)  // the active tab still reports its click
    }
}
