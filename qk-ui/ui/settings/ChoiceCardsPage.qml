import QtQuick
import Quelmark.Ui

// Two settings cards side by side, each a header and one row whose control is a drop-down:
// the frame the Display and Performance pages share. `cards` gives each card's texts, glyphs,
// options and the drop-down's least width; `indices` the two choices shown; a choice is
// reported through `chosen(card, index)` and the page that uses the frame handles it.
Item {
    id: page

    // [{ icon, title, subtitle, tone, tint, glyph, label, caption, options, minWidth }, x2]
    property var cards: []
    property var indices: [0, 0]

    signal chosen(int card, int index)

    readonly property var cardCells: [card0.widthCell, card1.widthCell]
    readonly property var row: BoxLayout.solve(width, 0, 0, 13, BoxLayout.Stretch, cardCells)
    readonly property real naturalHeight: Math.max(card0.naturalHeight, card1.naturalHeight)

    // What the page reports to the settings view: every part has a fixed height, so the
    // taller card's natural height is the minimum, the preferred and the maximum.
    readonly property real minimumHeight: naturalHeight
    readonly property real maximumHeight: naturalHeight
    readonly property real verticalStretch: 0
    implicitHeight: naturalHeight
    readonly property real minimumWidth: card0.widthCell.min + card1.widthCell.min + 13

    component ChoiceCard: SettingsCard {
        id: cardItem
        required property int cardIndex
        // Inline components do not see the file's ids: what the card shows comes in here
        // (its entry of `cards`, its cell of the page's row and its choice), and a choice
        // goes out through `picked`.
        required property var spec
        required property var place
        required property int choice
        signal picked(int index)
        readonly property real innerWidth: width - 30
        readonly property var rowCells: [
            BoxLayout.fixed(26),
            { min: choiceRow.textMinimumWidth, pref: choiceRow.textPreferredWidth, stretch: 1 },
            { min: box.minWidth, pref: Math.max(box.minWidth, box.implicitWidth), stretch: 1 }]
        readonly property var rowPlaces: BoxLayout.solve(innerWidth, 9, 9, 10, BoxLayout.Stretch, rowCells)
        readonly property var rowReport: BoxLayout.along(rowCells, 9, 9, 10)
        readonly property var widthCell: {
            var r = BoxLayout.across([{ min: header.minimumWidth, pref: header.implicitWidth }, rowReport], 15, 15)
            return { min: r.min, pref: r.pref, stretch: 1 }
        }
        readonly property real naturalHeight: header.implicitHeight + choiceRow.rowHeight + 32
        readonly property alias box: box

        objectName: "card" + cardIndex
        x: cardItem.place.pos
        y: 0
        width: cardItem.place.size

        ToneCard {
            id: header
            objectName: "cardHeader"
            icon: cardItem.spec.icon || ""
            title: cardItem.spec.title || ""
            subtitle: cardItem.spec.subtitle || ""
            tone: cardItem.spec.tone || "cyn"
            x: 15
            y: 15
            width: cardItem.innerWidth
        }
        SettingRow {
            id: choiceRow
            objectName: "choiceRow"
            tint: cardItem.spec.tint || "n"
            glyph: cardItem.spec.glyph || ""
            label: cardItem.spec.label || ""
            caption: cardItem.spec.caption || ""
            textWidth: cardItem.rowPlaces[1].size
            x: 15
            y: header.height + 17
            width: cardItem.innerWidth

            DropdownSelect {
                id: box
                objectName: "choice"
                options: cardItem.spec.options || []
                minWidth: cardItem.spec.minWidth || 110
                currentIndex: cardItem.choice
                x: cardItem.rowPlaces[2].pos
                y: 9
                width: cardItem.rowPlaces[2].size
                onSelected: (index) => cardItem.picked(index)
            }
        }
    }

    ChoiceCard {
        id: card0
        cardIndex: 0
        spec: page.cards[0] || ({})
        place: page.row[0]
        choice: page.indices[0]
        height: page.height
        onPicked: (index) => page.chosen(0, index)
    }
    ChoiceCard {
        id: card1
        cardIndex: 1
        spec: page.cards[1] || ({})
        place: page.row[1]
        choice: page.indices[1]
        height: page.height
        onPicked: (index) => page.chosen(1, index)
    }
}
