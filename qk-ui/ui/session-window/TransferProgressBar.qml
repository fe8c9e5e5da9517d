import QtQuick
import Quelmark.Ui

// A transfer's progress: a faint track and a fill of `progress` (clamped to 0..1) of its width.
// A new value slides in over 200 ms, easing out; the first value shows at once.
Rectangle {
    id: root

    property real progress: 0
    property color fillColor: Theme.accentPressed
    readonly property real fraction: Math.max(0, Math.min(1, isNaN(progress) ? 0 : progress))
    // The share on screen; only changes of the progress animate, never a change of width.
    property real shown: fraction

    height: 3
    radius: 2
    color: Theme.white(0.08)

    Behavior on shown {
        NumberAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: Theme.easeOut }
    }

    Rectangle {
        objectName: "transferFill"
        x: 0
        y: 0
        height: root.height
        width: root.width * root.shown
        radius: 2
        color: root.fillColor
    }
}
