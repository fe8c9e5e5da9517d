import QtQuick
import Quelmark.Ui

// Group caption followed by a hairline that runs to the right edge.
Item {
    id: root

    property string caption

    readonly property var row: BoxLayout.solve(width, 0, 0, 8, BoxLayout.Stretch, [
        BoxLayout.natural(captionText.implicitWidth),
        BoxLayout.filler])
    readonly property real minimumWidth: captionText.implicitWidth + 8

    implicitWidth: captionText.implicitWidth + 8
    implicitHeight: Math.max(captionText.implicitHeight, 1)
    height: implicitHeight

    Text {
        id: captionText
        objectName: "captionText"
        text: root.caption
        font.family: Theme.labelFamily
        font.weight: Font.Bold
        font.pointSize: Theme.px(10.5)
        font.letterSpacing: 2
        color: Theme.white(0.55)
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        x: 0
        width: root.row[0].size
        height: root.height
    }
    Rectangle {
        id: rule
        objectName: "rule"
        x: root.row[1].pos
        y: root.height * 0.5
        width: root.row[1].size
        height: 1
        color: Theme.white(0.05)
    }
}
