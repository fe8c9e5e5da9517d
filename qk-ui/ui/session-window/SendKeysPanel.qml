pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// The panel of fixed key combinations: a click on a chip sends that combination to the
// remote reri. Centred on the stream; it sits lower while the input-held banner is shown.
// Presses and moves over the panel stop here; the wheel and the keyboard pass by it.
Item {
    id: root

    // The session view the panel opens over: it sends the combinations and closes the panel.
    required property SessionView view
    readonly property real centerX: view.streamCenterX
    readonly property bool inputHeld: view.inputHeldText !== ""

    objectName: "sendKeysPanel"

    readonly property var labels: ["Ctrl+Shift+Esc", "Alt+Tab", "Win", "Win+D", "Win+E", "Win+R", "Alt+F4", "PrtScn"]
    readonly property real column0Natural: Math.max(chip(0), chip(2), chip(4), chip(6))
    readonly property real column1Natural: Math.max(chip(1), chip(3), chip(5), chip(7))
    readonly property real leftOver: 244 - 6 - column0Natural - column1Natural
    readonly property real column0Width: column0Natural + leftOver / 2
    readonly property real column1Width: column1Natural + leftOver / 2

    function chip(i) {
        const c = chips.itemAt(i)
        return c ? Math.ceil(c.implicitWidth) : 0
    }

    x: centerX - 134
    y: inputHeld ? 84 : 50
    width: 268
    height: 224 + note.implicitHeight

    SoftShadow {
        anchors.fill: parent
        radius: 12
        blur: 28
        color: Theme.black(0.6)
    }
    Rectangle {
        id: body
        objectName: "body"
        anchors.fill: parent
        color: Theme.raised
        radius: 12
        border.width: 1
        border.color: Theme.white(0.14)

        MouseArea {
            objectName: "catcher"
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
        }
        Text {
            objectName: "heading"
            x: 12
            y: 12
            width: 214
            height: 22
            text: "SEND TO THE REMOTE RERI"
            font.family: Theme.labelFamily
            font.pointSize: Theme.px(10)
            font.weight: Font.Bold
            font.letterSpacing: 1.6
            color: Theme.white(0.55)
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
        PanelIconButton {
            objectName: "closeButton"
            x: 12 + 222
            y: 12
            size: 22
            icon: Glyphs.x
            onClicked: root.view.keysPanelOpen = false
        }
        Item {
            objectName: "grid"
            x: 12
            y: 42
            width: 244
            height: 138
            Repeater {
                id: chips
                model: root.labels
                KeyComboChip {
                    required property int index
                    required property string modelData
                    objectName: "chip" + index
                    label: modelData
                    accented: index === 0
                    x: index % 2 === 0 ? 0 : root.column0Width + 6
                    y: Math.floor(index / 2) * 36
                    width: index % 2 === 0 ? root.column0Width : root.column1Width
                    onClicked: root.view.sendKeyCombo(index)
                }
            }
        }
        Text {
            id: note
            objectName: "note"
            x: 12
            y: 188
            width: 244
            height: implicitHeight + 24
            text: "Ctrl+Alt+Del can't be sent \u2014 Windows reserves it. Ctrl+Shift+Esc opens Task Manager instead."
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(9.5)
            color: Theme.white(0.22)
            wrapMode: Text.WordWrap
            verticalAlignment: Text.AlignTop
            textFormat: Text.PlainText
        }
    }
}
