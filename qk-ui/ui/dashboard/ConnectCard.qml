pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// The dashboard's CONNECT TO A RERI card: the chosen target, the eight PIN boxes over an
// unseen text field, the connect animation's dots and CONNECT. The dashboard gives it its
// width; `report` is what it asks for across the top row, `entered` the PIN field's text.
Rectangle {
    id: card

    // The dashboard page: its mirrors of the window, its state and its actions.
    required property DashboardViewBase dash

    objectName: "connectCard"
    height: 220
    radius: 12
    color: Theme.card
    border.width: 1
    border.color: Theme.white(0.09)

    readonly property string entered: pinField.text
    readonly property var report: BoxLayout.across([
        BoxLayout.along([{ min: connectCaption.implicitWidth, pref: connectCaption.implicitWidth, stretch: 1 },
                         BoxLayout.natural(pinHint.implicitWidth)], 0, 0, 8),
        BoxLayout.along(targetCells, 10, 6, 8),
        { min: 364, pref: Math.max(364, pinField.implicitWidth) },
        BoxLayout.natural(201),
        BoxLayout.filler,
        { min: connectButton.minimumWidth, pref: connectButton.implicitWidth }
    ], 14, 14)

    readonly property var connectColumn: BoxLayout.solve(220, 14, 14, 9, BoxLayout.Stretch, [
        BoxLayout.fixed(Math.max(connectCaption.implicitHeight, pinHint.implicitHeight)),
        BoxLayout.fixed(30), BoxLayout.fixed(46), BoxLayout.fixed(6), BoxLayout.filler, BoxLayout.fixed(34)])
    readonly property var connectHeader: BoxLayout.solve(width - 28, 0, 0, 8, BoxLayout.Stretch,
        [{ min: connectCaption.implicitWidth, pref: connectCaption.implicitWidth, stretch: 1 },
         BoxLayout.natural(pinHint.implicitWidth)])
    readonly property var targetCells: {
        var c = new Array()
        c.push(BoxLayout.fixed(14), { min: 0, pref: targetLine.implicitWidth, stretch: 1 })
        if (card.dash.connectTargetName !== "") c.push(BoxLayout.fixed(22))
        return c
    }
    readonly property var targetRow: BoxLayout.solve(width - 28, 10, 6, 8, BoxLayout.Stretch, targetCells)
    readonly property var pinCells: BoxLayout.solve(width - 28, 0, 0, 6, BoxLayout.Start, [
        BoxLayout.fixed(38), BoxLayout.fixed(38), BoxLayout.fixed(38), BoxLayout.fixed(38), BoxLayout.fixed(12), BoxLayout.fixed(38), BoxLayout.fixed(38), BoxLayout.fixed(38), BoxLayout.fixed(38)])
    readonly property var dotCells: {
        var c = new Array()
        for (var i = 0; i < 16; ++i) c.push(BoxLayout.fixed(6))
        return BoxLayout.solve(width - 28, 0, 0, 7, BoxLayout.Start, c)
    }

    Item {
        objectName: "connectHeader"
        x: 14
        y: card.connectColumn[0].pos
        width: card.width - 28
        height: card.connectColumn[0].size

        Text {
            id: connectCaption
            objectName: "connectCaption"
            x: card.connectHeader[0].pos
            width: card.connectHeader[0].size
            height: parent.height
            text: "CONNECT TO A RERI"
            font.family: Theme.labelFamily
            font.weight: Font.Bold
            font.pointSize: Theme.px(10)
            font.letterSpacing: 2
            color: Theme.white(0.55)
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
        Text {
            id: pinHint
            objectName: "pinHint"
            x: card.connectHeader[1].pos
            width: card.connectHeader[1].size
            height: parent.height
            text: card.dash.connecting ? "Connecting\u2026" : "the host's 8-digit PIN"
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(10)
            color: card.dash.connecting ? Theme.accent : Theme.white(0.22)
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
    }
    Rectangle {
        id: targetBox
        objectName: "targetBox"
        readonly property bool chosen: card.dash.connectTargetName !== ""
        x: 14
        y: card.connectColumn[1].pos
        width: card.width - 28
        height: 30
        radius: 8
        border.width: 1
        color: chosen ? Theme.a(Theme.accent, 0.13) : Theme.white(0.025)
        border.color: chosen ? Theme.a(Theme.accent, 0.30) : Theme.white(0.09)

        IconGlyph {
            objectName: "targetGlyph"
            x: card.targetRow[0].pos
            width: 14
            height: 30
            text: Glyphs.deviceDesktop
            fontSize: 12
            color: targetBox.chosen ? Theme.accent : Theme.white(0.22)
        }
        Text {
            id: targetLine
            objectName: "targetLine"
            x: card.targetRow[1].pos
            width: card.targetRow[1].size
            height: 30
            text: targetBox.chosen ? card.dash.connectTargetName : "Any reri \u2014 enter a PIN below"
            font.family: Theme.labelFamily
            font.weight: Font.DemiBold
            font.pointSize: Theme.px(12.5)
            font.letterSpacing: 0.9
            color: targetBox.chosen ? Theme.accent : Theme.white(0.22)
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        Loader {
            id: clearSlot
            objectName: "clearSlot"
            active: targetBox.chosen
            x: active && card.targetRow.length > 2 ? card.targetRow[2].pos : 0
            y: 0
            width: 22
            height: 22
            Component.onCompleted: setSource("ClearTargetButton.qml", { dash: card.dash })
        }
    }
    Item {
        id: pinEntryRow
        objectName: "pinEntryRow"
        x: 14
        y: card.connectColumn[2].pos
        width: card.width - 28
        height: 46

        Repeater {
            model: 8
            PinDisplay {
                required property int index
                objectName: "pinCell" + index
                x: card.pinCells[index < 4 ? index : index + 1].pos
                y: 0
                value: {
                    var v = card.dash.row(card.dash.pinEntryCells, index)
                    return v === undefined || v === null ? "" : String(v)
                }
                active: card.dash.pinEntryLength === index
                focused: pinField.activeFocus
            }
        }
        Item {
            objectName: "pinSeparator"
            x: card.pinCells[4].pos
            width: 12
            height: 46
            Rectangle {
                x: 2
                y: 22
                width: 8
                height: 2
                radius: 1
                color: Theme.white(0.22)
            }
        }
        // The field itself is never seen: the boxes show the shell's digits, and the lit box
        // says the next digit goes after the last one. So the caret stays at the end and
        // nothing is ever selected, wherever a click, a key or a paste would put them.
        // A paste takes the place of what the field held (the shell keeps its digits), and
        // select-all, holding no selection here, lets the next BackSpace or Delete clear it.
        TextInput {
            id: pinField
            objectName: "pinField"
            x: 0
            y: 0
            width: pinEntryRow.width
            height: 46
            font.family: Theme.monoFamily
            font.pointSize: Theme.px(22)
            color: Theme.transparent
            selectionColor: Theme.transparent
            selectedTextColor: Theme.transparent
            inputMethodHints: Qt.ImhDigitsOnly
            cursorDelegate: Item { width: 1 }
            selectByMouse: false
            // Select-all was the last key: an erase now clears the whole field.
            property bool allChosen: false
            property bool pasting: false
            function edited(t) {
                if (text !== t) text = t
                card.dash.pinEntry = t
                card.dash.pinEdited(t)
            }
            function pasteOver() {
                allChosen = false
                const before = text
                pasting = true
                paste()
                pasting = false
                if (text === before) return  // nothing to paste
                edited(text.startsWith(before) ? text.slice(before.length) : text)
            }
            Keys.onPressed: (event) => {
                if (event.matches(StandardKey.Paste)) {
                    event.accepted = true
                    pasteOver()
                } else if (event.matches(StandardKey.SelectAll)) {
                    event.accepted = true
                    allChosen = text !== ""
                } else if (allChosen && (event.key === Qt.Key_Backspace || event.key === Qt.Key_Delete)) {
                    event.accepted = true
                    allChosen = false
                    edited("")
                } else if (event.key !== Qt.Key_Control && event.key !== Qt.Key_Shift && event.key !== Qt.Key_Alt
                           && event.key !== Qt.Key_Meta) {
                    allChosen = false
                }
            }
            onActiveFocusChanged: allChosen = false
            onCursorPositionChanged: if (cursorPosition !== length) cursorPosition = length
            onSelectedTextChanged: if (selectedText !== "") deselect()
            onTextEdited: {
                if (pasting) return
                // Several characters at once after what was there (pasted some other way, with
                // the middle button for one): they take its place too.
                var before = card.dash.pinEntry
                edited(text.length > before.length + 1 && text.startsWith(before) ? text.slice(before.length) : text)
            }
            onAccepted: card.dash.startConnect()
        }
        Binding { target: pinField; property: "text"; value: card.dash.pinEntry }
    }
    Item {
        objectName: "dotsRow"
        x: 14
        y: card.connectColumn[3].pos
        width: card.width - 28
        height: card.connectColumn[3].size

        Repeater {
            model: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]
            ConnectingDot {
                required property var modelData
                required property int index
                objectName: "dot" + index
                number: modelData
                x: card.dotCells[index].pos
                y: 0
                connecting: card.dash.connecting
                frame: card.dash.connectFrame
            }
        }
    }
    ActionButton {
        id: connectButton
        objectName: "connectButton"
        x: 14
        y: card.connectColumn[5].pos
        width: card.width - 28
        height: 34
        icon: Glyphs.arrowRight
        label: "CONNECT"
        enabled: pinField.text !== ""
        onClicked: card.dash.startConnect()
    }
}
