import QtQuick
import Quelmark.Ui

// The secondary, outlined button with a centred label.
Rectangle {
    id: root

    property string label
    readonly property bool hovered: area.containsMouse

    signal clicked()

    readonly property real minimumWidth: labelText.implicitWidth + 26

    implicitWidth: labelText.implicitWidth + 26
    implicitHeight: 30
    height: 30
    radius: 8
    color: hovered ? Theme.white(0.04) : Theme.transparent
    border.width: 1
    border.color: Theme.white(0.14)

    Text {
        id: labelText
        objectName: "labelText"
        readonly property var cell: BoxLayout.solve(root.width, 13, 13, 0, BoxLayout.Center,
            [BoxLayout.natural(implicitWidth)])[0]
        text: root.label
        font.family: Theme.labelFamily
        font.weight: Font.Bold
        font.pointSize: Theme.px(12)
        font.letterSpacing: 1
        color: root.hovered ? Theme.white(0.92) : Theme.white(0.55)
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        x: cell.pos
        width: cell.size
        height: root.height
    }
    MouseArea {
        id: area
        objectName: "area"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
