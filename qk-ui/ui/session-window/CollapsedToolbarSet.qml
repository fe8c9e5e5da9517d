import QtQuick
import Quelmark.Ui

// The end of the collapsed top bar: a separator and the fullscreen hint with the session's
// label and statistics line.
Item {
    id: group

    // The session view whose top bar shows the set: it places the cells and takes the clicks.
    required property SessionView view

    // The set's cells after the bar's first six, in order.
    readonly property var cells: [BoxLayout.line(1), view.textCell(hint.implicitWidth)]
    ToolbarSeparator { objectName: "hintSeparator"; x: group.view.cellX(6); height: 18; rowHeight: group.view.toolbarHeight }
    FullscreenHint {
        id: hint
        objectName: "fullscreenHint"
        x: group.view.cellX(7)
        width: group.view.cellWidth(7)
        height: group.view.toolbarHeight
        sessionLabel: group.view.sessionLabel
        statsLine: group.view.sessionStatsLine
        fullscreen: group.view.fullscreen
    }
}
