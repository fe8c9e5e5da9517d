import QtQuick
import Quelmark.Ui

// Small warning-tone button for an action that ends something.
Rectangle {
    id: root

    property string label
    readonly property bool hovered: area.containsMouse

    signal clicked()

    readonly property real minimumWidth: labelText.implicitWidth + 18

    implicitWidth: labelText.implicitWidth + 18
    implicitHeight: 22
    height: 22
    radius: 7
    border.width: 1
    border.color: Theme.a(Theme.warning, 0.38)
    color: hovered ? Theme.a(Theme.warning, 0.28) : Theme.a(Theme.warning, 0.16)

    Text {
        id: labelText
        objectName: "labelText"
        readonly property var cell: BoxLayout.solve(root.width, 9, 9, 0, BoxLayout.Center,
            [BoxLayout.natural(implicitWidth)])[0]
        text: root.label
        font.family: Theme.labelFamily
        font.weight: Font.Bold
        font.pointSize: Theme.px(9)
        font.letterSpacing: 0.5
        color: Theme.warningText
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        x: cell.pos
        width: cell.size
        height: 22
    }
    MouseArea {
        id: area
        objectName: "area"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
