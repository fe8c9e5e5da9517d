import QtQuick
import Quelmark.Ui

// Settings section 0: the "Window and tray" card (what closing the window does, whether the
// program starts in the notification area) and the note below it that tells whether this
// reri stays reachable once the window is closed. Everything shown comes from the view; each
// change writes the view's setting, marks the settings unsaved and reports the whole group.
//
// Without a notification area the window cannot be hidden, so closing it always quits and
// the program always starts with its window open: the note says so and the tray-start switch
// is off limits.
Item {
    id: page

    required property SettingsViewBase view

    objectName: "generalSettingsPage"

    readonly property bool closeToTray: view ? view.closeToTray : true
    readonly property bool startMinimized: view ? view.startMinimized : false
    readonly property bool trayAvailable: view ? view.trayAvailable : true
    readonly property bool reachable: closeToTray && trayAvailable

    // ---- handlers -------------------------------------------------------------------------
    function chooseCloseBehaviour(index) {
        if (!view) return
        view.closeToTray = index === 0
        view.settingsDirty = true
        view.generalSettingsChanged(view.closeToTray, view.startMinimized)
    }
    function flipTrayStart(checked) {
        if (!view) return
        view.startMinimized = checked
        view.settingsDirty = true
        view.generalSettingsChanged(view.closeToTray, checked)
    }

    // ---- layout ---------------------------------------------------------------------------

    readonly property real pageWidth: width
    readonly property real rowWidth: pageWidth - 30
    // Row 1: the text column and the drop-down (at least 200) share the spare width.
    readonly property var closeRowCells: [
        BoxLayout.fixed(26),
        { min: closeRow.textMinimumWidth, pref: closeRow.textPreferredWidth, stretch: 1 },
        { min: 200, pref: Math.max(200, closeChoice.implicitWidth), stretch: 1 }]
    readonly property var closeRowPlaces: BoxLayout.solve(rowWidth, 9, 9, 10, BoxLayout.Stretch, closeRowCells)
    readonly property real closeTextWidth: closeRowPlaces[1].size
    readonly property real cardHeaderHeight: cardHeader.implicitHeight
    readonly property real cardHeight: cardHeaderHeight + closeRow.rowHeight + trayRow.rowHeight + 34
    readonly property real noteTextHeight: noteTitle.height + 2 + noteText.height
    readonly property real noteHeight: Math.max(noteIcon.implicitHeight, noteTextHeight) + 44
    readonly property var stack: BoxLayout.solve(height, 0, 0, 13, BoxLayout.Stretch,
        [BoxLayout.fixed(cardHeight), BoxLayout.fixed(noteHeight), BoxLayout.filler])

    // What the page reports to the view's page column.
    readonly property real minimumHeight: cardHeight + noteHeight + 26
    readonly property real maximumHeight: Infinity
    readonly property real verticalStretch: 3
    implicitHeight: minimumHeight
    readonly property real minimumWidth: Math.max(
        30 + Math.max(cardHeader.minimumWidth, closeRow.textMinimumWidth + 264, trayRow.textMinimumWidth + 102),
        Math.max(noteTitleMetrics.widest, noteTextMetrics.widest) + 51)

    SoftShadow {
        id: cardShadow
        objectName: "cardShadow"
        x: 0
        y: page.stack[0].pos
        width: page.pageWidth
        height: page.cardHeight
        radius: 12
        blur: 0
        color: Theme.black(0.5)
    }
    Rectangle {
        id: card
        objectName: "card"
        x: 0
        y: page.stack[0].pos
        width: page.pageWidth
        height: page.cardHeight
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.white(0.09)

        ToneCard {
            id: cardHeader
            objectName: "cardHeader"
            icon: Glyphs.deviceDesktop
            title: "Window and tray"
            subtitle: "Quelmark has to be running for anyone to connect to this reri"
            tone: "cyn"
            x: 15
            y: 15
            width: page.rowWidth
        }
        SettingRow {
            id: closeRow
            objectName: "closeRow"
            tint: "c"
            glyph: Glyphs.x
            label: "When I close the window"
            caption: "Keep this reri reachable, or shut Quelmark down completely"
            textWidth: page.closeTextWidth
            x: 15
            y: page.cardHeaderHeight + 17
            width: page.rowWidth

            DropdownSelect {
                id: closeChoice
                objectName: "closeChoice"
                options: ["Keep running in the tray", "Quit Quelmark"]
                currentIndex: page.closeToTray ? 0 : 1
                minWidth: 200
                x: page.closeRowPlaces[2].pos
                y: 9
                width: page.closeRowPlaces[2].size
                onSelected: (index) => page.chooseCloseBehaviour(index)
            }
        }
        SettingRow {
            id: trayRow
            objectName: "trayRow"
            tint: "n"
            glyph: Glyphs.chevronDown
            label: "Start in the tray"
            caption: page.trayAvailable ? "Launch without opening the window"
                : "There is no notification area on this desktop, so the window always opens"
            textWidth: page.rowWidth - 102
            x: 15
            y: page.cardHeaderHeight + closeRow.rowHeight + 19
            width: page.rowWidth

            ToggleSwitch {
                id: traySwitch
                objectName: "traySwitch"
                checked: page.startMinimized
                enabled: page.trayAvailable
                x: page.rowWidth - 47
                y: 9
                onToggled: (checked) => page.flipTrayStart(checked)
            }
        }
    }

    Rectangle {
        id: note
        objectName: "reachabilityNote"
        x: 0
        y: page.stack[1].pos
        width: page.pageWidth
        height: page.noteHeight
        radius: 11
        border.width: 1
        color: page.reachable ? Theme.a(Theme.accent, 0.13) : Theme.a(Theme.amber, 0.13)
        border.color: page.reachable ? Theme.a(Theme.accent, 0.3) : Theme.a(Theme.amber, 0.38)

        IconGlyph {
            id: noteIcon
            objectName: "noteIcon"
            text: page.reachable ? Glyphs.circleCheck : Glyphs.alertTriangle
            fontSize: 15
            color: page.reachable ? Theme.accent : Theme.amberText
            x: 11
            y: 11
            width: 18
            height: page.noteHeight - 22
        }
        Item {
            id: noteColumn
            objectName: "noteColumn"
            x: 40
            y: 11
            width: page.pageWidth - 51
            height: page.noteHeight - 22

            Text {
                id: noteTitle
                objectName: "noteTitle"
                text: page.reachable ? "This reri stays reachable"
                                     : "This reri stops being reachable when you close the window"
                font.family: Theme.labelFamily
                font.weight: Font.Bold
                font.pointSize: Theme.px(13.5)
                font.letterSpacing: 0.3
                color: page.reachable ? Theme.accent : Theme.amberText
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                width: noteColumn.width
                y: (noteColumn.height - page.noteTextHeight) / 2
            }
            Text {
                id: noteText
                objectName: "noteText"
                text: page.reachable
                    ? "Closing the window leaves Quelmark in the notification area. Quit it from there when you want it off."
                    : !page.trayAvailable
                    ? "This desktop has no notification area, so closing the window quits Quelmark and nobody can connect until it is started again."
                    : "Nobody will be able to connect until Quelmark is started again. Choose \"Keep running in the tray\" if someone may need to reach this machine."
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(11)
                color: page.reachable ? Theme.white(0.55) : Theme.amberText
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                width: noteColumn.width
                y: noteTitle.y + noteTitle.height + 2
            }
        }
    }
    Item {
        id: pageEnd
        objectName: "pageEnd"
        x: 0
        y: page.stack[2].pos
        width: page.pageWidth
        height: page.stack[2].size
    }

    FontMetrics {
        id: noteTitleMetrics
        font: noteTitle.font
        readonly property real widest: closeRow.widestWord(noteTitleMetrics, noteTitle.text)
    }
    FontMetrics {
        id: noteTextMetrics
        font: noteText.font
        readonly property real widest: closeRow.widestWord(noteTextMetrics, noteText.text)
    }
}
