pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// Page 1, the settings: the section column (back arrow, title, five section tabs, this
// reri's name and the version), the scrolling page area with the page of the chosen section,
// and the save bar with the save-state line and, while changes are unsaved, the dot, DISCARD
// and SAVE CHANGES.
//
// The view keeps no settings of its own: each setting is linked both ways to the window's
// property of the same name (a write on either side shows on the other; SettingsViewBase
// holds the values and the link), and each settings callback a page invokes here goes on to
// the window's callback of the same name with the same arguments. Pages read and write the
// view's properties and invoke its callbacks.
//
// Page contract: a page takes `view` (this item) and reports its vertical constraints as
// `minimumHeight`, `implicitHeight` (preferred), `maximumHeight` and `verticalStretch`; the
// view gives it x 16, the page area's width less 32 and its cell's y and height.
SettingsViewBase {
    id: settings

    required property MainWindowBase win

    objectName: "settingsView"

    // ---- settings linked both ways to the window ----------------------------------------
    // Every value the pages show is a property of SettingsViewBase, linked to the window's
    // property of the same name (linkedNames lists them).
    linkedWindow: win
    Component.onCompleted: reportedIpWhitelist = unattendedIpWhitelist

    // Read one way.
    readonly property string reriName: win.reriName
    trayAvailable: win.trayAvailable
    // Why the last save failed; empty after a successful save or a discard.
    readonly property string saveError: win.settingsSaveError
    // Set by the shell when the address list holds no valid entry.
    unattendedIpWhitelistError: win.unattendedIpWhitelistError

    // ---- callbacks: the section list's own, and the nine passed on to the window ---------
    // (declared by SettingsViewBase, as is emitFileSettings(), the end of the Clipboard &
    // files page's file handlers.)
    onCloseSettings: win.currentPage = 0
    onClipboardSettingsChanged: (enabled, direction) => { win.clipboardSettingsChanged(enabled, direction) }
    onFileSettingsChanged: (enabled, maxSizeIndex, types) => {
        win.fileSettingsChanged(enabled, maxSizeIndex, types)
    }
    onGeneralSettingsChanged: (closeToTray, startMinimized) => {
        win.generalSettingsChanged(closeToTray, startMinimized)
    }
    onDisplaySettingsChanged: (resolutionIndex, viewModeIndex) => {
        win.displaySettingsChanged(resolutionIndex, viewModeIndex)
    }
    onPerformanceSettingsChanged: (presetIndex, fpsIndex) => {
        win.performanceSettingsChanged(presetIndex, fpsIndex)
    }
    onSetUnattendedPassword: (password, confirm) => { win.setUnattendedPassword(password, confirm) }
    onUnattendedSettingsChanged: (idleLockIndex, enabled, require2fa, notify, ipWhitelist) => {
        win.unattendedSettingsChanged(idleLockIndex, enabled, require2fa, notify, ipWhitelist)
    }
    onSaveSettings: win.saveSettings()
    onDiscardSettings: win.discardSettings()

    // ---- layout ---------------------------------------------------------------------------

    readonly property real headerHeight: Math.max(26, titleText.implicitHeight) + 8
    readonly property real footerHeight: reriNameText.implicitHeight + versionText.implicitHeight + 11
    readonly property var column: BoxLayout.solve(height, 12, 12, 3, BoxLayout.Stretch, [
        BoxLayout.fixed(headerHeight), BoxLayout.fixed(34), BoxLayout.fixed(34), BoxLayout.fixed(34), BoxLayout.fixed(34), BoxLayout.fixed(34), BoxLayout.filler, BoxLayout.fixed(1),
        BoxLayout.natural(footerHeight)])
    readonly property real contentWidth: Math.max(0, width - 194)
    readonly property real pageAreaHeight: height - 52

    // The page that exists (there is at most one): its slot and what it reports.
    readonly property var pageCells: {
        var cells = new Array()
        var slots = new Array(generalSlot, clipboardSlot, displaySlot, performanceSlot, unattendedSlot)
        for (var i = 0; i < slots.length; ++i) {
            var p = slots[i].item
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
        var slots = new Array(generalSlot, clipboardSlot, displaySlot, performanceSlot, unattendedSlot)
        var at = slots.indexOf(slot)
        var i = 0
        for (var k = 0; k < at; ++k) if (slots[k].item) ++i
        return at >= 0 && slot.item && pagePlaces[i] ? pagePlaces[i] : { pos: 0, size: 0 }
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
                    Component.onCompleted: setSource("GeneralSettingsPage.qml", { view: settings })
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
                    Component.onCompleted: setSource("ClipboardFilesPage.qml", { view: settings })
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
                    Component.onCompleted: setSource("DisplaySettingsPage.qml", { view: settings })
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
                    Component.onCompleted: setSource("PerformanceSettingsPage.qml", { view: settings })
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
                    Component.onCompleted: setSource("UnattendedAccessPage.qml", { view: settings })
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
                source: "UnsavedChangesDot.qml"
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
                Component.onCompleted: setSource("DiscardSettingsButton.qml", { view: settings })
            }
            Loader {
                id: saveSlot
                objectName: "saveSlot"
                active: settings.settingsDirty
                x: active && settings.barRow.length === 4 ? settings.barRow[3].pos : 0
                y: 0
                Component.onCompleted: setSource("SaveSettingsButton.qml", { view: settings })
            }
        }
    }

    TextMetrics {
        id: ellipsis
        font: stateLine.font
        text: "…"
    }
}
