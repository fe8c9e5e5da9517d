import QtQuick
import Quelmark.Ui

// Selectable pill; `active` belongs to the user, a click only reports `clicked`.
Rectangle {
    id: root

    property string label
    property bool active: false
    readonly property bool hovered: area.containsMouse

    signal clicked()

    readonly property real minimumWidth: labelText.implicitWidth + 20

    implicitWidth: labelText.implicitWidth + 20
    implicitHeight: 26
    height: 26
    radius: 7
    border.width: 1
    color: active ? Theme.a(Theme.accent, 0.12)
         : hovered ? Theme.a(Theme.accent, 0.08) : Theme.white(0.05)
    border.color: active ? Theme.a(Theme.accent, 0.30)
                : hovered ? Theme.a(Theme.accent, 0.20) : Theme.white(0.09)

    Text {
        id: labelText
        objectName: "labelText"
        text: root.label
        font.family: Theme.labelFamily
        font.weight: Font.Bold
        font.pointSize: Theme.px(11)
        font.letterSpacing: 0.5
        color: root.active ? Theme.accent : root.hovered ? Theme.white(0.92) : Theme.white(0.55)
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        clip: true
        x: 10
        width: root.width - 20
        height: 26
    }
    MouseArea {
        id: area
        objectName: "area"
        width: root.width
        height: 26
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
}
