import QtQuick
import Quelmark.Ui

// A live figure: value with its unit right after it on the same baseline row, caption below.
Item {
    id: root

    property string label
    property string value
    property string unit
    property real minWidth: 54
    property color valueColor: Theme.white(1)

    readonly property real figureHeight: Math.max(valueText.implicitHeight, unitText.implicitHeight)
    readonly property var cells: BoxLayout.solve(width, 0, 0, 2, BoxLayout.Start, [
        BoxLayout.natural(valueText.implicitWidth),
        BoxLayout.natural(unitText.implicitWidth)])
    readonly property var rows: BoxLayout.solve(height, 0, 0, 1, BoxLayout.Stretch, [
        BoxLayout.natural(figureHeight),
        BoxLayout.natural(captionText.implicitHeight)])
    readonly property real minimumWidth: minWidth

    implicitWidth: Math.max(minWidth, valueText.implicitWidth + 2 + unitText.implicitWidth,
                            captionText.implicitWidth)
    implicitHeight: figureHeight + 1 + captionText.implicitHeight

    Item {
        id: figureRow
        objectName: "figureRow"
        y: root.rows[0].pos
        width: root.width
        height: root.rows[0].size

        Text {
            id: valueText
            objectName: "valueText"
            text: root.value
            font.family: Theme.monoFamily
            font.pointSize: Theme.px(17)
            color: root.valueColor
            verticalAlignment: Text.AlignBottom
            textFormat: Text.PlainText
            x: root.cells[0].pos
            width: root.cells[0].size
            height: figureRow.height
        }
        Text {
            id: unitText
            objectName: "unitText"
            text: root.unit
            font.family: Theme.monoFamily
            font.pointSize: Theme.px(9.5)
            color: Theme.white(0.55)
            verticalAlignment: Text.AlignBottom
            textFormat: Text.PlainText
            x: root.cells[1].pos
            width: root.cells[1].size
            height: figureRow.height
        }
    }
    Text {
        id: captionText
        objectName: "captionText"
        y: root.rows[1].pos
        width: root.width
        height: root.rows[1].size
        text: root.label
        font.family: Theme.labelFamily
        font.weight: Font.Bold
        font.pointSize: Theme.px(9.5)
        font.letterSpacing: 1.3
        color: Theme.white(0.55)
        textFormat: Text.PlainText
    }
}
