import QtQuick
import QtTest
import Quelmark.Ui
import "helpers.js" as H

TestCase {
    id: tc
    // A TestCase is invisible by default, and an invisible item receives no mouse events.
    visible: true
    name: "Forms"
    when: windowShown
    width: 500
    height: 400

    Component { id: field; TextField { x: 20; y: 20; width: 200; placeholder: "Username" } }
    // Two-way use: the value comes in from `value` and goes out through `selected`.
    Component {
        id: dropdown
        Item {
            property int value: 1
            property var choices: ["60", "30", "15"]
            readonly property alias box: box
            DropdownSelect {
                id: box
                x: 20; y: 20; width: 140
                options: parent.choices
                currentIndex: parent.value
                onSelected: (i) => parent.value = i
            }
        }
    }
    Component { id: spyComp; SignalSpy {} }

    function child(item, name) { return findChild(item, name) }
    function colour(c, hex, a) { compare(H.diff(c, hex, a), "") }
    // Keys reach an item only in the active window.
    function initTestCase() {
        tc.Window.window.requestActivate()
        tryVerify(() => tc.Window.active)
    }
    function away() { mouseMove(tc, tc.width - 1, tc.height - 1) }

    function test_text_field_placeholder_follows_text() {
        const f = createTemporaryObject(field, tc)
        const ph = child(f, "placeholderText")
        compare(ph.visible, true)
        compare(ph.x, 0)
        compare(child(f, "content").x, 10)
        compare(child(f, "input").width, 180)
        fuzzyCompare(ph.y, (30 - ph.height) / 2, 1e-6)
        colour(ph.color, "#ffffff", 0.30)
        mouseClick(f, 100, 15)
        verify(f.inputFocused)
        compare(ph.visible, true)   // focus plays no part
        keyClick(Qt.Key_A)
        compare(f.text, "a")
        compare(ph.visible, false)
        keyClick(Qt.Key_Backspace)
        compare(ph.visible, true)
        f.text = "set by the screen"
        compare(ph.visible, false)
        f.text = ""
        compare(ph.visible, true)
    }

    function test_text_field_border_data() {
        return [
            { tag: "idle", focus: false, hover: false, border: ["#ffffff", 0.09] },
            { tag: "hovered", focus: false, hover: true, border: ["#ffffff", 0.22] },
            { tag: "focused", focus: true, hover: false, border: ["#2aa8d4", 1] },
            { tag: "focused hovered", focus: true, hover: true, border: ["#2aa8d4", 1] },
        ]
    }
    function test_text_field_border(d) {
        const f = createTemporaryObject(field, tc)
        if (d.focus) mouseClick(f, 100, 15)
        if (d.hover) mouseMove(f, 100, 15)
        else away()
        tryCompare(f, "hovered", d.hover)
        compare(f.inputFocused, d.focus)
        colour(f.border.color, d.border[0], d.border[1])
        colour(f.color, "#ffffff", 0.05)
    }

    function test_text_field_side_strips_do_not_focus() {
        const f = createTemporaryObject(field, tc)
        mouseClick(f, 5, 15)
        verify(!f.inputFocused)
        mouseClick(f, 195, 15)
        verify(!f.inputFocused)
    }

    function test_text_field_return_password_and_edits() {
        const f = createTemporaryObject(field, tc, { passwordMode: true })
        const accepted = createTemporaryObject(spyComp, tc, { target: f, signalName: "accepted" })
        const edited = createTemporaryObject(spyComp, tc, { target: f, signalName: "edited" })
        mouseClick(f, 100, 15)
        keyClick(Qt.Key_X)
        keyClick(Qt.Key_Y)
        compare(f.text, "xy")
        compare(edited.count, 2)
        compare(edited.signalArguments[1][0], "xy")
        const input = child(f, "input")
        compare(input.echoMode, TextInput.Password)
        verify(input.displayText !== "xy")
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Enter)
        compare(accepted.count, 2)
        compare(f.text, "xy")
        f.passwordMode = false
        compare(input.displayText, "xy")
        // Writing the text from outside is not an edit.
        f.text = ""
        compare(edited.count, 2)
    }

    function test_dropdown_box() {
        const h = createTemporaryObject(dropdown, tc)
        const box = h.box
        compare(box.height, 28)
        compare(box.currentText, "30")
        colour(box.color, "#ffffff", 0.06)
        colour(box.border.color, "#ffffff", 0.09)
        mouseMove(box, 20, 14)
        tryCompare(box, "hovered", true)
        colour(box.border.color, "#ffffff", 0.22)
        const v = child(box, "valueText"), chev = child(box, "chevron")
        compare(v.x, 10)
        fuzzyCompare(chev.x + chev.width, 140 - 8, 1e-6)
        fuzzyCompare(v.width, 140 - 24 - chev.width, 1e-6)
        compare(chev.text, Glyphs.chevronDown)
        compare(child(box, "area").cursorShape, Qt.PointingHandCursor)
        compare(box.minimumWidth, 110)
        h.value = 7
        compare(box.currentText, "")
        h.value = -1
        compare(box.currentText, "")
    }

    function test_dropdown_popup_geometry_and_choice() {
        const h = createTemporaryObject(dropdown, tc)
        const box = h.box
        const spy = createTemporaryObject(spyComp, tc, { target: box, signalName: "selected" })
        mouseClick(box, 20, 14)
        verify(box.popup !== null)
        const p = box.popup
        compare(p.popupX, 20)
        compare(p.popupY, 20 + 32)
        compare(p.popupWidth, 140)
        compare(p.popupHeight, 26 * 3 + 8)
        const rows = Array.from(p.list.children).filter(c => c.optionIndex !== undefined)
        compare(rows.length, 3)
        compare(rows[1].current, true)
        colour(child(rows[1], "label").color, "#2aa8d4", 1)
        colour(child(rows[0], "label").color, "#ffffff", 0.92)
        compare(rows[2].y, 52)
        compare(rows[2].width, 132)
        // Choosing the current row still reports it; the popup closes.
        mouseClick(rows[1], 10, 13)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], 1)
        tryCompare(box, "popup", null)
        mouseClick(box, 20, 14)
        const rows2 = Array.from(box.popup.list.children).filter(c => c.optionIndex !== undefined)
        mouseClick(rows2[2], 10, 13)
        compare(h.value, 2)
        compare(box.currentText, "15")
        tryCompare(box, "popup", null)
    }

    function test_dropdown_popup_closes_on_outside_press_and_keeps_its_size() {
        const h = createTemporaryObject(dropdown, tc)
        const box = h.box
        mouseClick(box, 20, 14)
        const p = box.popup
        h.choices = ["60", "30", "15", "5 fps or an option much wider than the box"]
        compare(p.popupHeight, 26 * 3 + 8)   // fixed at opening
        tryCompare(Array.from(p.list.children).filter(c => c.optionIndex !== undefined), "length", 4)
        h.value = 0
        compare(p.currentIndex, 0)
        mouseClick(tc, 450, 350)
        tryCompare(box, "popup", null)
        // Wide option: the popup widens to the widest text + 16.
        mouseClick(box, 20, 14)
        verify(box.popup.popupWidth > 140)
        mouseClick(tc, 450, 350)
        tryCompare(box, "popup", null)
    }

    function test_dropdown_empty_options_and_box_gone() {
        const h = createTemporaryObject(dropdown, tc, { choices: [] })
        mouseClick(h.box, 20, 14)
        compare(h.box.popup.popupWidth, 0)
        compare(h.box.popup.popupHeight, 0)
        mouseClick(tc, 450, 350)
        tryCompare(h.box, "popup", null)
        h.choices = ["a", "b"]
        mouseClick(h.box, 20, 14)
        verify(h.box.popup !== null)
        // With its box gone the list closes by itself.
        h.destroy()
        tryVerify(() => !Array.from(tc.Window.window.contentItem.children).some(c => c.objectName === "qkPopupLayer"))
    }
}
