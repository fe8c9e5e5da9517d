import QtQuick
import QtTest
import Quelmark.Ui
import "helpers.js" as H

TestCase {
    id: tc
    // A TestCase is invisible by default, and an invisible item receives no mouse events.
    visible: true
    name: "Buttons"
    when: windowShown
    width: 600
    height: 300

    Component { id: iconButton; IconButton { y: 10 } }
    Component { id: actionButton; ActionButton { y: 10; width: 416 } }
    Component { id: textButton; TextButton { y: 10; width: 200 } }
    Component { id: panelButton; PanelIconButton { y: 10 } }
    Component { id: dangerButton; DangerButton { y: 10; width: 120 } }
    Component { id: keyChip; KeyComboChip { y: 10; width: 140 } }
    Component { id: spyComp; SignalSpy { signalName: "clicked" } }

    function child(item, name) { return findChild(item, name) }
    function colour(c, hex, a) { compare(H.diff(c, hex, a), "") }
    function hover(item, on) {
        if (on) mouseMove(item, item.width / 2, item.height / 2)
        else mouseMove(tc, tc.width - 1, tc.height - 1)
    }
    function clicks(item) { return createTemporaryObject(spyComp, tc, { target: item }) }

    function test_icon_button_colours_data() {
        return [
            { tag: "idle", hover: false, danger: false, plate: ["#000000", 0], glyph: ["#ffffff", 0.55] },
            { tag: "idle danger", hover: false, danger: true, plate: ["#000000", 0], glyph: ["#ffffff", 0.55] },
            { tag: "hovered", hover: true, danger: false, plate: ["#ffffff", 0.09], glyph: ["#ffffff", 0.55] },
            { tag: "hovered danger", hover: true, danger: true, plate: ["#e0473a", 1], glyph: ["#ffffff", 1] },
        ]
    }
    function test_icon_button_colours(d) {
        const b = createTemporaryObject(iconButton, tc, { icon: Glyphs.x, danger: d.danger, height: 44 })
        hover(b, d.hover)
        tryCompare(b, "hovered", d.hover)
        colour(child(b, "plate").color, d.plate[0], d.plate[1])
        colour(child(b, "glyph").color, d.glyph[0], d.glyph[1])
        compare(child(b, "area").cursorShape, Qt.ArrowCursor)
    }

    function test_icon_button_geometry_and_click() {
        const b = createTemporaryObject(iconButton, tc, { icon: Glyphs.minus, height: 44 })
        compare(b.width, 42)
        const g = child(b, "glyph")
        fuzzyCompare(g.x, (42 - g.width) / 2, 1e-6)
        fuzzyCompare(g.y, (44 - g.height) / 2, 1e-6)
        compare(g.font.pointSize, Theme.px(12))
        // A glyph wider than the button stays centred (negative x).
        g.fontSize = 60
        verify(g.width > 42)
        fuzzyCompare(g.x, (42 - g.width) / 2, 1e-6)
        verify(g.x < 0)
        // An empty icon still clicks.
        b.icon = ""
        const spy = clicks(b)
        mouseClick(b, 21, 10)
        compare(spy.count, 1)
    }

    function test_action_button_plate_data() {
        return [
            { tag: "idle", enabled: true, hover: false, press: false, plate: ["#2aa8d4", 1], label: ["#04141c", 1] },
            { tag: "hovered", enabled: true, hover: true, press: false, plate: ["#43b8e2", 1], label: ["#04141c", 1] },
            { tag: "pressed", enabled: true, hover: true, press: true, plate: ["#1a7aa0", 1], label: ["#04141c", 1] },
            { tag: "disabled", enabled: false, hover: true, press: true, plate: ["#2aa8d4", 0.2], label: ["#ffffff", 0.4] },
        ]
    }
    function test_action_button_plate(d) {
        const b = createTemporaryObject(actionButton, tc, { icon: Glyphs.arrowRight, label: "CONNECT",
                                                            enabled: d.enabled })
        const spy = clicks(b)
        hover(b, d.hover)
        if (d.press) mousePress(b, 100, 15)
        colour(b.color, d.plate[0], d.plate[1])
        colour(child(b, "labelText").color, d.label[0], d.label[1])
        colour(child(b, "glyph").color, "#04141c", 1)
        compare(child(b, "area").cursorShape, d.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor)
        if (d.press) mouseRelease(b, 100, 15)
        compare(spy.count, d.press && d.enabled ? 1 : 0)
    }

    function test_action_button_row_data() {
        return [{ tag: "with glyph", icon: "\uea1f" }, { tag: "label only", icon: "" }]
    }
    function test_action_button_row(d) {
        const b = createTemporaryObject(actionButton, tc, { icon: d.icon, label: "SIGN IN" })
        const g = child(b, "glyph"), l = child(b, "labelText")
        const content = (d.icon !== "" ? g.implicitWidth + 5 : 0) + l.implicitWidth
        fuzzyCompare(b.implicitWidth, content + 30, 1e-6)
        compare(g.visible, d.icon !== "")
        // The group is centred between the 14 and 16 paddings.
        const start = 14 + (416 - 30 - content) / 2
        fuzzyCompare(d.icon !== "" ? g.x : l.x, start, 1e-6)
        fuzzyCompare(l.x + l.width, start + content, 1e-6)
        compare(l.height, 30)
    }

    function test_outlined_buttons_data() {
        return [
            { tag: "text idle", comp: textButton, hover: false, fill: ["#000000", 0], border: ["#ffffff", 0.14], label: ["#ffffff", 0.55], pad: 26, cursor: Qt.ArrowCursor },
            { tag: "text hovered", comp: textButton, hover: true, fill: ["#ffffff", 0.04], border: ["#ffffff", 0.14], label: ["#ffffff", 0.92], pad: 26, cursor: Qt.ArrowCursor },
            { tag: "danger idle", comp: dangerButton, hover: false, fill: ["#e0473a", 0.16], border: ["#e0473a", 0.38], label: ["#f0807a", 1], pad: 18, cursor: Qt.ArrowCursor },
            { tag: "danger hovered", comp: dangerButton, hover: true, fill: ["#e0473a", 0.28], border: ["#e0473a", 0.38], label: ["#f0807a", 1], pad: 18, cursor: Qt.ArrowCursor },
        ]
    }
    function test_outlined_buttons(d) {
        const b = createTemporaryObject(d.comp, tc, { label: "END SESSION" })
        const spy = clicks(b)
        hover(b, d.hover)
        tryCompare(b, "hovered", d.hover)
        colour(b.color, d.fill[0], d.fill[1])
        colour(b.border.color, d.border[0], d.border[1])
        const l = child(b, "labelText")
        colour(l.color, d.label[0], d.label[1])
        compare(child(b, "area").cursorShape, d.cursor)
        fuzzyCompare(b.implicitWidth, l.implicitWidth + d.pad, 1e-6)
        // The label is centred at its natural width.
        fuzzyCompare(l.x, (b.width - l.implicitWidth) / 2, 1e-6)
        mouseClick(b, 5, 5)
        compare(spy.count, 1)
        b.label = ""
        compare(b.implicitWidth, d.pad)
    }

    function test_panel_icon_button_data() {
        return [
            { tag: "idle", hover: false, fill: ["#000000", 0], border: ["#ffffff", 0.09], glyph: ["#ffffff", 0.55] },
            { tag: "hovered", hover: true, fill: ["#ffffff", 0.06], border: ["#ffffff", 0.14], glyph: ["#ffffff", 0.92] },
        ]
    }
    function test_panel_icon_button(d) {
        const b = createTemporaryObject(panelButton, tc, { icon: Glyphs.x, size: 26 })
        compare(b.width, 26)
        compare(b.height, 26)
        hover(b, d.hover)
        tryCompare(b, "hovered", d.hover)
        colour(b.color, d.fill[0], d.fill[1])
        colour(b.border.color, d.border[0], d.border[1])
        const g = child(b, "glyph")
        colour(g.color, d.glyph[0], d.glyph[1])
        fuzzyCompare(g.x, (26 - g.width) / 2, 1e-6)
        compare(child(b, "area").cursorShape, Qt.PointingHandCursor)
        compare(b.radius, 8)
    }

    function test_key_chip_data() {
        return [
            { tag: "plain", hl: false, hover: false, fill: ["#ffffff", 0.04], border: ["#ffffff", 0.09], label: ["#ffffff", 0.92] },
            { tag: "plain hovered", hl: false, hover: true, fill: ["#2aa8d4", 0.12], border: ["#2aa8d4", 0.3], label: ["#2aa8d4", 1] },
            { tag: "highlighted", hl: true, hover: false, fill: ["#2aa8d4", 0.13], border: ["#2aa8d4", 0.3], label: ["#2aa8d4", 1] },
            { tag: "highlighted hovered", hl: true, hover: true, fill: ["#2aa8d4", 0.12], border: ["#2aa8d4", 1], label: ["#2aa8d4", 1] },
        ]
    }
    function test_key_chip(d) {
        const c = createTemporaryObject(keyChip, tc, { label: "Ctrl+Shift+Esc", highlighted: d.hl })
        compare(c.accented, d.hl)
        const spy = clicks(c)
        hover(c, d.hover)
        tryCompare(c, "hovered", d.hover)
        colour(c.color, d.fill[0], d.fill[1])
        colour(c.border.color, d.border[0], d.border[1])
        const l = child(c, "labelText")
        colour(l.color, d.label[0], d.label[1])
        compare(l.font.family, "JetBrains Mono")
        fuzzyCompare(l.x, (140 - l.width) / 2, 1e-6)
        fuzzyCompare(c.implicitWidth, l.implicitWidth, 1e-6)
        compare(c.height, 30)
        mouseClick(c, 10, 10)
        compare(spy.count, 1)
        c.label = ""
        compare(c.implicitWidth, 0)
    }
}
