import QtQuick
import QtTest
import Quelmark.Ui
import "helpers.js" as H

TestCase {
    // A TestCase is invisible by default, and an invisible item receives no mouse events.
    visible: true
    name: "Theme"
    when: windowShown
    width: 400
    height: 200

    Component { id: textComp; Text { text: "Hg"; textFormat: Text.PlainText } }
    Component { id: glyphComp; IconGlyph {} }

    function test_alpha_replaces_and_rounds_data() {
        return [
            { tag: "white 0.55", hex: "#ffffff", a: 0.55, byte: 140 },
            { tag: "white 0.035", hex: "#ffffff", a: 0.035, byte: 9 },
            { tag: "accent 0.13", hex: "#2aa8d4", a: 0.13, byte: 33 },
            { tag: "clamped high", hex: "#7d2028", a: 1.7, byte: 255 },
            { tag: "clamped low", hex: "#7d2028", a: -0.2, byte: 0 },
        ]
    }
    function test_alpha_replaces_and_rounds(d) {
        const c = Theme.a(d.hex, d.a)
        compare(Math.round(c.a * 255), d.byte)
        compare(H.diff(c, d.hex, Math.max(0, Math.min(1, d.a))), "")
        // Replacing, not multiplying: a translucent base keeps only the new alpha.
        compare(Math.round(Theme.a(Theme.a(d.hex, 0.5), d.a).a * 255), d.byte)
    }

    function test_fractional_sizes_resolve_to_their_pixel_size_data() {
        return [{ tag: "9.5", px: 9.5 }, { tag: "10.5", px: 10.5 }, { tag: "13.5", px: 13.5 },
                { tag: "22", px: 22 }]
    }
    function test_fractional_sizes_resolve_to_their_pixel_size(d) {
        const t = createTemporaryObject(textComp, this, { "font.family": "Inter",
                                                          "font.pointSize": Theme.px(d.px) })
        // 96 dpi: the point size draws exactly that many logical pixels.
        fuzzyCompare(t.font.pointSize * 96 / 72, d.px, 1e-6)
        verify(t.fontInfo.pixelSize >= Math.floor(d.px) && t.fontInfo.pixelSize <= Math.ceil(d.px))
    }

    function test_families_resolve_data() {
        return [
            { tag: "Inter 500", family: "Inter", weight: 500, style: "Medium" },
            { tag: "Inter 600", family: "Inter", weight: 600, style: "SemiBold" },
            { tag: "Barlow 700", family: "Barlow Condensed", weight: 700, style: "Bold" },
            { tag: "Barlow 600", family: "Barlow Condensed", weight: 600, style: "SemiBold" },
            { tag: "Mono 400", family: "JetBrains Mono", weight: 400, style: "Regular" },
        ]
    }
    function test_families_resolve(d) {
        const t = createTemporaryObject(textComp, this, { "font.family": d.family,
                                                          "font.weight": d.weight })
        compare(t.fontInfo.family, d.family)
        compare(t.fontInfo.styleName.replace(" ", ""), d.style)
    }

    function test_glyphs_draw_in_the_icon_font() {
        for (let i = 0; i < Glyphs.all.length; ++i) {
            const g = createTemporaryObject(glyphComp, this, { text: Glyphs.all[i] })
            compare(g.fontInfo.family, "tabler-icons")
            verify(g.implicitWidth > 4, "glyph " + i + " has width")
        }
        compare(Glyphs.x, "\ueb55")
        compare(Glyphs.deviceDesktop, "\uea89")
    }

    function test_outside_text_renders_as_plain_text() {
        const g = createTemporaryObject(glyphComp, this, { text: "<b>x</b>" })
        compare(g.textFormat, Text.PlainText)
    }
}
