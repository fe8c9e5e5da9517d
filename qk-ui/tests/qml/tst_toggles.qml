import QtQuick
import QtTest
import Quelmark.Ui
import QkTest
import "helpers.js" as H

TestCase {
    id: tc
    // A TestCase is invisible by default, and an invisible item receives no mouse events.
    visible: true
    name: "Toggles"
    when: windowShown
    width: 400
    height: 200

    // The two-way pattern: the value comes in from `setting`, goes out through `toggled`.
    Component {
        id: boundSwitch
        Item {
            property bool setting: false
            readonly property alias sw: sw
            ToggleSwitch { id: sw; x: 10; y: 10; checked: parent.setting; onToggled: (c) => parent.setting = c }
        }
    }
    Component { id: chip; ToggleChip { x: 10; y: 10; width: 90; label: ".pdf" } }
    Component { id: spyComp; SignalSpy {} }

    function child(item, name) { return findChild(item, name) }
    function colour(c, hex, a) { compare(H.diff(c, hex, a), "") }

    function test_switch_click_flips_and_reports() {
        const holder = createTemporaryObject(boundSwitch, tc)
        const sw = holder.sw
        const spy = createTemporaryObject(spyComp, tc, { target: sw, signalName: "toggled" })
        compare(sw.width, 38)
        compare(sw.height, 20)
        compare(child(sw, "knob").x, 2)
        mouseClick(sw, 19, 10)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], true)
        compare(holder.setting, true)
        compare(sw.checked, true)
        tryCompare(child(sw, "knob"), "x", 22, 2000)
        colour(sw.color, "#7d2028", 1)
        colour(sw.border.color, "#7d2028", 0.5)
    }

    // A test that held the animations' time gives it back, passed or failed.
    function cleanup() { AnimationClock.release() }

    function test_switch_knob_animates() {
        const holder = createTemporaryObject(boundSwitch, tc)
        const spy = createTemporaryObject(spyComp, tc, { target: holder.sw, signalName: "toggled" })
        const knob = child(holder.sw, "knob")
        const shadow = child(holder.sw, "shadow")
        // The animation's time is the test's: it is seen halfway however fast the machine draws.
        AnimationClock.hold()
        holder.setting = true
        // Changed from outside: the knob slides over 150 ms, its shadow with it, and reports nothing.
        compare(knob.x, 2)
        AnimationClock.step(75)
        verify(knob.x > 2 && knob.x < 22, "halfway the knob is on its way: " + knob.x)
        compare(shadow.x, knob.x)
        AnimationClock.step(74)
        verify(knob.x < 22, "the slide is not over before 150 ms: " + knob.x)
        AnimationClock.step(1)
        compare(knob.x, 22)
        compare(shadow.x, 22)
        compare(spy.count, 0)
    }

    function test_switch_two_quick_clicks() {
        const holder = createTemporaryObject(boundSwitch, tc)
        const spy = createTemporaryObject(spyComp, tc, { target: holder.sw, signalName: "toggled" })
        mouseClick(holder.sw, 19, 10)
        mouseClick(holder.sw, 19, 10)
        compare(spy.count, 2)
        compare(spy.signalArguments[0][0], true)
        compare(spy.signalArguments[1][0], false)
        compare(holder.setting, false)
        tryCompare(child(holder.sw, "knob"), "x", 2, 2000)
    }

    function test_switch_colours_data() {
        return [
            { tag: "off", enabled: true, checked: false, fill: ["#ffffff", 0.10], border: ["#ffffff", 0.08], knob: ["#ffffff", 1] },
            { tag: "on", enabled: true, checked: true, fill: ["#7d2028", 1], border: ["#7d2028", 0.5], knob: ["#ffffff", 1] },
            { tag: "disabled off", enabled: false, checked: false, fill: ["#ffffff", 0.05], border: ["#ffffff", 0.08], knob: ["#ffffff", 0.3] },
            { tag: "disabled on", enabled: false, checked: true, fill: ["#ffffff", 0.05], border: ["#7d2028", 0.5], knob: ["#ffffff", 0.3] },
        ]
    }
    function test_switch_colours(d) {
        const holder = createTemporaryObject(boundSwitch, tc, { setting: d.checked })
        const sw = holder.sw
        sw.enabled = d.enabled
        const spy = createTemporaryObject(spyComp, tc, { target: sw, signalName: "toggled" })
        colour(sw.color, d.fill[0], d.fill[1])
        colour(sw.border.color, d.border[0], d.border[1])
        colour(child(sw, "knob").color, d.knob[0], d.knob[1])
        compare(child(sw, "knob").x, d.checked ? 22 : 2)
        const shadow = child(sw, "shadow")
        colour(shadow.color, "#000000", 0.4)
        compare(shadow.blur, 4)
        compare(child(sw, "area").cursorShape, d.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor)
        mouseClick(sw, 19, 10)
        compare(spy.count, d.enabled ? 1 : 0)
        compare(holder.setting, d.enabled ? !d.checked : d.checked)
    }

    function test_chip_data() {
        return [
            { tag: "active", active: true, hover: false, fill: ["#2aa8d4", 0.12], border: ["#2aa8d4", 0.30], label: ["#2aa8d4", 1] },
            { tag: "active hovered", active: true, hover: true, fill: ["#2aa8d4", 0.12], border: ["#2aa8d4", 0.30], label: ["#2aa8d4", 1] },
            { tag: "hovered", active: false, hover: true, fill: ["#2aa8d4", 0.08], border: ["#2aa8d4", 0.20], label: ["#ffffff", 0.92] },
            { tag: "idle", active: false, hover: false, fill: ["#ffffff", 0.05], border: ["#ffffff", 0.09], label: ["#ffffff", 0.55] },
        ]
    }
    function test_chip(d) {
        const c = createTemporaryObject(chip, tc, { active: d.active })
        const spy = createTemporaryObject(spyComp, tc, { target: c, signalName: "clicked" })
        if (d.hover) mouseMove(c, 45, 13)
        else mouseMove(tc, 399, 199)
        tryCompare(c, "hovered", d.hover)
        colour(c.color, d.fill[0], d.fill[1])
        colour(c.border.color, d.border[0], d.border[1])
        const l = child(c, "labelText")
        colour(l.color, d.label[0], d.label[1])
        compare(l.x, 10)
        compare(l.width, 70)
        compare(c.height, 26)
        fuzzyCompare(c.implicitWidth, l.implicitWidth + 20, 1e-6)
        mouseClick(c, 45, 13)
        compare(spy.count, 1)
        compare(c.active, d.active)  // a click never changes `active`
    }
}
