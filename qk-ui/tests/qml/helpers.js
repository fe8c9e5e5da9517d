.pragma library

// Colour checks: r, g, b and the alpha byte, each within half a step of 255.
function rgba(c) {
    return [c.r * 255, c.g * 255, c.b * 255, c.a * 255]
}

function expected(hex, alpha) {
    const h = hex.substring(1)
    return [parseInt(h.substring(0, 2), 16), parseInt(h.substring(2, 4), 16),
            parseInt(h.substring(4, 6), 16), Math.round(alpha * 255)]
}

// Returns "" when `c` is `hex` at `alpha`, else a description of the difference.
function diff(c, hex, alpha) {
    const got = rgba(c), want = expected(hex, alpha)
    for (let i = 0; i < 4; ++i) {
        if (Math.abs(got[i] - want[i]) > 0.5)
            return "got " + got.map(v => v.toFixed(1)).join(",") + " want " + want.join(",")
    }
    return ""
}
