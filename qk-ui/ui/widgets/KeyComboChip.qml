import QtQuick
import Quelmark.Ui

// One chip of the send-keys panel: a key combination's name in the monospace font.
// `accented` is another name for `highlighted`.
Rectangle {
    id: root

    property string label
    property bool highlighted: false
    property alias accented: root.highlighted
    readonly property bool hovered: area.containsMouse

    signal clicked()

    implicitWidth: labelText.implicitWidth
    implicitHeight: 30
    height: 30
    radius: 7
    color: hovered ? Theme.a(Theme.accent, 0.12)
         : highlighted ? Theme.a(Theme.accent, 0.13) : Theme.white(0.04)
    border.width: 1
    border.color: hovered && highlighted ? Theme.accent
                : hovered || highlighted ? Theme.a(Theme.accent, 0.3) : Theme.white(0.09)

    Text {
        id: labelText
        objectName: "labelText"
        text: root.label
        font.family: Theme.monoFamily
        font.pointSize: Theme.px(10.5)
        color: root.hovered || root.highlighted ? Theme.accent : Theme.white(0.92)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        width: implicitWidth
        height: implicitHeight
        x: (root.width - width) / 2
        y: (30 - height) / 2
    }
    MouseArea {
        id: area
        objectName: "area"
        width: root.width
        height: 30
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
