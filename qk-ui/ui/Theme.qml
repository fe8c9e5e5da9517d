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
    // Modal cards and the shadow beneath them.
    readonly property color promptCard: "#0c1a28"
    readonly property color noticeCard: "#0d1a28"
    readonly property color alertCard: "#1c0e12"
    readonly property color shadow: a("#000000", 0.7)

    readonly property string labelFamily: "Barlow Condensed"
    readonly property string bodyFamily: "Inter"
    readonly property string monoFamily: "JetBrains Mono"
    readonly property string iconFamily: "tabler-icons"

    function a(base, alpha) {
        const al = Math.round(Math.max(0, Math.min(1, alpha)) * 255) / 255
        if (typeof base === "string") {
            const h = base.charAt(0) === "#" ? base.substring(1) : base
            return Qt.rgba(parseInt(h.substring(0, 2), 16) / 255,
                           parseInt(h.substring(2, 4), 16) / 255,
                           parseInt(h.substring(4, 6), 16) / 255, al)
        }
        return Qt.rgba(base.r, base.g, base.b, al)
    }

    function white(alpha) { return a("#ffffff", alpha) }

    function px(size) { return size * 0.75 }
}
