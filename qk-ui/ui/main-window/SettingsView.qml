import QtQuick
import Quelmark.Ui

// Page 1, the settings: the section column (back arrow, title, five section tabs, this
// reri's name and the version), the scrolling page area with the page of the chosen section,
// and the save bar with the save-state line and, while changes are unsaved, the dot, DISCARD
// and SAVE CHANGES.
//
// The view keeps no settings of its own: each setting is linked both ways to the window's
// property of the same name (a write on either side shows on the other), and each settings
// callback a page invokes here goes on to the window's callback of the same name with the
// same arguments. Pages read and write the view's properties and invoke its callbacks.
//
// Page contract: a page takes `view` (this item) and reports its vertical constraints as
// `minimumHeight`, `implicitHeight` (preferred), `maximumHeight` and `verticalStretch`; the
// view gives it x 16, the page area's width less 32 and its cell's y and height.
Item {
    id: settings

    required property var win

    objectName: "settingsView"

    // ---- settings linked both ways to the window ----------------------------------------
    property int settingsSection: win ? win.settingsSection : 0
    property bool settingsDirty: win ? win.settingsDirty : false
    property bool closeToTray: win ? win.closeToTray : false
    property bool startMinimized: win ? win.startMinimized : false
    property bool clipboardEnabled: win ? win.clipboardEnabled : false
    property int clipboardDirection: win ? win.clipboardDirection : 0
    property bool fileTransferEnabled: win ? win.fileTransferEnabled : false
    property int fileMaxSizeIndex: win ? win.fileMaxSizeIndex : 0
    property bool fileAllowPdf: win ? win.fileAllowPdf : false
    property bool fileAllowDocx: win ? win.fileAllowDocx : false
    property bool fileAllowXlsx: win ? win.fileAllowXlsx : false
    property bool fileAllowPng: win ? win.fileAllowPng : false
    property bool fileAllowJpg: win ? win.fileAllowJpg : false
    property bool fileAllowZip: win ? win.fileAllowZip : false
    property bool fileAllowExe: win ? win.fileAllowExe : false
    property bool fileAllowAll: win ? win.fileAllowAll : false
    property int resolutionIndex: win ? win.resolutionIndex : 0
    property int viewModeIndex: win ? win.viewModeIndex : 0
    property int perfPresetIndex: win ? win.perfPresetIndex : 0
    property int fpsCapIndex: win ? win.fpsCapIndex : 0
    property bool unattendedEnabled: win ? win.unattendedEnabled : false
    property bool unattendedHasPassword: win ? win.unattendedHasPassword : false
    property bool unattendedRequire2fa: win ? win.unattendedRequire2fa : false
    property bool unattendedNotify: win ? win.unattendedNotify : false
    property int unattendedIdleLockIndex: win ? win.unattendedIdleLockIndex : 0
    property string unattendedIpWhitelist: win ? win.unattendedIpWhitelist : ""
    property string unattendedPasswordError: win ? win.unattendedPasswordError : ""

    readonly property var linkedNames: [
        "settingsSection", "settingsDirty", "closeToTray", "startMinimized", "clipboardEnabled",
        "clipboardDirection", "fileTransferEnabled", "fileMaxSizeIndex", "fileAllowPdf", "fileAllowDocx",
        "fileAllowXlsx", "fileAllowPng", "fileAllowJpg", "fileAllowZip", "fileAllowExe", "fileAllowAll",
        "resolutionIndex", "viewModeIndex", "perfPresetIndex", "fpsCapIndex", "unattendedEnabled",
        "unattendedHasPassword", "unattendedRequire2fa", "unattendedNotify", "unattendedIdleLockIndex",
        "unattendedIpWhitelist", "unattendedPasswordError"]

    // The window's value comes in (from the start, and on every later change there) ...
    Instantiator {
        model: settings.linkedNames
        // qmllint disable unqualified
        delegate: Binding {
            required property string modelData
            target: settings
            property: modelData
            value: settings.win[modelData]
            restoreMode: Binding.RestoreNone
        }
        // qmllint enable unqualified
    }
    // ... and a write here goes out to the window.
    Component.onCompleted: {
        reportedIpWhitelist = unattendedIpWhitelist
        for (const name of linkedNames) {
            const n = name
            settings[n + "Changed"].connect(() => {
                if (settings.win && settings.win[n] !== settings[n]) settings.win[n] = settings[n]
            })
        }
    }

    // The unattended address text last reported to the shell (the text at the view's creation
    // counts as reported); kept here so that a page on its way out reports its text once.
    property string reportedIpWhitelist

    // Read one way.
    readonly property string reriName: win ? win.reriName : ""
    // Whether closing to the notification area is possible on this desktop.
    readonly property bool trayAvailable: win ? win.trayAvailable : true
    // Why the last save failed; empty after a successful save or a discard.
    readonly property string saveError: win ? win.settingsSaveError : ""
    // Set by the shell when the address list holds no valid entry.
    readonly property string unattendedIpWhitelistError: win ? win.unattendedIpWhitelistError : ""

    // ---- callbacks: the section list's own, and the nine passed on to the window ---------
    signal closeSettings()
    signal clipboardSettingsChanged(bool enabled, int direction)
    signal fileSettingsChanged(bool enabled, int maxSizeIndex, var types)
    signal generalSettingsChanged(bool closeToTray, bool startMinimized)
    signal displaySettingsChanged(int resolutionIndex, int viewModeIndex)
    signal performanceSettingsChanged(int presetIndex, int fpsIndex)
    signal setUnattendedPassword(string password, string confirm)
    signal unattendedSettingsChanged(int idleLockIndex, bool enabled, bool require2fa, bool notify, string ipWhitelist)
    signal saveSettings()
    signal discardSettings()

    onCloseSettings: if (win) win.currentPage = 0
    onClipboardSettingsChanged: (enabled, direction) => { if (win) win.clipboardSettingsChanged(enabled, direction) }
    onFileSettingsChanged: (enabled, maxSizeIndex, types) => {
        if (win) win.fileSettingsChanged(enabled, maxSizeIndex, types)
    }
    onGeneralSettingsChanged: (closeToTray, startMinimized) => {
        if (win) win.generalSettingsChanged(closeToTray, startMinimized)
    }
    onDisplaySettingsChanged: (resolutionIndex, viewModeIndex) => {
        if (win) win.displaySettingsChanged(resolutionIndex, viewModeIndex)
    }
    onPerformanceSettingsChanged: (presetIndex, fpsIndex) => {
        if (win) win.performanceSettingsChanged(presetIndex, fpsIndex)
    }
    onSetUnattendedPassword: (password, confirm) => { if (win) win.setUnattendedPassword(password, confirm) }
    onUnattendedSettingsChanged: (idleLockIndex, enabled, require2fa, notify, ipWhitelist) => {
        if (win) win.unattendedSettingsChanged(idleLockIndex, enabled, require2fa, notify, ipWhitelist)
    }
    onSaveSettings: if (win) win.saveSettings()
    onDiscardSettings: if (win) win.discardSettings()

    // The Clipboard & files page's file handlers end here: the whole file group goes out.
    function emitFileSettings() {
        settingsDirty = true
        fileSettingsChanged(fileTransferEnabled, fileMaxSizeIndex,
                            [fileAllowPdf, fileAllowDocx, fileAllowXlsx, fileAllowPng, fileAllowJpg, fileAllowZip,
                             fileAllowExe, fileAllowAll])
    }

    // ---- layout ---------------------------------------------------------------------------

    readonly property real headerHeight: Math.max(26, titleText.implicitHeight) + 8
    readonly property real footerHeight: reriNameText.implicitHeight + versionText.implicitHeight + 11
    readonly property var column: BoxLayout.solve(height, 12, 12, 3, BoxLayout.Stretch, [
        BoxLayout.fixed(headerHeight), BoxLayout.fixed(34), BoxLayout.fixed(34), BoxLayout.fixed(34), BoxLayout.fixed(34), BoxLayout.fixed(34), BoxLayout.filler, BoxLayout.fixed(1),
        BoxLayout.natural(footerHeight)])
    readonly property real contentWidth: Math.max(0, width - 194)
    readonly property real pageAreaHeight: height - 52

    // The page that exists (there is at most one): its slot and what it reports.
    readonly property var pageSlots: [generalSlot, clipboardSlot, displaySlot, performanceSlot, unattendedSlot]
    readonly property var pageCells: {
        const cells = []
        for (const s of pageSlots) {
            const p = s.item
            if (!p) continue
            cells.push({ min: p.minimumHeight, pref: p.implicitHeight,
                         max: p.maximumHeight === undefined ? Infinity : p.maximumHeight,
                         stretch: p.verticalStretch === undefined ? 0 : p.verticalStretch })
        }
        return cells
    }
    readonly property real pageColumnMinimum: pageCells.length === 0 ? 0
        : BoxLayout.along(pageCells, 16, 16, 13).min
    readonly property real pageColumnHeight: Math.max(pageAreaHeight, pageColumnMinimum)
    readonly property var pagePlaces: BoxLayout.solve(pageColumnHeight, 16, 16, 13, BoxLayout.Stretch, pageCells)
    function placeOf(slot) {
        let i = 0
        for (const s of pageSlots) {
            if (s === slot) return s.item && pagePlaces[i] ? pagePlaces[i] : { pos: 0, size: 0 }
            if (s.item) ++i
        }
        return { pos: 0, size: 0 }
    }

    // Save bar row: the save-state line alone, or between the dot and the two buttons.
    readonly property real discardWidth: discardSlot.item ? (discardSlot.item as Item).implicitWidth : 0
    readonly property real saveWidth: saveSlot.item ? (saveSlot.item as Item).implicitWidth : 0
    readonly property var stateLineCell: ({ min: Math.min(stateLine.implicitWidth, Math.ceil(ellipsis.advanceWidth)),
                                           pref: stateLine.implicitWidth, stretch: 1 })
    readonly property var barRow: settingsDirty
        ? BoxLayout.solve(contentWidth, 16, 16, 10, BoxLayout.Stretch, [
              BoxLayout.fixed(7), stateLineCell, BoxLayout.natural(discardWidth),
              BoxLayout.natural(saveWidth)])
        : BoxLayout.solve(contentWidth, 16, 16, 10, BoxLayout.Stretch, [stateLineCell])

    // ---- section column -------------------------------------------------------------------
    Rectangle {
        id: sectionColumn
        objectName: "sectionColumn"
        x: 0
        y: 0
        width: 194
        height: settings.height
        color: Theme.white(0.015)

        Item {
            id: headerRow
            objectName: "headerRow"
            x: 10
            y: settings.column[0].pos
            width: 174
            height: settings.headerHeight

            Rectangle {
                id: backButton
                objectName: "backButton"
                width: 26
                height: 26
                radius: 7
                color: Theme.white(0.04)
                border.width: 1
                border.color: Theme.white(0.09)

                IconGlyph {
                    id: backArrow
                    objectName: "backArrow"
                    text: Glyphs.arrowLeft
                    fontSize: 12
                    width: implicitWidth
                    height: implicitHeight
                    x: (26 - width) / 2
                    y: (26 - height) / 2
                    color: backArea.containsMouse ? Theme.white(0.92) : Theme.white(0.55)
                }
                MouseArea {
                    id: backArea
                    objectName: "backArea"
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: settings.closeSettings()
                }
            }
            Text {
                id: titleText
                objectName: "titleText"
                text: "Settings"
                font.family: Theme.labelFamily
                font.weight: Font.Bold
                font.pointSize: Theme.px(19)
                font.letterSpacing: 0.4
                color: Theme.white(0.92)
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
                x: 34
                width: 140
                height: settings.headerHeight - 8
            }
        }

        Repeater {
            model: [
                { icon: Glyphs.settings, label: "General" },
                { icon: Glyphs.clipboard, label: "Clipboard & files" },
                { icon: Glyphs.deviceDesktop, label: "Display" },
                { icon: Glyphs.chartBar, label: "Performance" },
                { icon: Glyphs.shieldLock, label: "Unattended access" }]
            // qmllint disable unqualified
            delegate: SectionTab {
                required property var modelData
                required property int index
                objectName: "sectionTab" + index
                icon: modelData.icon
                label: modelData.label
                active: settings.settingsSection === index
                x: 10
                y: settings.column[1 + index].pos
                width: 174
                onClicked: settings.settingsSection = index
            }
            // qmllint enable unqualified
        }

        Rectangle {
            id: footerRule
            objectName: "footerRule"
            x: 10
            y: settings.column[7].pos
            width: 174
            height: 1
            color: Theme.white(0.09)
        }
        Item {
            id: footer
            objectName: "footer"
            x: 10
            y: settings.column[8].pos
            width: 174
            height: settings.footerHeight

            Text {
                id: reriNameText
                objectName: "reriNameText"
                text: settings.reriName
                font.family: Theme.monoFamily
                font.pointSize: Theme.px(9.5)
                color: Theme.white(0.55)
                elide: Text.ElideRight
                textFormat: Text.PlainText
                Accessible.name: settings.reriName
                x: 2
                y: 9
                width: 172
                height: implicitHeight
            }
            Text {
                id: versionText
                objectName: "versionText"
                text: "Quelmark v1.0"
                font.family: Theme.monoFamily
                font.pointSize: Theme.px(9.5)
                color: Theme.white(0.22)
                textFormat: Text.PlainText
                x: 2
                y: 11 + reriNameText.implicitHeight
                width: 172
                height: implicitHeight
            }
        }
        Rectangle {
            id: columnDivider
            objectName: "columnDivider"
            x: 193
            y: 0
            width: 1
            height: settings.height
            color: Theme.white(0.09)
        }
    }

    // ---- content side ---------------------------------------------------------------------
    Item {
        id: contentSide
        objectName: "contentSide"
        x: 194
        y: 0
        width: settings.contentWidth
        height: settings.height

        Flickable {
            id: pageArea
            objectName: "pageArea"
            x: 0
            y: 0
            width: settings.contentWidth
            height: settings.pageAreaHeight
            contentWidth: settings.contentWidth
            contentHeight: settings.pageColumnHeight
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Item {
                id: pageColumn
                objectName: "pageColumn"
                width: settings.contentWidth
                height: settings.pageColumnHeight

                Loader {
                    id: generalSlot
                    objectName: "generalSlot"
                    readonly property var place: settings.placeOf(generalSlot)
                    active: settings.settingsSection === 0
                    x: 16
                    y: place.pos
                    width: settings.contentWidth - 32
                    height: place.size
                    sourceComponent: Component { GeneralSettingsPage { view: settings } }  // qmllint disable unqualified
                }
                Loader {
                    id: clipboardSlot
                    objectName: "clipboardSlot"
                    readonly property var place: settings.placeOf(clipboardSlot)
                    active: settings.settingsSection === 1
                    x: 16
                    y: place.pos
                    width: settings.contentWidth - 32
                    height: place.size
                    sourceComponent: Component { ClipboardFilesPage { view: settings } }  // qmllint disable unqualified
                }
                Loader {
                    id: displaySlot
                    objectName: "displaySlot"
                    readonly property var place: settings.placeOf(displaySlot)
                    active: settings.settingsSection === 2
                    x: 16
                    y: place.pos
                    width: settings.contentWidth - 32
                    height: place.size
                    sourceComponent: Component { DisplaySettingsPage { view: settings } }  // qmllint disable unqualified
                }
                Loader {
                    id: performanceSlot
                    objectName: "performanceSlot"
                    readonly property var place: settings.placeOf(performanceSlot)
                    active: settings.settingsSection === 3
                    x: 16
                    y: place.pos
                    width: settings.contentWidth - 32
                    height: place.size
                    sourceComponent: Component { PerformanceSettingsPage { view: settings } }  // qmllint disable unqualified
                }
                Loader {
                    id: unattendedSlot
                    objectName: "unattendedSlot"
                    readonly property var place: settings.placeOf(unattendedSlot)
                    active: settings.settingsSection === 4
                    x: 16
                    y: place.pos
                    width: settings.contentWidth - 32
                    height: place.size
                    sourceComponent: Component { UnattendedAccessPage { view: settings } }  // qmllint disable unqualified
                }
            }
        }

        Rectangle {
            id: saveBar
            objectName: "saveBar"
            x: 0
            y: settings.height - 52
            width: settings.contentWidth
            height: 52
            color: Theme.a(Theme.panel, 0.6)

            Rectangle {
                id: saveBarRule
                objectName: "saveBarRule"
                x: 0
                y: 0
                width: settings.contentWidth
                height: 1
                color: Theme.white(0.09)
            }
            Loader {
                id: dotSlot
                objectName: "dotSlot"
                active: settings.settingsDirty
                x: active && settings.barRow.length === 4 ? settings.barRow[0].pos : 0
                y: 22.5
                width: 7
                height: 7
                sourceComponent: Component {
                    Rectangle {
                        objectName: "unsavedChangesDot"
                        width: 7
                        height: 7
                        radius: 3.5
                        color: Theme.amber
                    }
                }
            }
            Text {
                id: stateLine
                objectName: "stateLine"
                readonly property var cell: settings.barRow[settings.barRow.length === 4 ? 1 : 0]
                readonly property bool failed: settings.settingsDirty && settings.saveError !== ""
                text: failed ? settings.saveError
                    : settings.settingsDirty ? "Changes are already in effect for this session, but not saved for the next one."
                    : "Everything here is saved."
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(11)
                color: failed ? Theme.warningText : settings.settingsDirty ? Theme.white(0.92) : Theme.white(0.22)
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                textFormat: Text.PlainText
                x: cell.pos
                y: 0
                width: cell.size
                height: 52
            }
            Loader {
                id: discardSlot
                objectName: "discardSlot"
                active: settings.settingsDirty
                x: active && settings.barRow.length === 4 ? settings.barRow[2].pos : 0
                y: 0
                // qmllint disable unqualified
                sourceComponent: Component {
                    TextButton {
                        objectName: "discardButton"
                        label: "DISCARD"
                        width: implicitWidth
                        onClicked: settings.discardSettings()
                    }
                }
                // qmllint enable unqualified
            }
            Loader {
                id: saveSlot
                objectName: "saveSlot"
                active: settings.settingsDirty
                x: active && settings.barRow.length === 4 ? settings.barRow[3].pos : 0
                y: 0
                // qmllint disable unqualified
                sourceComponent: Component {
                    ActionButton {
                        objectName: "saveButton"
                        label: "SAVE CHANGES"
                        icon: Glyphs.deviceFloppy
                        width: implicitWidth
                        onClicked: settings.saveSettings()
                    }
                }
                // qmllint enable unqualified
            }
        }
    }

    TextMetrics {
        id: ellipsis
        font: stateLine.font
        text: "…"
    }
}
