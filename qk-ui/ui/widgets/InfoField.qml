import QtQuick
import Quelmark.Ui

// A caption over a read-only value box.
Item {
    id: root

    property string caption
    property string value
    property bool monospace: false

    readonly property real minimumWidth: Math.max(captionText.implicitWidth, 20)

    implicitWidth: Math.max(captionText.implicitWidth, valueText.implicitWidth + 20)
    implicitHeight: captionText.implicitHeight + 33

    Text {
        id: captionText
        objectName: "captionText"
        text: root.caption
        font.family: Theme.labelFamily
        font.weight: Font.Bold
        font.pointSize: Theme.px(10)
        font.letterSpacing: 1
        color: Theme.white(0.55)
        textFormat: Text.PlainText
        clip: true
        width: root.width
        height: implicitHeight
    }
    Rectangle {
        id: box
        objectName: "box"
        y: captionText.height + 3
        width: root.width
        height: 30
        radius: 8
        color: Theme.white(0.04)
        border.width: 1
        border.color: Theme.white(0.09)

        Text {
            id: valueText
            objectName: "valueText"
            x: 10
            width: Math.max(0, box.width - 20)
            height: 30
            text: root.value
            font.family: root.monospace ? Theme.monoFamily : Theme.bodyFamily
            font.pointSize: Theme.px(root.monospace ? 11 : 12)
            color: Theme.white(0.92)
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
    }
}
