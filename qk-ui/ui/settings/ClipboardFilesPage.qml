pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// Settings section 1: the Clipboard card (share clipboard text, and which way) beside the
// File transfer card (allow files, the largest size, the allowed types, and a warning while
// no type is allowed). Every change writes the view's setting, marks the settings unsaved and
// reports its whole group: the clipboard pair directly, the file group through the view's
// emitFileSettings().
Item {
    id: page

    required property SettingsViewBase view

    objectName: "clipboardFilesPage"

    readonly property bool noTypeAllowed: !view || !(view.fileAllowAll || view.fileAllowPdf || view.fileAllowDocx
        || view.fileAllowXlsx || view.fileAllowPng || view.fileAllowJpg || view.fileAllowZip || view.fileAllowExe)

    // ---- handlers -------------------------------------------------------------------------
    function shareClipboard(checked) {
        if (!view) return
        view.clipboardEnabled = checked
        view.settingsDirty = true
        view.clipboardSettingsChanged(checked, view.clipboardDirection)
    }
    function chooseDirection(index) {
        if (!view) return
        view.clipboardDirection = index
        view.settingsDirty = true
        view.clipboardSettingsChanged(view.clipboardEnabled, index)
    }
    function allowFiles(checked) {
        if (!view) return
        view.fileTransferEnabled = checked
        view.emitFileSettings()
    }
    function chooseLargestFile(index) {
        if (!view) return
        view.fileMaxSizeIndex = index
        view.emitFileSettings()
    }
    function flipType(flag) {
        if (!view) return
        view[flag] = !view[flag]
        view.emitFileSettings()
    }

    // ---- layout ---------------------------------------------------------------------------
    function switchRowCells(row) {
        return [BoxLayout.fixed(26), { min: row.textMinimumWidth, pref: row.textPreferredWidth, stretch: 1 }, BoxLayout.fixed(38)]
    }
    function choiceRowCells(row, box) {
        return [BoxLayout.fixed(26), { min: row.textMinimumWidth, pref: row.textPreferredWidth, stretch: 1 },
                { min: box.minWidth, pref: Math.max(box.minWidth, box.implicitWidth), stretch: 1 }]
    }
    function cardWidthCell(cells) {
        const r = BoxLayout.across(cells, 15, 15)
        return { min: r.min, pref: r.pref, stretch: 1 }
    }
    readonly property var chipFlags: ["fileAllowPdf", "fileAllowDocx", "fileAllowXlsx", "fileAllowPng",
                                      "fileAllowJpg", "fileAllowZip", "fileAllowExe", "fileAllowAll"]
    readonly property var chipLabels: [".pdf", ".docx", ".xlsx", ".png", ".jpg", ".zip", ".exe", "Everything"]

    readonly property var shareCells: switchRowCells(shareRow)
    readonly property var directionCells: choiceRowCells(directionRow, directionChoice)
    readonly property var allowCells: switchRowCells(allowRow)
    readonly property var sizeCells: choiceRowCells(sizeRow, sizeChoice)
    function chipCells(first) {
        var c = new Array()
        if (chips.count < 8) {
            c.push({}, {}, {}, {})
        } else {
            for (var i = first; i < first + 4; ++i) {
                var chip = chips.itemAt(i)
                c.push(BoxLayout.natural(chip ? chip.implicitWidth : 0))
            }
        }
        return c
    }
    readonly property var chipRow1Cells: chipCells(0)
    readonly property var chipRow2Cells: chipCells(4)

    readonly property var row: BoxLayout.solve(width, 0, 0, 13, BoxLayout.Stretch, [
        cardWidthCell([{ min: clipHeader.minimumWidth, pref: clipHeader.implicitWidth },
                       BoxLayout.along(shareCells, 9, 9, 10), BoxLayout.along(directionCells, 9, 9, 10)]),
        cardWidthCell([{ min: fileHeader.minimumWidth, pref: fileHeader.implicitWidth },
                       BoxLayout.along(allowCells, 9, 9, 10), BoxLayout.along(sizeCells, 9, 9, 10),
                       { min: typesCaption.minimumWidth, pref: typesCaption.implicitWidth },
                       BoxLayout.along(chipRow1Cells, 0, 0, 5), BoxLayout.along(chipRow2Cells, 0, 0, 5),
                       warningSlot.item ? { min: (warningSlot.item as FileTypesWarning).minimumWidth,
                                             pref: (warningSlot.item as FileTypesWarning).preferredWidth }
                                        : BoxLayout.natural(0)])])
    readonly property real clipWidth: row[0].size
    readonly property real fileWidth: row[1].size
    readonly property real clipInner: clipWidth - 30
    readonly property real fileInner: fileWidth - 30

    readonly property var clipStack: BoxLayout.solve(height, 15, 15, 2, BoxLayout.Stretch, [
        BoxLayout.fixed(clipHeader.implicitHeight), BoxLayout.fixed(shareRow.rowHeight), BoxLayout.fixed(directionRow.rowHeight)])
    readonly property real clipNatural: clipHeader.implicitHeight + shareRow.rowHeight + directionRow.rowHeight + 34
    readonly property real warningHeight: warningSlot.item ? (warningSlot.item as FileTypesWarning).naturalHeight : 0
    readonly property var fileStackCells: {
        var c = new Array()
        c.push(BoxLayout.fixed(fileHeader.implicitHeight), BoxLayout.fixed(allowRow.rowHeight), BoxLayout.fixed(sizeRow.rowHeight), BoxLayout.fixed(6),
               BoxLayout.fixed(typesCaption.implicitHeight), BoxLayout.fixed(6), BoxLayout.fixed(26), BoxLayout.fixed(5), BoxLayout.fixed(26))
        if (warningSlot.item) c.push(BoxLayout.fixed(warningHeight))
        return c
    }
    readonly property var fileStack: BoxLayout.solve(height, 15, 15, 2, BoxLayout.Stretch, fileStackCells)
    readonly property real fileNatural: BoxLayout.along(fileStackCells, 15, 15, 2).min

    // What the page reports: every part has a fixed height, so the taller card decides.
    readonly property real naturalHeight: Math.max(clipNatural, fileNatural)
    readonly property real minimumHeight: naturalHeight
    readonly property real maximumHeight: naturalHeight
    readonly property real verticalStretch: 0
    implicitHeight: naturalHeight

    // ---- Clipboard card -------------------------------------------------------------------
    SettingsCard {
        id: clipCard
        objectName: "clipboardCard"
        x: page.row[0].pos
        y: 0
        width: page.clipWidth
        height: page.height

        ToneCard {
            id: clipHeader
            objectName: "clipboardHeader"
            icon: Glyphs.clipboard
            title: "Clipboard"
            subtitle: "What may be copied between desks, and which way"
            tone: "cyn"
            x: 15
            y: page.clipStack[0].pos
            width: page.clipInner
        }
        SettingRow {
            id: shareRow
            objectName: "shareRow"
            tint: "c"
            glyph: Glyphs.arrowsExchange
            label: "Share clipboard"
            caption: "Sync copied text between this reri and the other one"
            textWidth: BoxLayout.solve(page.clipInner, 9, 9, 10, BoxLayout.Stretch, page.shareCells)[1].size
            x: 15
            y: page.clipStack[1].pos
            width: page.clipInner

            ToggleSwitch {
                id: shareSwitch
                objectName: "shareSwitch"
                checked: page.view ? page.view.clipboardEnabled : false
                x: page.clipInner - 47
                y: 9
                onToggled: (checked) => page.shareClipboard(checked)
            }
        }
        SettingRow {
            id: directionRow
            objectName: "directionRow"
            readonly property var places: BoxLayout.solve(page.clipInner, 9, 9, 10, BoxLayout.Stretch, page.directionCells)
            tint: "n"
            glyph: Glyphs.direction
            label: "Direction"
            caption: "Restrict which way content may travel"
            textWidth: places[1].size
            x: 15
            y: page.clipStack[2].pos
            width: page.clipInner

            DropdownSelect {
                id: directionChoice
                objectName: "directionChoice"
                options: ["Both ways", "To the other reri", "From the other reri"]
                currentIndex: page.view ? page.view.clipboardDirection : 0
                minWidth: 160
                x: directionRow.places[2].pos
                y: 9
                width: directionRow.places[2].size
                onSelected: (index) => page.chooseDirection(index)
            }
        }
    }

    // ---- File transfer card ---------------------------------------------------------------
    SettingsCard {
        id: fileCard
        objectName: "fileCard"
        x: page.row[1].pos
        y: 0
        width: page.fileWidth
        height: page.height

        ToneCard {
            id: fileHeader
            objectName: "fileHeader"
            icon: Glyphs.fileUpload
            title: "File transfer"
            subtitle: "Whether files may be sent during a session, and which kinds"
            tone: "mar"
            x: 15
            y: page.fileStack[0].pos
            width: page.fileInner
        }
        SettingRow {
            id: allowRow
            objectName: "allowRow"
            tint: "c"
            glyph: Glyphs.file
            label: "Allow file transfer"
            caption: "Send and receive files while connected"
            textWidth: BoxLayout.solve(page.fileInner, 9, 9, 10, BoxLayout.Stretch, page.allowCells)[1].size
            x: 15
            y: page.fileStack[1].pos
            width: page.fileInner

            ToggleSwitch {
                id: allowSwitch
                objectName: "allowSwitch"
                checked: page.view ? page.view.fileTransferEnabled : false
                x: page.fileInner - 47
                y: 9
                onToggled: (checked) => page.allowFiles(checked)
            }
        }
        SettingRow {
            id: sizeRow
            objectName: "sizeRow"
            readonly property var places: BoxLayout.solve(page.fileInner, 9, 9, 10, BoxLayout.Stretch, page.sizeCells)
            tint: "n"
            glyph: Glyphs.weight
            label: "Largest file"
            caption: "Per-file size limit"
            textWidth: places[1].size
            x: 15
            y: page.fileStack[2].pos
            width: page.fileInner

            DropdownSelect {
                id: sizeChoice
                objectName: "sizeChoice"
                options: ["50 MB", "100 MB", "250 MB", "No limit"]
                currentIndex: page.view ? page.view.fileMaxSizeIndex : 1
                minWidth: 110
                x: sizeRow.places[2].pos
                y: 9
                width: sizeRow.places[2].size
                onSelected: (index) => page.chooseLargestFile(index)
            }
        }
        CaptionBadge {
            id: typesCaption
            objectName: "typesCaption"
            caption: "ALLOWED FILE TYPES"
            x: 15
            y: page.fileStack[4].pos
            width: page.fileInner
        }
        Repeater {
            id: chips
            model: 8
            delegate: ToggleChip {
                required property int index
                readonly property int line: index < 4 ? 0 : 1
                readonly property var place: BoxLayout.solve(page.fileInner, 0, 0, 5, BoxLayout.Stretch,
                    line === 0 ? page.chipRow1Cells : page.chipRow2Cells)[index % 4]
                objectName: "chip" + index
                label: page.chipLabels[index]
                active: page.view ? page.view[page.chipFlags[index]] : false
                x: 15 + place.pos
                y: page.fileStack[line === 0 ? 6 : 8].pos
                width: place.size
                onClicked: page.flipType(page.chipFlags[index])
            }
        }
        Loader {
            id: warningSlot
            objectName: "warningSlot"
            active: page.noTypeAllowed
            x: 15
            y: item ? page.fileStack[9].pos : 0
            width: page.fileInner
            height: page.warningHeight
            source: "FileTypesWarning.qml"
        }
    }
}
