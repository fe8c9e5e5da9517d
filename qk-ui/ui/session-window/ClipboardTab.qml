pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// The side panel's clipboard tab: how sharing works, the session's clipboard items newest
// first (direction and size only) with their count, and the privacy note at the bottom.
// Nothing scrolls or shrinks: when the tab is too short its lower cells stand past its edge.
SidePanelTab {
    id: root
    objectName: "clipboardTab"

    readonly property real columnWidth: session.sidePanelWidth - 26
    // The view's clipboard items as rows with a direction and a size.
    readonly property ClipboardHistoryModel history: ClipboardHistoryModel { records: root.session.clipboardHistory }
    readonly property int count: history.count
    readonly property real headerHeight: Math.max(heading.implicitHeight, countText.implicitHeight)
    readonly property real footerHeight: Math.max(footerGlyph.implicitHeight, privacyNote.implicitHeight)

    // Cells in order: explanation, divider, header, the empty state or one cell per row, spacer,
    // footer. Rows start at cell 3.
    readonly property var cells: {
        var c = new Array()
        c.push(BoxLayout.fixed(explanation.implicitHeight), BoxLayout.fixed(1), BoxLayout.fixed(headerHeight))
        if (count === 0) c.push(BoxLayout.fixed(54))
        for (var i = 0; i < count; ++i) c.push(BoxLayout.fixed(30))
        c.push(BoxLayout.filler)
        c.push(BoxLayout.fixed(footerHeight))
        return c
    }
    readonly property var column: BoxLayout.solve(height, 13, 13, 10, BoxLayout.Stretch, cells)
    report: BoxLayout.along(cells, 13, 13, 10)
    readonly property var headerRow: BoxLayout.solve(columnWidth, 0, 0, 8, BoxLayout.Stretch, [
        { min: Math.ceil(heading.implicitWidth), pref: Math.ceil(heading.implicitWidth), stretch: 1 },
        { min: Math.ceil(countText.implicitWidth), pref: Math.ceil(countText.implicitWidth) }])

    Text {
        id: explanation
        objectName: "clipboardExplanation"
        x: 13
        y: root.column[0].pos
        width: root.columnWidth
        text: "Copy on either reri and it appears on the other. Which directions are allowed is set by the reri being controlled."
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: Theme.white(0.55)
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
    }
    Rectangle {
        objectName: "clipboardDivider"
        x: 13
        y: root.column[1].pos
        width: root.columnWidth
        height: 1
        color: Theme.white(0.09)
    }
    Item {
        objectName: "clipboardHeader"
        x: 13
        y: root.column[2].pos
        width: root.columnWidth
        height: root.headerHeight
        Text {
            id: heading
            objectName: "clipboardHeading"
            x: root.headerRow[0].pos
            width: root.headerRow[0].size
            height: parent.height
            text: "THIS SESSION"
            font.family: Theme.labelFamily
            font.pointSize: Theme.px(10)
            font.weight: Font.Bold
            font.letterSpacing: 1.6
            color: Theme.white(0.55)
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
        Text {
            id: countText
            objectName: "clipboardCount"
            x: root.headerRow[1].pos
            width: root.headerRow[1].size
            height: parent.height
            text: root.count > 0 ? String(root.count) : ""
            font.family: Theme.monoFamily
            font.pointSize: Theme.px(10)
            color: Theme.white(0.22)
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
    }
    Loader {
        objectName: "emptyStateSlot"
        active: root.count === 0
        x: 13
        y: root.column[3].pos
        width: root.columnWidth
        height: 54
        source: "ClipboardEmptyState.qml"
    }
    Repeater {
        model: root.history
        ClipboardHistoryRow {
            required property int index
            required property string direction
            required property string size
            objectName: "clipboardRow" + index
            item: ({ direction: direction, size: size })
            x: 13
            y: root.column[3 + index].pos
            width: root.columnWidth
        }
    }
    Item {
        objectName: "clipboardFooter"
        x: 13
        y: root.column[root.cells.length - 1].pos
        width: root.columnWidth
        height: root.footerHeight
        IconGlyph {
            id: footerGlyph
            objectName: "footerGlyph"
            width: 14
            height: parent.height
            text: Glyphs.shieldLock
            fontSize: 12
            color: Theme.white(0.22)
        }
        Text {
            id: privacyNote
            objectName: "privacyNote"
            x: 21
            width: parent.width - 21
            height: parent.height
            text: "Sizes only. Quelmark never shows what was copied \u2014 a clipboard often holds a password."
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(10)
            color: Theme.white(0.22)
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
        }
    }
}
