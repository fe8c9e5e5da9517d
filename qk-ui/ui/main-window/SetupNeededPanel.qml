import QtQuick
import Quelmark.Ui

// The panel shown when no usable homebase is configured (its own issue fills it). Reads
// setupMessage. Until then it shows that message over the window.
Item {
    id: view

    required property var win

    objectName: "setupNeededPanel"

    Rectangle {
        anchors.fill: parent
        color: Theme.a(Theme.panel, 0.92)
        MouseArea { anchors.fill: parent }
        Text {
            objectName: "setupText"
            anchors.centerIn: parent
            width: Math.min(parent.width - 80, 640)
            text: view.win.setupMessage
            wrapMode: Text.Wrap
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(12)
            color: Theme.white(0.92)
            textFormat: Text.PlainText
        }
    }
}
