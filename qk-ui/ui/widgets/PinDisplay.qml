import QtQuick
import Quelmark.Ui

// One box of a PIN entry row: the digit typed here, or a dim dot while empty; lit while it
// is the next box and the PIN input has focus.
Rectangle {
    id: root

    property string value
    property bool active: false
    property bool focused: false
    readonly property bool highlighted: active && focused

    width: 38
    height: 46
    implicitWidth: 38
    implicitHeight: 46
    radius: 8
    border.width: 1
    color: highlighted ? Theme.a(Theme.accent, 0.09) : Theme.white(0.035)
    border.color: highlighted ? Theme.accent : Theme.white(0.09)

    Text {
        id: digit
        objectName: "digit"
        text: root.value !== "" ? root.value : "\u00b7"
        font.family: Theme.monoFamily
        font.pointSize: Theme.px(22)
        color: root.value !== "" ? Theme.white(1) : Theme.white(0.22)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        width: implicitWidth
        height: implicitHeight
        x: (38 - width) / 2
        y: (46 - height) / 2
    }
}
