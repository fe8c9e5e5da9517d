import QtQuick
import QtTest
import Quelmark.Ui
import "helpers.js" as H

TestCase {
    id: tc
    // A TestCase is invisible by default, and an invisible item receives no mouse events.
    visible: true
    name: "Display"
    when: windowShown
    width: 500
    height: 300

    Component { id: toneCard; ToneCard { width: 300; title: "Clipboard"; subtitle: "Share text"; icon: Glyphs.copy } }
    Component { id: captionBadge; CaptionBadge { width: 300 } }
    Component { id: infoField; InfoField { width: 336 } }
    Component { id: pinDisplay; PinDisplay {} }
    Component { id: metricTile; MetricTile { width: 120; height: 68 } }
    Component { id: statRow; StatRow { width: 270; height: 30 } }
    Component { id: textPill; TextPill { height: 20 } }
    Component { id: logo; LogoImage {} }

    function child(item, name) { return findChild(item, name) }
    function colour(c, hex, a) { compare(H.diff(c, hex, a), "") }

    function test_tone_data() {
        return [
            { tag: "mar", tone: "mar", fill: ["#7d2028", 0.18], border: ["#7d2028", 0.35], glyph: ["#e0606f", 1] },
            { tag: "warn", tone: "warn", fill: ["#e0473a", 0.16], border: ["#e0473a", 0.38], glyph: ["#f0807a", 1] },
            { tag: "neu", tone: "neu", fill: ["#ffffff", 0.06], border: ["#ffffff", 0.09], glyph: ["#ffffff", 0.55] },
            { tag: "cyn", tone: "cyn", fill: ["#2aa8d4", 0.13], border: ["#2aa8d4", 0.30], glyph: ["#2aa8d4", 1] },
            { tag: "Mar", tone: "Mar", fill: ["#2aa8d4", 0.13], border: ["#2aa8d4", 0.30], glyph: ["#2aa8d4", 1] },
            { tag: "leading space", tone: " mar", fill: ["#2aa8d4", 0.13], border: ["#2aa8d4", 0.30], glyph: ["#2aa8d4", 1] },
            { tag: "empty", tone: "", fill: ["#2aa8d4", 0.13], border: ["#2aa8d4", 0.30], glyph: ["#2aa8d4", 1] },
        ]
    }
    function test_tone(d) {
        const c = createTemporaryObject(toneCard, tc, { tone: d.tone })
        const tile = child(c, "tile")
        colour(tile.color, d.fill[0], d.fill[1])
        colour(tile.border.color, d.border[0], d.border[1])
        colour(child(c, "glyph").color, d.glyph[0], d.glyph[1])
    }

    function test_tone_card_geometry() {
        const c = createTemporaryObject(toneCard, tc)
        const tile = child(c, "tile")
        compare(tile.width, 30)
        compare(tile.height, 30)
        compare(tile.x, 0)
        compare(tile.radius, 8)
        const title = child(c, "titleText"), sub = child(c, "subtitleText")
        const header = Math.max(30, title.implicitHeight + 1 + sub.implicitHeight)
        compare(c.implicitHeight, header + 12)
        compare(child(c, "divider").y, header + 11)
        compare(child(c, "divider").height, 1)
        colour(child(c, "divider").color, "#ffffff", 0.06)
        compare(child(c, "column").x, 38)
        c.width = 600
        compare(tile.width, 30)
        compare(child(c, "column").width, 562)
        colour(title.color, "#ffffff", 0.92)
        colour(sub.color, "#ffffff", 0.55)
        compare(title.font.family, "Barlow Condensed")
        compare(sub.font.family, "Inter")
        const g = child(c, "glyph")
        fuzzyCompare(g.x, (30 - g.width) / 2, 1e-6)
    }

    function test_caption_badge() {
        const b = createTemporaryObject(captionBadge, tc, { caption: "ALLOWED FILE TYPES" })
        const cap = child(b, "captionText"), rule = child(b, "rule")
        fuzzyCompare(rule.x, cap.implicitWidth + 8, 1e-6)
        fuzzyCompare(rule.x + rule.width, 300, 1e-6)
        compare(rule.y, b.height * 0.5)
        compare(rule.height, 1)
        colour(rule.color, "#ffffff", 0.05)
        colour(cap.color, "#ffffff", 0.55)
        compare(cap.font.letterSpacing, 2)
        b.caption = ""
        compare(rule.x, 8)
    }

    function test_info_field_data() {
        return [
            { tag: "body", mono: false, family: "Inter", size: 12 },
            { tag: "mono", mono: true, family: "JetBrains Mono", size: 11 },
        ]
    }
    function test_info_field(d) {
        const f = createTemporaryObject(infoField, tc, { caption: "RERI ID", value: "123 456 789", monospace: d.mono })
        const cap = child(f, "captionText"), box = child(f, "box"), v = child(f, "valueText")
        compare(box.y, cap.height + 3)
        compare(box.height, 30)
        compare(box.width, 336)
        compare(v.font.family, d.family)
        compare(v.font.pointSize, Theme.px(d.size))
        compare(v.x, 10)
        compare(v.width, 316)
        colour(box.color, "#ffffff", 0.04)
        colour(box.border.color, "#ffffff", 0.09)
        compare(f.implicitHeight, cap.implicitHeight + 33)
        f.value = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89"
        verify(v.truncated)
        compare(box.width, 336)
    }

    function test_pin_display_data() {
        return [
            { tag: "plain empty", value: "", active: false, focused: false, lit: false },
            { tag: "active unfocused", value: "", active: true, focused: false, lit: false },
            { tag: "focused inactive", value: "4", active: false, focused: true, lit: false },
            { tag: "active focused", value: "", active: true, focused: true, lit: true },
        ]
    }
    function test_pin_display(d) {
        const p = createTemporaryObject(pinDisplay, tc, { value: d.value, active: d.active, focused: d.focused })
        compare(p.width, 38)
        compare(p.height, 46)
        if (d.lit) {
            colour(p.color, "#2aa8d4", 0.09)
            colour(p.border.color, "#2aa8d4", 1)
        } else {
            colour(p.color, "#ffffff", 0.035)
            colour(p.border.color, "#ffffff", 0.09)
        }
        const digit = child(p, "digit")
        compare(digit.text, d.value !== "" ? d.value : "\u00b7")
        colour(digit.color, "#ffffff", d.value !== "" ? 1 : 0.22)
        fuzzyCompare(digit.x, (38 - digit.width) / 2, 1e-6)
        fuzzyCompare(digit.y, (46 - digit.height) / 2, 1e-6)
        compare(digit.font.family, "JetBrains Mono")
    }

    function test_metric_tile() {
        const t = createTemporaryObject(metricTile, tc, { label: "LATENCY", value: "24", unit: "ms" })
        const v = child(t, "valueText"), u = child(t, "unitText"), c = child(t, "captionText")
        compare(v.x, 0)
        fuzzyCompare(u.x, v.implicitWidth + 2, 1e-6)
        compare(v.verticalAlignment, Text.AlignBottom)
        compare(u.height, v.height)
        fuzzyCompare(c.y, child(t, "figureRow").height + 1, 1e-6)
        colour(u.color, "#ffffff", 0.55)
        colour(c.color, "#ffffff", 0.55)
        compare(t.minimumWidth, 54)
        t.unit = ""
        fuzzyCompare(u.x, v.implicitWidth + 2, 1e-6)
    }

    function test_stat_row() {
        const r = createTemporaryObject(statRow, tc, { label: "Round-trip latency", value: "24 ms", valueColor: Theme.accent })
        const l = child(r, "labelText"), v = child(r, "valueText")
        fuzzyCompare(v.x + v.width, 270, 1e-6)
        fuzzyCompare(v.width, v.implicitWidth, 1e-6)
        fuzzyCompare(l.width, 270 - 10 - v.implicitWidth, 1e-6)
        compare(l.y, 5)
        compare(l.height, 20)
        colour(v.color, "#2aa8d4", 1)
        colour(l.color, "#ffffff", 0.55)
        r.value = ""
        fuzzyCompare(l.width, 260, 1e-6)
    }

    function test_text_pill() {
        const p = createTemporaryObject(textPill, tc, { text: "LIVE \u00b7 OUTGOING" })
        const l = child(p, "label")
        fuzzyCompare(p.implicitWidth, l.implicitWidth + 16, 1e-6)
        colour(p.color, "#2aa8d4", 0.13)
        colour(p.border.color, "#2aa8d4", 0.3)
        colour(l.color, "#2aa8d4", 1)
        compare(p.radius, 20)
        p.width = 200
        compare(l.x, 8)
        p.text = ""
        compare(p.implicitWidth, 16)
    }

    function test_logo_image() {
        const l = createTemporaryObject(logo, tc)
        compare(l.width, 30)
        compare(l.height, 30)
        compare(l.fillMode, Image.PreserveAspectFit)
        tryCompare(l, "status", Image.Ready)
        l.size = 0
        compare(l.width, 0)
        compare(l.visible, false)
    }
}
