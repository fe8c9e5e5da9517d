import QtQuick
import Quelmark.Ui

// Every widget of the library in its states, for a screenshot review:
//   qk-ui-screenshot qk-ui/tests/qml/Gallery.qml gallery.png
Rectangle {
    id: gallery
    width: 1180
    height: 700
    color: Theme.panel

    component Caption: Text {
        color: Theme.white(0.3)
        font.family: Theme.monoFamily
        font.pointSize: Theme.px(9)
        textFormat: Text.PlainText
    }

    Column {
        x: 20
        y: 16
        spacing: 14

        Caption { text: "IconButton / LogoImage / PanelIconButton / IconGlyph" }
        Row {
            spacing: 12
            IconButton { icon: Glyphs.minus; height: 44 }
            IconButton { icon: Glyphs.arrowsMaximize; height: 44 }
            IconButton { icon: Glyphs.x; height: 44; danger: true }
            LogoImage { size: 30; y: 7 }
            LogoImage { size: 44 }
            PanelIconButton { icon: Glyphs.x; size: 26; y: 9 }
            PanelIconButton { icon: Glyphs.x; size: 22; y: 11 }
            Repeater {
                model: Glyphs.all
                IconGlyph { required property string modelData; text: modelData; fontSize: 16; height: 44 }
            }
        }

        Caption { text: "ActionButton (enabled, no icon, disabled) / TextButton / DangerButton / KeyComboChip" }
        Row {
            spacing: 12
            ActionButton { icon: Glyphs.arrowRight; label: "CONNECT"; width: 160; height: 34 }
            ActionButton { label: "SAVE"; width: 100 }
            ActionButton { icon: Glyphs.copy; label: "COPY"; width: 100; height: 27; enabled: false }
            TextButton { label: "NEW PIN"; width: 100; height: 27 }
            TextButton { label: "CREATE ACCOUNT"; width: implicitWidth }
            DangerButton { label: "END SESSION"; width: implicitWidth; y: 4 }
            KeyComboChip { label: "Ctrl+Shift+Esc"; width: 130; highlighted: true }
            KeyComboChip { label: "Alt+Tab"; width: 130 }
        }

        Caption { text: "NavItem (active, badge, idle, disabled, collapsed) / SectionTab (active, idle)" }
        Row {
            spacing: 18
            Column {
                spacing: 3
                NavItem { width: 176; icon: Glyphs.layoutDashboard; label: "Dashboard"; expanded: true; active: true }
                NavItem { width: 176; icon: Glyphs.deviceDesktop; label: "Sessions"; expanded: true; badge: "1" }
                NavItem { width: 176; icon: Glyphs.history; label: "History"; expanded: true }
                NavItem { width: 176; icon: Glyphs.plugConnected; label: "Relay"; expanded: true; enabled: false }
            }
            Column {
                spacing: 3
                NavItem { width: 46; icon: Glyphs.layoutDashboard; active: true }
                NavItem { width: 46; icon: Glyphs.settings }
            }
            Column {
                spacing: 4
                SectionTab { width: 200; icon: Glyphs.settings; label: "General"; active: true }
                SectionTab { width: 200; icon: Glyphs.copy; label: "Clipboard & files" }
                SectionTab { width: 200; icon: Glyphs.deviceDesktop; label: "Display" }
            }
            Column {
                spacing: 10
                width: 330
                ToneCard { width: 330; title: "Window and tray"; subtitle: "How the window starts and closes"; icon: Glyphs.deviceDesktop; tone: "cyn" }
                ToneCard { width: 330; title: "File transfer"; subtitle: "What peers may send"; icon: Glyphs.fileUpload; tone: "mar" }
                ToneCard { width: 330; title: "Access password"; subtitle: "No password set"; icon: Glyphs.key; tone: "warn" }
            }
            Column {
                spacing: 10
                width: 240
                ToneCard { width: 240; title: "Neutral"; subtitle: "tone \"neu\""; icon: Glyphs.user; tone: "neu" }
                CaptionBadge { width: 240; caption: "ALLOWED FILE TYPES" }
                Row {
                    spacing: 6
                    ToggleChip { label: ".pdf"; width: implicitWidth; active: true }
                    ToggleChip { label: ".docx"; width: implicitWidth }
                    ToggleChip { label: "Everything"; width: implicitWidth }
                }
            }
        }

        Caption { text: "ToggleSwitch (off, on, disabled on) / DropdownSelect / TextField (placeholder, text, password) / InfoField" }
        Row {
            spacing: 14
            ToggleSwitch { y: 4 }
            ToggleSwitch { y: 4; checked: true }
            ToggleSwitch { y: 4; checked: true; enabled: false }
            DropdownSelect { width: 130; options: ["60", "30", "15"]; currentIndex: 1 }
            TextField { width: 180; placeholder: "Username" }
            TextField { width: 180; text: "reri-admin" }
            TextField { width: 180; text: "secret"; passwordMode: true }
            InfoField { width: 260; caption: "KEY FINGERPRINT (SPKI SHA-256)"; value: "9F:2A:11:C0:7B:EE:41:98:0D:5C:3A:AA:12:90"; monospace: true }
        }

        Caption { text: "PinDisplay (digit, active+focused, empty) / MetricTile / StatRow / TextPill" }
        Row {
            spacing: 6
            PinDisplay { value: "4" }
            PinDisplay { value: "7" }
            PinDisplay { active: true; focused: true }
            PinDisplay {}
            Item { width: 24; height: 1 }
            MetricTile { width: 80; height: 68; label: "LATENCY"; value: "24"; unit: "ms" }
            MetricTile { width: 120; height: 68; label: "THROUGHPUT"; value: "8.4 Mb/s"; minWidth: 118 }
            Column {
                width: 270
                StatRow { width: 270; height: 26; label: "Round-trip latency"; value: "24 ms"; valueColor: Theme.accent }
                StatRow { width: 270; height: 26; label: "Frames per second"; value: "60" }
            }
            Column {
                spacing: 6
                TextPill { width: implicitWidth; height: 20; text: "LIVE \u00b7 OUTGOING" }
                TextPill { width: implicitWidth; height: 20; text: "LIVE \u00b7 INCOMING"; fillColor: Theme.a(Theme.maroon, 0.18); borderColor: Theme.a(Theme.maroon, 0.35); textColor: Theme.maroonLight }
            }
        }
    }
}
