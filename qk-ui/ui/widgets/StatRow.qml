import QtQuick
import Quelmark.Ui

// Label on the left, its value flush right.
Item {
    id: root

    property string label
    property string value
    property color valueColor: Theme.white(1)

    readonly property var cells: BoxLayout.solve(width, 0, 0, 10, BoxLayout.Stretch, [
        { min: labelText.implicitWidth, pref: labelText.implicitWidth, stretch: 1 },
        BoxLayout.natural(valueText.implicitWidth)])
    readonly property real minimumWidth: labelText.implicitWidth + 10 + valueText.implicitWidth

    implicitWidth: minimumWidth
    implicitHeight: Math.max(labelText.implicitHeight, valueText.implicitHeight) + 10

    Text {
        id: labelText
        objectName: "labelText"
        text: root.label
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: Theme.white(0.55)
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        x: root.cells[0].pos
        y: 5
        width: root.cells[0].size
        height: Math.max(0, root.height - 10)
    }
    Text {
        id: valueText
        objectName: "valueText"
        text: root.value
        font.family: Theme.monoFamily
        font.pointSize: Theme.px(11.5)
        color: root.valueColor
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        x: root.cells[1].pos
        y: 5
        width: root.cells[1].size
        height: Math.max(0, root.height - 10)
    }
}
