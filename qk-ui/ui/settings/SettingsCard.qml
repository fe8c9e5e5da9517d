import QtQuick
import Quelmark.Ui

// The frame of a settings card: its shadow (black at 0.5, no blur, the card's own rectangle)
// and the card, #0d1a28 with a thin border and a 12 px radius. What the page declares inside
// goes into the card.
Item {
    id: root

    default property alias content: card.data

    SoftShadow {
        objectName: "cardShadow"
        width: root.width
        height: root.height
        radius: 12
        blur: 0
        color: Theme.black(0.5)
    }
    Rectangle {
        id: card
        objectName: "cardFrame"
        width: root.width
        height: root.height
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.white(0.09)
    }
}
