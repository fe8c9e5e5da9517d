import QtQuick
import Quelmark.Ui

// What MY MACHINES shows while no saved machine can be shown.
Rectangle {
    id: root

    objectName: "machinesEmptyState"
    height: 92
    radius: 11
    color: Theme.white(0.015)
    border.width: 1
    border.color: Theme.white(0.09)

    readonly property var lines: BoxLayout.solve(92, 0, 0, 3, BoxLayout.Center, [
        BoxLayout.natural(title.implicitHeight),
        BoxLayout.natural(subtitle.implicitHeight)])
    readonly property real minimumWidth: Math.max(title.implicitWidth, subtitle.implicitWidth)
    implicitWidth: minimumWidth

    Text {
        id: title
        objectName: "emptyTitle"
        x: 0
        y: root.lines[0].pos
        width: root.width
        height: root.lines[0].size
        text: "No saved machines yet"
        font.family: Theme.labelFamily
        font.weight: Font.DemiBold
        font.pointSize: Theme.px(13)
        font.letterSpacing: 0.6
        color: Theme.white(0.55)
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
    }
    Text {
        id: subtitle
        objectName: "emptySubtitle"
        x: 0
        y: root.lines[1].pos
        width: root.width
        height: root.lines[1].size
        text: "Sign in and save a reri after connecting to reach it again from here"
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(10.5)
        color: Theme.white(0.22)
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
    }
}
