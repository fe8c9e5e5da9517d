pragma Singleton
import QtQuick

// The icon font's glyphs the screens use, by the font's own glyph names (lowerCamelCase).
QtObject {
    readonly property string minus: "\ueaf2"
    readonly property string arrowsMaximize: "\uea28"
    readonly property string arrowsMinimize: "\uea29"
    readonly property string x: "\ueb55"
    readonly property string layoutSidebarLeftCollapse: "\uf004"
    readonly property string layoutSidebarLeftExpand: "\uf005"
    readonly property string layoutDashboard: "\uf02c"
    readonly property string deviceDesktop: "\uea89"
    readonly property string plugConnected: "\uf00a"
    readonly property string history: "\uebea"
    readonly property string settings: "\ueb20"
    readonly property string user: "\ueb4d"
    readonly property string shieldLock: "\ued58"
    readonly property string alertTriangle: "\uea06"
    readonly property string chevronDown: "\uea5f"
    readonly property string copy: "\uea7a"
    readonly property string arrowRight: "\uea1f"
    readonly property string key: "\ueac7"
    readonly property string shieldCheck: "\ueb22"
    readonly property string plus: "\ueb0b"
    readonly property string fileUpload: "\uec91"
    readonly property string lockSquare: "\uef51"
    readonly property string arrowUpRight: "\uea24"
    readonly property string arrowDownLeft: "\uea13"
    readonly property string check: "\uea5e"
    readonly property string circleCheck: "\uea67"
    readonly property string trash: "\ueb41"
    readonly property string infoCircle: "\ueac5"
    readonly property string clipboard: "\uea6f"
    readonly property string arrowLeft: "\uea19"
    readonly property string chartBar: "\uea59"
    readonly property string deviceFloppy: "\ueb62"
    readonly property string maximize: "\ueaea"
    readonly property string adjustments: "\uea03"
    readonly property string wifi: "\ueb52"
    readonly property string clock: "\uea70"
    readonly property string arrowsExchange: "\uf1f4"
    readonly property string direction: "\uebfb"
    readonly property string file: "\ueaa4"
    readonly property string weight: "\uf589"
    readonly property string deviceMobile: "\uea8a"
    readonly property string bell: "\uea35"
    readonly property string keyboard: "\uebd6"
    readonly property string handClick: "\uef4f"
    readonly property string eye: "\uea9a"

    // Every glyph above, for checks that each one is present in the font.
    readonly property var all: [minus, arrowsMaximize, arrowsMinimize, x,
        layoutSidebarLeftCollapse, layoutSidebarLeftExpand, layoutDashboard, deviceDesktop,
        plugConnected, history, settings, user, shieldLock, alertTriangle, chevronDown, copy,
        arrowRight, key, shieldCheck, plus, fileUpload, check, circleCheck, lockSquare, arrowUpRight,
        arrowDownLeft, trash, infoCircle, clipboard, arrowLeft, chartBar, deviceFloppy, maximize, adjustments, wifi,
        clock, arrowsExchange, direction, file, weight, deviceMobile, bell,
        keyboard, handClick, eye]
}
