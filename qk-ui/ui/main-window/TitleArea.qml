import QtQuick
import Quelmark.Ui

// The 44 px bar that stands in for the system title bar: dragging it moves the window; it
// holds the rail toggle, the wordmark, the homebase status pill and the three window buttons.
CornerRectangle {
    id: bar

    required property MainWindowBase win

    objectName: "titleArea"
    color: Theme.a(Theme.panel, 0.5)
    topLeftRadius: 14
    topRightRadius: 14

    readonly property real pillContent: statusText.implicitWidth + 35
    readonly property var row: BoxLayout.solve(width, 10, 8, 10, BoxLayout.Stretch, [
        BoxLayout.fixed(32),
        { min: quel.implicitWidth + mark.implicitWidth, pref: quel.implicitWidth + mark.implicitWidth },
        BoxLayout.filler,
        { min: pillContent + 22, pref: pillContent, stretch: 1 },
        BoxLayout.fixed(42),
        BoxLayout.fixed(42),
        BoxLayout.fixed(42)])

    // Under everything else of the bar, so only a press on the wordmark, the gap or the pill
    // starts a drag. Each move reports the offset from where the press began; the window moves
    // under the pointer by that much, so the next offset is again measured from the same spot.
    MouseArea {
        id: dragArea
        objectName: "dragArea"
        anchors.fill: parent
        property real pressX: 0
        property real pressY: 0
        onPressed: (mouse) => { pressX = mouse.x; pressY = mouse.y }
        onPositionChanged: (mouse) => {
            if (pressed)
                bar.win.moveWindow(mouse.x - pressX, mouse.y - pressY)
        }
    }

    Rectangle {
        id: railToggle
        objectName: "railToggle"
        x: bar.row[0].pos
        y: 7
        width: 32
        height: 30
        radius: 8
        color: toggleArea.containsMouse ? Theme.white(0.06) : Theme.transparent

        IconGlyph {
            id: toggleGlyph
            objectName: "railToggleGlyph"
            text: bar.win.railPinned ? Glyphs.layoutSidebarLeftCollapse : Glyphs.layoutSidebarLeftExpand
            fontSize: 15
            color: bar.win.railPinned ? Theme.accent : Theme.white(0.55)
            width: implicitWidth
            height: implicitHeight
            x: (32 - width) / 2
            y: (30 - height) / 2
        }
        MouseArea {
            id: toggleArea
            objectName: "railToggleArea"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: bar.win.railPinned = !bar.win.railPinned
        }
    }

    Item {
        id: wordmark
        objectName: "titleWordmark"
        x: bar.row[1].pos
        width: bar.row[1].size
        height: 44
        Text {
            id: quel
            objectName: "titleQuel"
            text: "QUEL"
            x: 0
            width: implicitWidth
            height: 44
            font.family: Theme.labelFamily
            font.weight: Font.Bold
            font.pointSize: Theme.px(22)
            font.letterSpacing: 2.5
            color: Theme.white(0.92)
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
        Text {
            id: mark
            objectName: "titleMark"
            text: "MARK"
            x: quel.implicitWidth
            width: implicitWidth
            height: 44
            font: quel.font
            color: Theme.accent
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
    }

    Rectangle {
        id: pill
        objectName: "serverPill"
        readonly property bool online: bar.win.homebaseOnline
        x: bar.row[3].pos
        y: 9
        width: bar.row[3].size
        height: 26
        radius: 13
        border.width: 1
        color: online ? Theme.a(Theme.accent, 0.13) : Theme.a(Theme.warning, 0.16)
        border.color: online ? Theme.a(Theme.accent, 0.30) : Theme.a(Theme.warning, 0.38)

        Rectangle {
            objectName: "serverDot"
            x: 10
            y: 9.5
            width: 7
            height: 7
            radius: 3.5
            color: pill.online ? Theme.accent : Theme.warning
        }
        Text {
            id: statusText
            objectName: "serverStatus"
            x: 23
            width: Math.max(0, pill.width - 35)
            height: 26
            text: pill.online ? "ZA-RAVURAZ ONLINE" : "ZA-RAVURAZ OFFLINE"
            font.family: Theme.labelFamily
            font.weight: Font.Bold
            font.pointSize: Theme.px(10)
            font.letterSpacing: 1
            color: pill.online ? Theme.accent : Theme.warningText
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
    }

    IconButton {
        objectName: "minimizeButton"
        x: bar.row[4].pos
        height: 44
        icon: Glyphs.minus
        onClicked: bar.win.minimizeWindow()
    }
    IconButton {
        objectName: "maximizeButton"
        x: bar.row[5].pos
        height: 44
        icon: bar.win.windowMaximized ? Glyphs.arrowsMinimize : Glyphs.arrowsMaximize
        onClicked: bar.win.toggleMaximized()
    }
    IconButton {
        objectName: "closeButton"
        x: bar.row[6].pos
        height: 44
        icon: Glyphs.x
        danger: true
        onClicked: bar.win.closeWindow()
    }

    Rectangle {
        objectName: "titleRule"
        x: 0
        y: 43
        width: bar.width
        height: 1
        color: Theme.white(0.09)
    }
}
