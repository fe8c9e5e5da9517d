import QtQuick
import Quelmark.Ui

// The PIN age bar: a 3 px track whose fill is the elapsed share of the PIN's life, amber in
// its last tenth. The share is clamped to 0..1 for the width; the colour reads the raw value.
Rectangle {
    id: root

    // The dashboard page whose PIN's age it shows.
    required property DashboardViewBase dash
    readonly property real age: dash.pinAge

    objectName: "pinAgeBar"
    readonly property real fraction: Math.max(0, Math.min(1, isNaN(age) ? 0 : age))

    height: 3
    radius: 2
    color: Theme.white(0.08)

    Rectangle {
        id: fill
        objectName: "ageFill"
        x: 0
        y: 0
        height: 3
        radius: 2
        width: root.width * root.fraction
        color: root.age > 0.9 ? Theme.amber : Theme.accentPressed
        Behavior on width {
            NumberAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: Theme.easeOut }
        }
    }
}
