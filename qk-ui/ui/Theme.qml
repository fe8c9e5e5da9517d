pragma Singleton
import QtQuick

// Palette, font families and the two helpers every widget uses:
//   a(hex, alpha)  the colour with its alpha channel replaced (not multiplied) by alpha,
//                  stored as round(alpha * 255);
//   px(size)       the point size that draws `size` logical pixels at the fixed 96 dpi the
//                  UI runs at (font.pixelSize takes whole pixels only).
QtObject {
    readonly property color accent: "#2aa8d4"
    readonly property color accentHover: "#43b8e2"
    readonly property color accentPressed: "#1a7aa0"
    readonly property color maroon: "#7d2028"
    readonly property color maroonLight: "#e0606f"
    readonly property color rose: "#e8556a"
    readonly property color warning: "#e0473a"
    readonly property color warningText: "#f0807a"
    readonly property color amber: "#d8a03a"
    readonly property color amberText: "#e8c079"
    readonly property color ink: "#04141c"
    readonly property color panel: "#040c14"
    readonly property color sidebar: a("#0a1622", 0.72)
    readonly property color popup: "#0e1c2c"
    readonly property color transparent: a("#000000", 0)
    readonly property color success: "#6be08a"
    // Surfaces: cards, the prompt and alert cards, the stream area, the session window's
    // toolbar and panels, text selection.
    readonly property color card: "#0d1a28"
    readonly property color cardHover: "#122234"
    readonly property color promptCard: "#0c1a28"
    readonly property color alertCard: "#1c0e12"
    readonly property color stream: "#0a1622"
    readonly property color toolbar: "#060e16"
    readonly property color raised: "#16283a"
    readonly property color sidePanel: "#0b1725"
    readonly property color accountCard: "#0b1826"
    readonly property color selection: "#808080"
    // The soft shadow under a modal card.
    readonly property color shadow: a("#000000", 0.7)

    // Easing curves (Easing.Bezier control points): ease-out, and the quicker ease-out-quad of
    // the rail and the toolbar.
    readonly property var easeOut: [0, 0, 0.58, 1, 1, 1]
    readonly property var easeOutQuad: [0.5, 1, 0.89, 1, 1, 1]

    readonly property string labelFamily: "Barlow Condensed"
    readonly property string bodyFamily: "Inter"
    readonly property string monoFamily: "JetBrains Mono"
    readonly property string iconFamily: "tabler-icons"

    function a(base, alpha) {
        const al = Math.round(Math.max(0, Math.min(1, alpha)) * 255) / 255
        const hex = typeof base === "string"
        const h = hex && base.charAt(0) === "#" ? base.substring(1) : base
        return hex ? Qt.rgba(parseInt(h.substring(0, 2), 16) / 255,
                             parseInt(h.substring(2, 4), 16) / 255,
                             parseInt(h.substring(4, 6), 16) / 255, al)
                   : Qt.rgba(base.r, base.g, base.b, al)
    }

    function white(alpha) { return a("#ffffff", alpha) }
    function black(alpha) { return a("#000000", alpha) }

    function px(size) { return size * 0.75 }
}
