pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// Single-line input, 30 high: a grey hint while empty, optional password echo, `accepted` on
// Return. `text` is the input's own text; each edit by the user is reported through
// `edited(text)` so a two-way user can write its own property from there.
Rectangle {
    id: root

    property alias text: input.text
    property string placeholder
    property bool passwordMode: false
    // Where Tab and Shift+Tab move the keyboard focus from this field (another field's
    // `input`); none: the key goes on to the items below.
    property Item tabTarget: null
    property Item backtabTarget: null
    readonly property bool inputFocused: input.activeFocus
    readonly property bool hovered: hoverArea.hovered
    readonly property alias input: input

    signal accepted()
    signal edited(string text)

    readonly property real minimumWidth: 20

    implicitWidth: 20
    implicitHeight: 30
    height: 30
    radius: 8
    color: Theme.white(0.05)
    border.width: 1
    border.color: input.activeFocus ? Theme.accent : hovered ? Theme.white(0.22) : Theme.white(0.09)

    Item {
        id: content
        objectName: "content"
        x: 10
        width: Math.max(0, root.width - 20)
        height: 30

        Text {
            id: placeholderText
            objectName: "placeholderText"
            visible: input.text === ""
            text: root.placeholder
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(11)
            color: Theme.white(0.30)
            textFormat: Text.PlainText
            width: implicitWidth
            height: implicitHeight
            y: (30 - height) / 2
        }
        TextInput {
            id: input
            objectName: "input"
            width: content.width
            height: 30
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(11)
            color: Theme.white(0.92)
            selectionColor: Theme.selection
            selectedTextColor: Theme.black(1)
            verticalAlignment: TextInput.AlignVCenter
            echoMode: root.passwordMode ? TextInput.Password : TextInput.Normal
            cursorDelegate: Rectangle {
                width: 1
                color: Theme.white(0.92)
                visible: input.activeFocus && input.cursorVisible
            }
            clip: true
            selectByMouse: true
            onTextEdited: root.edited(text)
            onAccepted: root.accepted()
            KeyNavigation.tab: root.tabTarget
            KeyNavigation.backtab: root.backtabTarget
        }
    }
    // Tracks the pointer only; presses reach the input underneath.
    HoverHandler {
        id: hoverArea
        objectName: "hoverArea"
    }
}
