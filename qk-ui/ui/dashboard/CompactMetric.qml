import QtQuick
import Quelmark.Ui

// The small red outlined button of the live-session card (END SESSION).
Rectangle {
    id: root

    property string label
    readonly property bool hovered: area.containsMouse

    signal clicked()

    readonly property var inner: BoxLayout.solve(width, 9, 9, 0, BoxLayout.Center,
        [{ min: labelText.implicitWidth, pref: labelText.implicitWidth }])[0]

    implicitWidth: labelText.implicitWidth + 18
    implicitHeight: 22
    height: 22
    radius: 7
    border.width: 1
    border.color: Theme.a(Theme.warning, 0.38)
    color: Theme.a(Theme.warning, hovered ? 0.28 : 0.16)

    Text {
        id: labelText
        objectName: "labelText"
        x: root.inner.pos
        width: root.inner.size
        height: 22
        text: root.label
        font.family: Theme.labelFamily
        font.weight: Font.Bold
        font.pointSize: Theme.px(9)
        font.letterSpacing: 0.5
        color: Theme.warningText
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
    }
    MouseArea {
        id: area
        objectName: "area"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: root.clicked()
    }
}
