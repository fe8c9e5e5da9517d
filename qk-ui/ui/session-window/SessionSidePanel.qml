import QtQuick
import Quelmark.Ui

// The session window's side panel: a header naming the open tab with a close button, and
// the tab itself below it (file transfer 2, clipboard 4, statistics 3). Presses over the
// panel stop here and never reach the remote screen beneath.
Item {
    id: root

    property int openPanel: 0
    property bool fullscreen: false
    property real transferProgress: 0
    property string transferStatus
    property var clipboardHistory: []
    property var stats: ({})
    property bool codecInSoftware: false

    signal closeClicked()
    signal sendFile()

    readonly property string title: openPanel === 2 ? "FILE TRANSFER" : openPanel === 4 ? "CLIPBOARD" : "SESSION STATISTICS"

    SoftShadow {
        anchors.fill: parent
        radius: root.fullscreen ? 0 : 16
        blur: 30
        color: Theme.black(0.5)
    }
    CornerRectangle {
        anchors.fill: parent
        color: Theme.sidePanel
        borderColor: Theme.white(0.14)
        borderWidth: 1
        topRightRadius: root.fullscreen ? 0 : 16
        bottomRightRadius: root.fullscreen ? 0 : 16
    }
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
    }
    Text {
        objectName: "panelTitle"
        x: 13
        width: 240
        height: 42
        text: root.title
        font.family: Theme.labelFamily
        font.pointSize: Theme.px(11)
        font.weight: Font.Bold
        font.letterSpacing: 1.7
        color: Theme.white(0.55)
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
    }
    PanelIconButton {
        objectName: "panelClose"
        x: 262
        y: 8
        size: 26
        icon: Glyphs.x
        onClicked: root.closeClicked()
    }
    Rectangle {
        y: 41
        width: parent.width
        height: 1
        color: Theme.white(0.09)
    }
    Loader {
        objectName: "tabSlot"
        y: 42
        width: parent.width
        height: parent.height - 42
        sourceComponent: root.openPanel === 2 ? fileTab : root.openPanel === 4 ? clipTab : statsTab
    }

    Component {
        id: fileTab
        Item {
            objectName: "fileTransferTab"
            Text {
                objectName: "transferStatus"
                x: 13; y: 13; width: parent.width - 26
                text: root.transferStatus.length > 0 ? root.transferStatus : "No transfer yet"
                color: root.transferStatus.length > 0 ? Theme.white(0.92) : Theme.white(0.22)
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(11)
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Rectangle {
                x: 13; y: 38; width: parent.width - 26; height: 4; radius: 2
                color: Theme.white(0.09)
                Rectangle {
                    objectName: "transferFill"
                    height: parent.height; radius: 2
                    width: parent.width * Math.max(0, Math.min(1, root.transferProgress))
                    color: Theme.accent
                }
            }
            ActionButton {
                objectName: "sendFileButton"
                x: 13; y: 54; width: parent.width - 26
                icon: Glyphs.fileUpload
                label: "SEND FILE"
                onClicked: root.sendFile()
            }
        }
    }
    Component {
        id: clipTab
        Column {
            objectName: "clipboardTab"
            x: 13; y: 13; width: parent.width - 26
            spacing: 10
            Text {
                visible: root.clipboardHistory.length === 0
                text: "Nothing copied in this session yet"
                color: Theme.white(0.22)
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(11)
                textFormat: Text.PlainText
            }
            Repeater {
                model: root.clipboardHistory
                StatRow {
                    required property var modelData
                    width: parent.width
                    label: modelData.direction === "sent" ? "To the remote reri" : "From the remote reri"
                    value: modelData.size
                    valueColor: modelData.direction === "sent" ? Theme.accent : Theme.maroonLight
                }
            }
        }
    }
    Component {
        id: statsTab
        Column {
            objectName: "sessionStatsTab"
            x: 13; y: 13; width: parent.width - 26
            Repeater {
                model: [["Latency", "latency"], ["Frame rate", "fps"], ["Throughput", "throughput"],
                        ["Frame loss", "loss"], ["Resolution", "resolution"], ["Quality", "quality"],
                        ["Encode time", "encodeTime"], ["Codec", "codec"]]
                StatRow {
                    required property var modelData
                    required property int index
                    width: parent.width
                    visible: modelData[1] !== "encodeTime" || (root.stats.encodeTime || "").length > 0
                    label: modelData[0]
                    value: root.stats[modelData[1]] || ""
                    valueColor: index === 0 ? Theme.accent
                              : modelData[1] === "codec" && root.codecInSoftware ? Theme.amberText : Theme.white(1)
                }
            }
        }
    }
}
