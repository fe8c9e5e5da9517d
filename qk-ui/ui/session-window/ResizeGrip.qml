import QtQuick

// An invisible resize border: a drag reports the window edges it moves (1 left, 2 right,
// 4 top, 8 bottom) and the pointer's offset from where the press began.
MouseArea {
    id: root

    property int edges: 0
    property point pressAt: Qt.point(0, 0)

    signal resize(int edges, real dx, real dy)

    acceptedButtons: Qt.LeftButton
    onPressed: (mouse) => { root.pressAt = Qt.point(mouse.x, mouse.y) }
    onPositionChanged: (mouse) => {
        if (root.pressed) root.resize(root.edges, mouse.x - root.pressAt.x, mouse.y - root.pressAt.y)
    }
}
