import QtQuick
import Quelmark.Ui

// The frameless window's eight resize grips: 6 px strips along the edges between 12 px
// corner squares, each with its edge bits and resize cursor. A drag on one resizes the window
// through the session view.
Item {
    id: root

    required property SessionView view

    objectName: "resizeHandles"
    width: view.width
    height: view.height

    ResizeGrip { objectName: "gripLeft"; edges: 1; x: 0; y: 12; width: 6; height: root.height - 24; cursorShape: Qt.SizeHorCursor; onResize: (e, dx, dy) => root.view.resizeWindow(e, dx, dy) }
    ResizeGrip { objectName: "gripRight"; edges: 2; x: root.width - 6; y: 12; width: 6; height: root.height - 24; cursorShape: Qt.SizeHorCursor; onResize: (e, dx, dy) => root.view.resizeWindow(e, dx, dy) }
    ResizeGrip { objectName: "gripTop"; edges: 4; x: 12; y: 0; width: root.width - 24; height: 6; cursorShape: Qt.SizeVerCursor; onResize: (e, dx, dy) => root.view.resizeWindow(e, dx, dy) }
    ResizeGrip { objectName: "gripBottom"; edges: 8; x: 12; y: root.height - 6; width: root.width - 24; height: 6; cursorShape: Qt.SizeVerCursor; onResize: (e, dx, dy) => root.view.resizeWindow(e, dx, dy) }
    ResizeGrip { objectName: "gripTopLeft"; edges: 5; x: 0; y: 0; width: 12; height: 12; cursorShape: Qt.SizeFDiagCursor; onResize: (e, dx, dy) => root.view.resizeWindow(e, dx, dy) }
    ResizeGrip { objectName: "gripTopRight"; edges: 6; x: root.width - 12; y: 0; width: 12; height: 12; cursorShape: Qt.SizeBDiagCursor; onResize: (e, dx, dy) => root.view.resizeWindow(e, dx, dy) }
    ResizeGrip { objectName: "gripBottomLeft"; edges: 9; x: 0; y: root.height - 12; width: 12; height: 12; cursorShape: Qt.SizeBDiagCursor; onResize: (e, dx, dy) => root.view.resizeWindow(e, dx, dy) }
    ResizeGrip { objectName: "gripBottomRight"; edges: 10; x: root.width - 12; y: root.height - 12; width: 12; height: 12; cursorShape: Qt.SizeFDiagCursor; onResize: (e, dx, dy) => root.view.resizeWindow(e, dx, dy) }
}
