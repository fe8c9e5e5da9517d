import QtQuick
import Quelmark.Ui

// Drop-down choice box. The current choice comes in through `currentIndex` (bind it to the
// setting); choosing a row reports it through `selected(index)`, and the user's handler
// writes the setting. The box never writes `currentIndex` itself.
Rectangle {
    id: root

    property var options: []
    property int currentIndex: 0
    property real minWidth: 110
    readonly property bool hovered: area.containsMouse
    readonly property string currentText:
        currentIndex >= 0 && currentIndex < optionCount ? String(options[currentIndex]) : ""
    readonly property int optionCount: options ? options.length : 0
    // The open popup, or null.
    property DropdownPopup popup: null

    signal selected(int index)

    readonly property var row: BoxLayout.solve(width, 10, 8, 6, BoxLayout.Stretch, [
        { min: 0, pref: valueText.implicitWidth, stretch: 1 },
        BoxLayout.natural(chevron.implicitWidth)])
    readonly property real minimumWidth: minWidth

    implicitWidth: Math.max(minWidth, valueText.implicitWidth + chevron.implicitWidth + 24)
    implicitHeight: 28
    height: 28
    radius: 8
    color: Theme.white(0.06)
    border.width: 1
    border.color: hovered ? Theme.white(0.22) : Theme.white(0.09)

    // A list whose box goes away (its page unloaded) has nothing left to choose from.
    Component.onDestruction: if (popup) popup.close()

    // One popup per window: a new one takes the place of one already open.
    function closePopupsIn(layer) {
        for (var i = layer.children.length - 1; i >= 0; --i) {
            var c = layer.children[i]
            if (c.objectName === "qkPopupLayer")
                c.destroy()
        }
    }
    function open() {
        const win = root.Window.window
        if (!win)
            return
        const layer = win.contentItem
        closePopupsIn(layer)
        const at = root.mapToItem(layer, 0, 32)
        const p = popupComponent.createObject(layer, { box: root, popupX: at.x, popupY: at.y, wantedWidth: root.width,
                                                       options: root.options, currentIndex: root.currentIndex }) as DropdownPopup
        // The list follows the box while it is open.
        p.options = Qt.binding(() => root.options)
        p.currentIndex = Qt.binding(() => root.currentIndex)
        p.chosen.connect(root.selected)
        root.popup = p
    }

    Text {
        id: valueText
        objectName: "valueText"
        text: root.currentText
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: Theme.white(0.92)
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        clip: true
        x: root.row[0].pos
        width: root.row[0].size
        height: 28
    }
    IconGlyph {
        id: chevron
        objectName: "chevron"
        text: Glyphs.chevronDown
        fontSize: 11
        x: root.row[1].pos
        width: root.row[1].size
        height: 28
        color: Theme.white(0.55)
    }
    MouseArea {
        id: area
        objectName: "area"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.open()
    }
    Component {
        id: popupComponent
        DropdownPopup {}
    }
}
