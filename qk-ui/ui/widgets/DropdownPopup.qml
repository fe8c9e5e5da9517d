pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// The open list of a DropdownSelect. It lies over the whole window so that any press closes
// it; the list itself sits at (popupX, popupY) with the size it got when it opened.
MouseArea {
    id: popupLayer

    // The box that opened it, which hands it its options and current index and hears its
    // choice.
    property Item box: null
    property real popupX: 0
    property real popupY: 0
    property real wantedWidth: 0
    property var options: []
    readonly property int optionCount: options ? options.length : 0
    property int currentIndex: -1
    readonly property alias list: list
    property real popupWidth: 0
    property real popupHeight: 0

    objectName: "qkPopupLayer"
    anchors.fill: parent
    z: 1000000
    acceptedButtons: Qt.AllButtons
    onPressed: popupLayer.close()

    function close() { popupLayer.destroy() }

    signal chosen(int index)

    function choose(index) {
        popupLayer.chosen(index)
        popupLayer.close()
    }

    TextMetrics {
        id: metrics
        objectName: "metrics"
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
    }

    Component.onCompleted: {
        // Size is taken once, at opening.
        var n = optionCount
        if (n === 0)
            return
        var widest = 0
        for (var i = 0; i < n; ++i) {
            metrics.text = String(options[i])
            widest = Math.max(widest, metrics.advanceWidth)
        }
        popupWidth = Math.max(wantedWidth, Math.ceil(widest) + 16)
        popupHeight = 26 * n + 8
    }

    SoftShadow {
        x: popupLayer.popupX
        y: popupLayer.popupY
        width: popupLayer.popupWidth
        height: popupLayer.popupHeight
        radius: 8
        blur: 16
        color: Theme.black(0.5)
    }
    Rectangle {
        id: surface
        objectName: "surface"
        x: popupLayer.popupX
        y: popupLayer.popupY
        width: popupLayer.popupWidth
        height: popupLayer.popupHeight
        visible: width > 0 && height > 0
        radius: 8
        color: Theme.popup
        border.width: 1
        border.color: Theme.white(0.14)
        clip: true

        Column {
            id: list
            objectName: "list"
            x: 4
            y: 4
            Repeater {
                model: popupLayer.options
                DropdownOption {
                    required property var modelData
                    required property int index
                    objectName: "option" + index
                    text: String(modelData)
                    optionIndex: index
                    current: index === popupLayer.currentIndex
                    width: popupLayer.popupWidth - 8
                    onChosen: popupLayer.choose(index)
                }
            }
        }
    }
}
