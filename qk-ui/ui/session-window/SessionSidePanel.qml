import QtQuick
import Quelmark.Ui

// The session window's side panel: a shadowed frame with a header naming the open tab and a
// close button, and below it the one tab of `openPanel` (file transfer 2, statistics 3,
// clipboard 4; any other value leaves the body empty). Each switch builds the new tab afresh.
// Presses over the panel stop here and never reach the remote screen beneath.
Item {
    id: root

    // The session view the panel belongs to; what the panel and its tabs show comes from it.
    required property SessionView view
    readonly property SessionPanelState session: view.panelState

    objectName: "sidePanel"

    readonly property int openPanel: session.openPanel
    readonly property bool fullscreen: session.fullscreen
    readonly property string title: openPanel === 2 ? "FILE TRANSFER" : openPanel === 4 ? "CLIPBOARD" : "SESSION STATISTICS"

    // Header row: the title takes what the 26 px close button leaves.
    readonly property var headerRow: BoxLayout.solve(width, 13, 8, 9, BoxLayout.Stretch, [
        { min: Math.ceil(titleText.implicitWidth), pref: Math.ceil(titleText.implicitWidth), stretch: 1 },
        BoxLayout.fixed(26)])
    // Body: the 42 px header, then the tab with the constraints it reports.
    readonly property var tabReport: tabSlot.item ? (tabSlot.item as SidePanelTab).report : BoxLayout.filler
    readonly property var body: BoxLayout.solve(height, 0, 0, 0, BoxLayout.Stretch, [
        BoxLayout.fixed(42), tabReport])

    SoftShadow {
        anchors.fill: parent
        radius: 0
        blur: 30
        color: Theme.black(0.55)
    }
    CornerRectangle {
        objectName: "panelBody"
        anchors.fill: parent
        color: Theme.sidePanel
        borderColor: Theme.white(0.14)
        borderWidth: 1
        topRightRadius: root.fullscreen ? 0 : 16
        bottomRightRadius: root.fullscreen ? 0 : 16
    }
    MouseArea {
        objectName: "inputCatcher"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
    }
    // The header plate follows the body's rounded top-right corner.
    CornerRectangle {
        objectName: "panelHeader"
        width: root.width
        height: 42
        color: Theme.white(0.02)
        topRightRadius: root.fullscreen ? 0 : 16
        Text {
            id: titleText
            objectName: "panelTitle"
            x: root.headerRow[0].pos
            width: root.headerRow[0].size
            height: 42
            text: root.title
            font.family: Theme.labelFamily
            font.pointSize: Theme.px(11)
            font.weight: Font.Bold
            font.letterSpacing: 1.7
            color: Theme.white(0.55)
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
            clip: true
        }
        PanelIconButton {
            objectName: "panelClose"
            x: root.headerRow[1].pos
            y: 8
            size: 26
            icon: Glyphs.x
            onClicked: root.view.openPanel = 0
        }
        Rectangle {
            objectName: "panelHeaderDivider"
            y: 41
            width: parent.width
            height: 1
            color: Theme.white(0.09)
        }
    }
    Loader {
        id: tabSlot
        objectName: "tabSlot"
        y: root.body[1].pos
        width: root.width
        height: root.body[1].size
        readonly property string tab: root.openPanel === 2 ? "FileTransferTab.qml" : root.openPanel === 4 ? "ClipboardTab.qml"
                                    : root.openPanel === 3 ? "SessionStatsTab.qml" : ""
        onTabChanged: setSource(tab, { view: root.view })
        Component.onCompleted: setSource(tab, { view: root.view })
    }
}
