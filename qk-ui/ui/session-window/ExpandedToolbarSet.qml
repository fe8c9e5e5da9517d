import QtQuick
import Quelmark.Ui

// The end of the top bar under the pointer: the control pill, the Keys, Files, Clip and Stats
// tabs, and the fullscreen, minimise and end buttons.
Item {
    id: group

    // The session view whose top bar shows the set: it places the cells and takes the clicks.
    required property SessionView view

    // The set's cells after the bar's first six, in order.
    readonly property var cells: [BoxLayout.line(1), view.textCell(pill.implicitWidth),
        view.textCell(keysTab.implicitWidth), view.textCell(filesTab.implicitWidth),
        view.textCell(clipTab.implicitWidth), view.textCell(statsTab.implicitWidth),
        BoxLayout.line(1), BoxLayout.fixed(28), BoxLayout.fixed(28), BoxLayout.fixed(28)]
    ToolbarSeparator { objectName: "controlsSeparator"; x: group.view.cellX(6); height: 20; rowHeight: group.view.toolbarHeight }
    ControlModePill {
        id: pill
        objectName: "controlPill"
        x: group.view.cellX(7)
        width: group.view.cellWidth(7)
        controlEnabled: group.view.controlling
        onClicked: group.view.controlEnabled = !group.view.controlEnabled
    }
    ToolbarTab {
        id: keysTab
        objectName: "keysTab"
        x: group.view.cellX(8)
        width: group.view.cellWidth(8)
        icon: Glyphs.keyboard
        label: "Keys"
        active: group.view.keysPanelOpen
        onClicked: group.view.keysPanelOpen = !group.view.keysPanelOpen
    }
    ToolbarTab {
        id: filesTab
        objectName: "filesTab"
        x: group.view.cellX(9)
        width: group.view.cellWidth(9)
        icon: Glyphs.arrowsExchange
        label: "Files"
        active: group.view.openPanel === 2
        onClicked: group.view.openPanel = group.view.openPanel === 2 ? 0 : 2
    }
    ToolbarTab {
        id: clipTab
        objectName: "clipTab"
        x: group.view.cellX(10)
        width: group.view.cellWidth(10)
        icon: Glyphs.clipboard
        label: "Clip"
        active: group.view.openPanel === 4
        onClicked: group.view.openPanel = group.view.openPanel === 4 ? 0 : 4
    }
    ToolbarTab {
        id: statsTab
        objectName: "statsTab"
        x: group.view.cellX(11)
        width: group.view.cellWidth(11)
        icon: Glyphs.chartBar
        label: "Stats"
        active: group.view.openPanel === 3
        onClicked: group.view.openPanel = group.view.openPanel === 3 ? 0 : 3
    }
    ToolbarSeparator { objectName: "buttonsSeparator"; x: group.view.cellX(12); height: 20; rowHeight: group.view.toolbarHeight }
    ToolbarIconButton {
        objectName: "fullscreenButton"
        x: group.view.cellX(13)
        icon: group.view.fullscreen ? Glyphs.arrowsMinimize : Glyphs.arrowsMaximize
        onClicked: group.view.toggleFullscreen()
    }
    ToolbarIconButton {
        objectName: "minimizeButton"
        x: group.view.cellX(14)
        icon: Glyphs.minus
        onClicked: group.view.minimizeWindow()
    }
    ToolbarIconButton {
        objectName: "endSessionButton"
        x: group.view.cellX(15)
        icon: Glyphs.x
        danger: true
        onClicked: group.view.endSession()
    }
}
