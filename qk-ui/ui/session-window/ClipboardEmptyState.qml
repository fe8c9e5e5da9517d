import QtQuick
import Quelmark.Ui

// What the clipboard tab shows before anything was copied in the session.
Rectangle {
    id: root
    objectName: "clipboardEmptyState"

    readonly property var column: BoxLayout.solve(54, 0, 0, 2, BoxLayout.Center, [
        BoxLayout.fixed(title.implicitHeight),
        BoxLayout.fixed(hint.implicitHeight)])

    height: 54
    radius: 8
    color: Theme.white(0.02)
    border.width: 1
    border.color: Theme.white(0.09)

    Text {
        id: title
        objectName: "emptyTitle"
        y: root.column[0].pos
        width: root.width
        text: "Nothing copied yet"
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: Theme.white(0.55)
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
    }
    Text {
        id: hint
        objectName: "emptyHint"
        y: root.column[1].pos
        width: root.width
        text: "Copy something on either reri"
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(10)
        color: Theme.white(0.22)
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
    }
}
