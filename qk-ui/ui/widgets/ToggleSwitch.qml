import QtQuick
import Quelmark.Ui

// On/off switch, 38 x 20, with a sliding knob. The value comes in through `checked` (bind it
// to the setting); a click reports the new value through `toggled(checked)`, and the user's
// handler writes the setting. The switch never writes `checked` itself.
Rectangle {
    id: root

    property bool checked: false
    readonly property real knobX: knob.x

    signal toggled(bool checked)

    width: 38
    height: 20
    implicitWidth: 38
    implicitHeight: 20
    radius: 10
    border.width: 1
    color: !enabled ? Theme.white(0.05) : checked ? Theme.maroon : Theme.white(0.10)
    border.color: checked ? Theme.a(Theme.maroon, 0.5) : Theme.white(0.08)

    SoftShadow {
        id: shadow
        objectName: "shadow"
        x: knob.x
        y: 2
        width: 14
        height: 14
        radius: 7
        blur: 4
        color: Theme.black(0.4)
    }
    Rectangle {
        id: knob
        objectName: "knob"
        x: root.checked ? 22 : 2
        y: 2
        width: 14
        height: 14
        radius: 7
        color: root.enabled ? Theme.white(1) : Theme.white(0.3)

        Behavior on x {
            NumberAnimation {
                duration: 150
                easing.type: Easing.Bezier
                easing.bezierCurve: Theme.easeOut
            }
        }
    }
    MouseArea {
        id: area
        objectName: "area"
        anchors.fill: parent
        enabled: root.enabled
        cursorShape: root.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.toggled(!root.checked)
    }
}
