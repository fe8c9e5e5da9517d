pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// Offers the peer of the last outgoing session for saving under a label of the user's own
// (its name when none is typed). The typed label is the page's, so it outlives the card.
Rectangle {
    id: card

    required property MainWindowBase win
    // The page: it keeps the typed label and saves the reri.
    required property MyMachinesView page

    readonly property string peerId: win.sessionPeerId
    readonly property string peerIdDecimal: win.sessionPeerIdDecimal
    readonly property string peerName: win.sessionPeerName
    readonly property string saveLabel: page.saveLabel

    // SAVE: the peer's full id and the label (the peer's name when the label is empty), then
    // the input empties, whatever becomes of the save.
    function save() {
        page.saveSessionReri(peerIdDecimal, saveLabel !== "" ? saveLabel : peerName)
        page.saveLabel = ""
    }

    readonly property real t: title.implicitHeight
    readonly property real c: caption.implicitHeight
    readonly property var inputRow: BoxLayout.solve(width - 28, 0, 0, 8, BoxLayout.Stretch, [
        { min: 20, pref: 20, stretch: 1 },
        { min: saveButton.minimumWidth, pref: saveButton.implicitWidth }])

    objectName: "saveReriCard"
    implicitHeight: t + c + 104
    height: implicitHeight
    radius: 14
    border.width: 1
    color: Theme.a(Theme.accent, 0.13)
    border.color: Theme.a(Theme.accent, 0.3)
    clip: true

    Text {
        id: title
        objectName: "saveTitle"
        x: 14
        y: 14
        width: card.width - 28
        height: card.t + 14
        text: "SAVE THIS SESSION'S RERI"
        font.family: Theme.labelFamily
        font.pointSize: Theme.px(10)
        font.weight: Font.Bold
        font.letterSpacing: 2
        color: Theme.accent
        textFormat: Text.PlainText
    }
    Item {
        x: 14
        y: card.t + 36
        width: card.width - 28
        height: card.c + 14
        clip: true

        Text {
            id: caption
            objectName: "saveCaption"
            text: card.peerName + "  \u00b7  " + card.peerId
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(12)
            color: Theme.white(0.92)
            textFormat: Text.PlainText
        }
    }
    Item {
        objectName: "saveInputRow"
        x: 14
        y: card.t + card.c + 58
        width: card.width - 28
        height: 32

        Rectangle {
            objectName: "saveInputFrame"
            x: card.inputRow[0].pos
            width: card.inputRow[0].size
            height: 32
            radius: 8
            border.width: 1
            color: Theme.white(0.05)
            border.color: Theme.white(0.09)

            Item {
                x: 10
                width: Math.max(0, parent.width - 20)
                height: 32
                clip: true

                Loader {
                    objectName: "placeholderSlot"
                    active: card.saveLabel === ""
                    source: "SaveLabelPlaceholder.qml"
                }
                TextInput {
                    id: labelInput
                    objectName: "saveLabelInput"
                    anchors.fill: parent
                    text: card.saveLabel
                    onTextEdited: card.page.saveLabel = text
                    font.family: Theme.bodyFamily
                    font.pointSize: Theme.px(12)
                    color: Theme.white(0.92)
                    verticalAlignment: TextInput.AlignVCenter
                    selectionColor: Theme.selection
                    selectedTextColor: Theme.black(1)
                    cursorDelegate: Rectangle { width: 1; color: Theme.white(0.92); visible: labelInput.cursorVisible }
                    Accessible.ignored: true
                }
            }
        }
        ActionButton {
            id: saveButton
            objectName: "saveButton"
            x: card.inputRow[1].pos
            width: card.inputRow[1].size
            icon: Glyphs.plus
            label: "SAVE"
            onClicked: card.save()
        }
    }
}
