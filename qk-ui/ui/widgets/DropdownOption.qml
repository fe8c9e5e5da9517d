import QtQuick
import Quelmark.Ui

// One row of an open DropdownPopup.
Rectangle {
    id: row

    property string text
    property int optionIndex: 0
    property bool current: false
    readonly property bool hovered: area.containsMouse

    signal chosen()

    height: 26
    radius: 6
    color: hovered ? Theme.white(0.06) : Theme.transparent

    Text {
        id: label
        objectName: "label"
        x: 8
        width: Math.max(0, row.width - 8)
        height: 26
        text: row.text
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: row.current ? Theme.accent : Theme.white(0.92)
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
    }
    MouseArea {
        id: area
        objectName: "area"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: row.chosen()
    }
}
