pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// The side panel's statistics tab: the session's figures as label and value lines, the codec
// this reri uses, and, while they apply, the encode time and the software-decoding note. Every
// text arrives finished from the shell; only the latency value is cyan, and only the codec
// value changes colour (amber while in software).
SidePanelTab {
    id: root
    objectName: "sessionStatsTab"

    readonly property real columnWidth: session.sidePanelWidth - 26
    readonly property bool hasEncodeTime: session.statEncodeTime !== ""
    readonly property bool inSoftware: session.codecInSoftware

    // The column's cells by name, top to bottom; the conditional ones only while they exist.
    readonly property var order: {
        var o = new Array()
        o.push("latency", "div1", "fps", "div2", "throughput", "div3", "loss", "div4", "resolution", "div5", "quality")
        if (hasEncodeTime) o.push("encoderDivider", "encoder")
        o.push("div6", "codec")
        if (inSoftware) o.push("decodeNote")
        o.push("filler")
        return o
    }
    readonly property real rowHeight: latencyRow.implicitHeight
    readonly property real codecHeight: codecCaption.implicitHeight + codecValue.implicitHeight + 13
    function constraint(name) {
        const row = { latency: latencyRow, fps: fpsRow, throughput: throughputRow, loss: lossRow,
                      resolution: resolutionRow, quality: qualityRow }[name]
        return name === "filler" ? BoxLayout.filler
             : name.startsWith("div") || name === "encoderDivider" ? { min: 1, pref: 0, max: 1, stretch: 1 }
             : name === "codec" ? BoxLayout.natural(codecHeight)
             : name === "decodeNote" ? BoxLayout.fixed(noteSlot.item ? (noteSlot.item as Item).implicitHeight : 0)
             : name === "encoder" ? BoxLayout.natural(encoderSlot.item ? (encoderSlot.item as Item).implicitHeight : rowHeight)
             : BoxLayout.natural(row.implicitHeight)
    }
    readonly property var cells: order.map(n => constraint(n))
    readonly property var column: BoxLayout.solve(height, 13, 13, 0, BoxLayout.Stretch, cells)
    report: BoxLayout.along(cells, 13, 13, 0)
    function cell(name) {
        const i = order.indexOf(name)
        return i < 0 ? { pos: 0, size: 0 } : column[i]
    }

    component Line: StatRow {
        required property string cellName
        objectName: cellName + "Row"
        x: 13
        y: root.cell(cellName).pos
        width: root.columnWidth
        height: root.cell(cellName).size
    }
    component Divider: Rectangle {
        required property string cellName
        objectName: cellName
        x: 13
        y: root.cell(cellName).pos
        width: root.columnWidth
        height: 1
        color: Theme.white(0.09)
    }

    Line { id: latencyRow; cellName: "latency"; label: "Round-trip latency"; value: root.session.statLatency; valueColor: Theme.accent }
    Divider { cellName: "div1" }
    Line { id: fpsRow; cellName: "fps"; label: "Frames per second"; value: root.session.statFps }
    Divider { cellName: "div2" }
    Line { id: throughputRow; cellName: "throughput"; label: "Throughput"; value: root.session.statThroughput }
    Divider { cellName: "div3" }
    Line { id: lossRow; cellName: "loss"; label: "Frame loss"; value: root.session.statLoss }
    Divider { cellName: "div4" }
    Line { id: resolutionRow; cellName: "resolution"; label: "Remote resolution"; value: root.session.statResolution }
    Divider { cellName: "div5" }
    Line { id: qualityRow; cellName: "quality"; label: "Adaptive quality"; value: root.session.statQuality }
    Loader {
        objectName: "encoderDividerSlot"
        active: root.hasEncodeTime
        x: 13
        y: root.cell("encoderDivider").pos
        width: root.columnWidth
        height: 1
        source: "EncoderRowDivider.qml"
    }
    Loader {
        id: encoderSlot
        objectName: "encoderSlot"
        active: root.hasEncodeTime
        x: 13
        y: root.cell("encoder").pos
        width: root.columnWidth
        height: root.cell("encoder").size
        Component.onCompleted: setSource("EncoderStatRow.qml", { session: root.session })
    }
    Divider { cellName: "div6" }
    Item {
        objectName: "codecBlock"
        x: 13
        y: root.cell("codec").pos
        width: root.columnWidth
        height: root.codecHeight
        Text {
            id: codecCaption
            objectName: "codecCaption"
            y: 6
            width: parent.width
            text: "Codec on this side"
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(11)
            color: Theme.white(0.55)
            textFormat: Text.PlainText
        }
        Text {
            id: codecValue
            objectName: "codecValue"
            y: 6 + codecCaption.implicitHeight + 2
            width: parent.width
            text: root.session.statCodec
            font.family: Theme.monoFamily
            font.pointSize: Theme.px(11)
            color: root.inSoftware ? Theme.amberText : Theme.white(1)
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
        }
    }
    Loader {
        id: noteSlot
        objectName: "decodeNoteSlot"
        active: root.inSoftware
        x: 13
        y: root.cell("decodeNote").pos
        width: root.columnWidth
        height: item ? (item as Item).implicitHeight : 0
        source: "DecodeNote.qml"
    }
}
