import QtQuick
import QtTest
import Quelmark.Ui

TestCase {
    id: tc
    // A TestCase is invisible by default, and an invisible item receives no mouse events.
    visible: true
    name: "Items"
    when: windowShown
    width: 300
    height: 200

    Component { id: shadow; SoftShadow { x: 40; y: 40; width: 60; height: 30; radius: 8; blur: 16; color: "#80000000" } }
    Component { id: corners; CornerRectangle { x: 10; y: 10; width: 60; height: 40; color: "red"; topLeftRadius: 14 } }

    function test_solver_from_bindings() {
        const p = BoxLayout.solve(1180, 10, 8, 10, BoxLayout.Stretch,
            [{ min: 32, pref: 32, max: 32 }, { pref: 70, min: 70 }, { stretch: 1 },
             { min: 177, pref: 155, stretch: 1 }, { min: 42, max: 42, pref: 42 },
             { min: 42, max: 42, pref: 42 }, { min: 42, max: 42, pref: 42 }])
        compare(p.length, 7)
        compare(p[1].pos, 52)
        compare(p[6].pos, 1180 - 50)
        fuzzyCompare(p[3].size - p[2].size, 177, 1e-9)
        const r = BoxLayout.along([{ min: 10, pref: 20 }, { min: 5, pref: 5, stretch: 1 }], 4, 6, 3)
        compare(r.min, 28)
        compare(r.pref, 38)
        compare(r.stretch, 1)
        compare(BoxLayout.solve(100, 0, 0, 0, BoxLayout.Start, []).length, 0)
    }

    function test_shadow_is_drawn_once_per_shape() {
        const s = createTemporaryObject(shadow, tc)
        tryVerify(() => s.renderCount === 1)
        const img = grabImage(tc)
        // Dark beside the shape, inside its blur reach; untouched far away.
        verify(img.pixel(35, 55).r < img.pixel(5, 5).r || img.pixel(5, 5).r === 0)
        s.offsetY = 4
        verify(waitForRendering(s))  // a frame with the image moved
        compare(s.renderCount, 1)   // moving the image does not render it again
        s.width = 80
        tryVerify(() => s.renderCount === 2)
    }

    function test_corner_rectangle_paints_its_corners() {
        const c = createTemporaryObject(corners, tc)
        waitForRendering(c)
        const img = grabImage(c)
        verify(img.pixel(59, 1).r > 0.9)
        // Outside the rounded corner the grab shows the window's white, not the red fill.
        verify(img.pixel(1, 1).g > 0.5)
    }
}
