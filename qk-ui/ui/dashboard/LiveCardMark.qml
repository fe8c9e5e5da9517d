import QtQuick
import Quelmark.Ui

// One line of the latency chart: the shell's path commands, drawn in a 260 x 64 box stretched
// onto the plot area. The points are scaled rather than the drawing, so the stroke stays
// 1.8 px wide whatever the plot's proportions.
Canvas {
    id: mark

    property string commands
    property color stroke: Theme.white(1)
    readonly property real strokeWidth: 1.8
    // Sub-paths of {x, y} points in box units.
    readonly property var paths: parse(commands)

    // "M x y L x y ..." (absolute moves and lines; the letter may be repeated or left out
    // between pairs). Anything else ends the reading; a pair that is not two finite numbers
    // is dropped.
    function parse(text) {
        var out = new Array()
        var current = null
        var cmd = ""
        var tokens = (text || "").trim().split(new RegExp("[\\s,]+")).filter(part => part !== "")
        var letter = new RegExp("^[A-Za-z]$")
        for (var i = 0; i < tokens.length;) {
            var t = tokens[i]
            if (t === "M" || t === "L") {
                cmd = t
                ++i
                if (cmd === "M") current = null
                continue
            }
            if (letter.test(t) || cmd === "" || i + 1 >= tokens.length) break
            var x = Number(t), y = Number(tokens[i + 1])
            i += 2
            if (!isFinite(x) || !isFinite(y)) continue
            if (cmd === "M" || current === null) {
                current = new Array()
                out.push(current)
                if (cmd === "M") cmd = "L"
            }
            current.push({ x: x, y: y })
        }
        return out
    }

    onPathsChanged: requestPaint()
    onStrokeChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        var ctx = getContext("2d")
        ctx.reset()
        if (width <= 0 || height <= 0) return
        var sx = width / 260, sy = height / 64
        ctx.lineWidth = strokeWidth
        ctx.strokeStyle = stroke
        ctx.lineJoin = "round"
        ctx.lineCap = "round"
        ctx.beginPath()
        for (var i = 0; i < paths.length; ++i) {
            var p = paths[i]
            if (p.length < 2) continue
            ctx.moveTo(p[0].x * sx, p[0].y * sy)
            for (var k = 1; k < p.length; ++k) ctx.lineTo(p[k].x * sx, p[k].y * sy)
        }
        ctx.stroke()
    }
}
