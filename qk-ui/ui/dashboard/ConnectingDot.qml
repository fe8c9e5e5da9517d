import QtQuick
import Quelmark.Ui

// One of the sixteen dots of the connect animation: lit while connecting and its number is at
// most the animation's frame; colour changes fade over 120 ms.
Rectangle {
    id: root

    property real number: 0
    property bool connecting: false
    property int frame: 0
    readonly property bool lit: connecting && number <= frame

    width: 6
    height: 6
    radius: 3
    color: lit ? Theme.accent : Theme.white(0.22)
    Behavior on color { ColorAnimation { duration: 120; easing.type: Easing.Linear } }
}
