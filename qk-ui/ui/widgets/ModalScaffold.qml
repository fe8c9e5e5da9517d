import QtQuick
import Quelmark.Ui

// What every modal prompt of a window is built on: a scrim over the window, an area taking
// every press no control of the prompt takes, the card's soft shadow and the card itself,
// centred. The prompt's own items are the card's children.
Item {
    id: scaffold

    // The scrim's colour (the panel colour, mostly opaque) and its name for tests.
    property color scrimColour: Theme.a(Theme.panel, 0.78)
    property string scrimName: ""
    property string blockerName: ""

    property string cardName: ""
    property real cardWidth: 0
    property real cardHeight: 0
    property real cardRadius: 16
    property color cardColour: Theme.popup
    property real cardBorderWidth: 1
    property color cardBorderColour: Theme.white(0.14)
    // A shadowless card keeps to the window: a window smaller than the card pins it to the
    // left or top edge.
    property bool shadow: true
    property bool pinToEdges: false

    readonly property alias card: card
    default property alias cardContent: card.data

    // A press on the scrim outside the card (a prompt that closes that way handles it).
    signal scrimClicked()

    Rectangle {
        objectName: scaffold.scrimName
        anchors.fill: parent
        color: scaffold.scrimColour
    }
    MouseArea {
        objectName: scaffold.blockerName
        anchors.fill: parent
        onClicked: scaffold.scrimClicked()
    }
    SoftShadow {
        visible: scaffold.shadow
        x: card.x
        y: card.y
        width: card.width
        height: card.height
        radius: scaffold.cardRadius
        blur: 48
        color: Theme.shadow
    }
    Rectangle {
        id: card
        objectName: scaffold.cardName
        width: scaffold.cardWidth
        height: scaffold.cardHeight
        x: scaffold.pinToEdges ? Math.max(0, (scaffold.width - width) / 2) : (scaffold.width - width) / 2
        y: scaffold.pinToEdges ? Math.max(0, (scaffold.height - height) / 2) : (scaffold.height - height) / 2
        radius: scaffold.cardRadius
        color: scaffold.cardColour
        border.width: scaffold.cardBorderWidth
        border.color: scaffold.cardBorderColour
    }
}
