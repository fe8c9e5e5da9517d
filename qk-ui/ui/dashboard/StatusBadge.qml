import QtQuick
import Quelmark.Ui

// The capsule in the THIS RERI header: what this reri is doing, in one of three fixed looks.
// It asks for its text's width plus 8 on each side and a fixed 20 of height.
Rectangle {
    id: root

    // "controlled", "ready" or "offline".
    property string variant: "ready"

    readonly property var look: ({
        controlled: { text: "BEING CONTROLLED", fill: Theme.a(Theme.maroon, 0.18),
                      border: Theme.a(Theme.maroon, 0.35), ink: Theme.maroonLight },
        ready: { text: "READY", fill: Theme.a(Theme.accent, 0.13),
                 border: Theme.a(Theme.accent, 0.30), ink: Theme.accent },
        offline: { text: "OFFLINE", fill: Theme.a(Theme.warning, 0.16),
                   border: Theme.a(Theme.warning, 0.38), ink: Theme.warningText }
    })[variant] || ({ text: "", fill: Theme.transparent, border: Theme.transparent, ink: Theme.transparent })

    readonly property var inner: BoxLayout.solve(width, 8, 8, 0, BoxLayout.Stretch,
        [{ min: label.implicitWidth, pref: label.implicitWidth }])[0]
    readonly property real minimumWidth: label.implicitWidth + 16

    implicitWidth: label.implicitWidth + 16
    implicitHeight: 20
    height: 20
    radius: 20
    border.width: 1
    color: look.fill
    border.color: look.border

    Text {
        id: label
        objectName: "statusBadgeText"
        x: root.inner.pos
        width: root.inner.size
        height: 20
        text: root.look.text
        font.family: Theme.labelFamily
        font.weight: Font.Bold
        font.pointSize: Theme.px(10)
        font.letterSpacing: 1.2
        color: root.look.ink
        verticalAlignment: Text.AlignVCenter
        clip: true
        textFormat: Text.PlainText
    }
}
