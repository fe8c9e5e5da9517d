pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// The card of the session this reri runs or sets up, in either direction: who and what, the
// last minute's latency, the figures, and OPEN (outgoing only) and END SESSION. It always
// shows the first row of the page's live sessions.
Item {
    id: card

    required property DashboardViewBase dash
    // The main window (the page passes its own).
    required property MainWindowBase win

    objectName: "liveSessionCard"
    height: 92

    readonly property var row0: dash.row(dash.liveSessions, 0) || ({})
    function field(name) {
        const v = row0[name]
        return v === undefined || v === null ? "" : String(v)
    }
    readonly property string direction: field("direction")
    readonly property string phase: field("phase")
    readonly property string peerName: field("peerName")
    readonly property string peerId: field("peerId")
    readonly property string elapsed: field("elapsed")

    readonly property string titleText: direction === "incoming" ? "LIVE \u00b7 INCOMING" : "LIVE \u00b7 OUTGOING"
    readonly property string headlineText: phase === "establishing" ? "Establishing\u2026"
                                         : phase === "reconnecting" ? "Reconnecting\u2026"
                                         : peerName !== "" ? peerName : peerId
    readonly property string sublineText: peerId + " \u00b7 " + elapsed
    readonly property bool hasOpen: direction === "outgoing"
    readonly property bool hasQueue: dash.sendQueueText !== ""

    // ---- content row: title, chart, figures, actions --------------------------------------
    readonly property var chartReport: BoxLayout.across([
        BoxLayout.along([{ min: chartCaption.implicitWidth, pref: chartCaption.implicitWidth, stretch: 1 },
                         BoxLayout.natural(peakText.implicitWidth)], 0, 0, 8),
        BoxLayout.filler])
    readonly property var figureCells: {
        var c = new Array()
        c.push({ min: 54, pref: latencyTile.implicitWidth }, { min: 118, pref: throughputTile.implicitWidth })
        if (hasQueue) c.push({ min: 66, pref: queueSlot.item ? (queueSlot.item as Item).implicitWidth : 66 })
        return c
    }
    readonly property var figuresReport: BoxLayout.along(figureCells, 0, 0, 15)
    readonly property real openWidth: openSlot.item ? (openSlot.item as Item).implicitWidth : 0
    readonly property var actionsReport: BoxLayout.across(hasOpen
        ? [BoxLayout.natural(openWidth), BoxLayout.natural(endButton.implicitWidth)]
        : [BoxLayout.natural(endButton.implicitWidth)])
    readonly property var contentCells: [
        BoxLayout.fixed(186),
        { min: chartReport.min, pref: chartReport.pref, stretch: 1 },
        { min: figuresReport.min, pref: figuresReport.pref, max: figuresReport.max, stretch: 0 },
        { min: actionsReport.min, pref: actionsReport.pref, stretch: 0 }]
    readonly property var content: BoxLayout.solve(width, 15, 12, 16, BoxLayout.Stretch, contentCells)
    // The card's width requirement, from its content row.
    readonly property var contentReport: BoxLayout.along(contentCells, 15, 12, 16)
    readonly property real minimumWidth: contentReport.min
    implicitWidth: contentReport.pref

    readonly property var titleColumn: BoxLayout.solve(68, 0, 0, 4, BoxLayout.Stretch, [
        BoxLayout.fixed(20),
        BoxLayout.natural(headline.implicitHeight),
        BoxLayout.natural(subline.implicitHeight)])
    readonly property real captionRowHeight: Math.max(chartCaption.implicitHeight, peakText.implicitHeight)
    readonly property var chartColumn: BoxLayout.solve(68, 0, 0, 2, BoxLayout.Stretch, [
        BoxLayout.natural(captionRowHeight), BoxLayout.filler])
    readonly property var captionRow: BoxLayout.solve(content[1].size, 0, 0, 8, BoxLayout.Stretch, [
        { min: chartCaption.implicitWidth, pref: chartCaption.implicitWidth, stretch: 1 },
        BoxLayout.natural(peakText.implicitWidth)])
    readonly property var figuresRow: BoxLayout.solve(content[2].size, 0, 0, 15, BoxLayout.Stretch, figureCells)
    readonly property var actionsColumn: BoxLayout.solve(68, 0, 0, 6, BoxLayout.Center,
        hasOpen ? [BoxLayout.fixed(25), BoxLayout.fixed(22)] : [BoxLayout.fixed(22)])

    Rectangle {
        objectName: "liveCardBackground"
        anchors.fill: parent
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.a(Theme.maroon, 0.42)
    }
    // The software renderer clips to rectangles: the rounded ends of the accent bar are drawn
    // by a rounded rectangle inside a 3 px clip.
    Item {
        objectName: "liveClip"
        anchors.fill: parent
        clip: true

        Item {
            objectName: "accentBar"
            x: 0
            y: 0
            width: 3
            height: 92
            clip: true
            Rectangle { width: 24; height: 92; radius: 12; color: Theme.maroon }
        }

        Item {
            objectName: "titleColumn"
            x: card.content[0].pos
            y: 12
            width: card.content[0].size
            height: 68

            TextPill {
                objectName: "liveBadge"
                x: 0
                y: card.titleColumn[0].pos
                width: implicitWidth
                height: 20
                text: card.titleText
                fillColor: Theme.a(Theme.maroon, 0.18)
                borderColor: Theme.a(Theme.maroon, 0.35)
                textColor: Theme.maroonLight
            }
            Text {
                id: headline
                objectName: "liveHeadline"
                y: card.titleColumn[1].pos
                width: parent.width
                height: card.titleColumn[1].size
                text: card.headlineText
                font.family: Theme.labelFamily
                font.weight: Font.Bold
                font.pointSize: Theme.px(17)
                font.letterSpacing: 0.8
                color: Theme.white(1)
                elide: Text.ElideRight
                verticalAlignment: Text.AlignTop
                textFormat: Text.PlainText
            }
            Text {
                id: subline
                objectName: "liveSubline"
                y: card.titleColumn[2].pos
                width: parent.width
                height: card.titleColumn[2].size
                text: card.sublineText
                font.family: Theme.monoFamily
                font.pointSize: Theme.px(9.5)
                color: Theme.white(0.55)
                elide: Text.ElideRight
                verticalAlignment: Text.AlignTop
                textFormat: Text.PlainText
            }
        }

        Item {
            objectName: "chartColumn"
            x: card.content[1].pos
            y: 12
            width: card.content[1].size
            height: 68

            Text {
                id: chartCaption
                objectName: "chartCaption"
                x: card.captionRow[0].pos
                y: card.chartColumn[0].pos
                width: card.captionRow[0].size
                height: card.chartColumn[0].size
                text: "LATENCY \u00b7 60s"
                font.family: Theme.labelFamily
                font.weight: Font.Bold
                font.pointSize: Theme.px(9)
                font.letterSpacing: 1.4
                color: Theme.white(0.55)
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
            }
            Text {
                id: peakText
                objectName: "peakText"
                x: card.captionRow[1].pos
                y: card.chartColumn[0].pos
                width: card.captionRow[1].size
                height: card.chartColumn[0].size
                text: card.win.latencyPeakText
                font.family: Theme.monoFamily
                font.pointSize: Theme.px(9)
                color: Theme.white(0.22)
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
            }
            Item {
                id: plot
                objectName: "plotArea"
                y: card.chartColumn[1].pos
                width: parent.width
                height: card.chartColumn[1].size
                clip: true

                Rectangle { objectName: "hairTop"; y: 0; width: plot.width; height: 1; color: Theme.white(0.07) }
                Rectangle { objectName: "hairMiddle"; y: plot.height * 0.5; width: plot.width; height: 1; color: Theme.white(0.045) }
                Rectangle { objectName: "hairBottom"; y: plot.height - 1; width: plot.width; height: 1; color: Theme.white(0.08) }
                Repeater {
                    objectName: "marks"
                    model: card.dash.rows(card.dash.latencyChart)
                    LiveCardMark {
                        required property int index
                        readonly property var series: card.dash.row(card.dash.latencyChart, index) || ({})
                        objectName: "mark" + index
                        x: 0
                        y: 0
                        width: plot.width
                        height: plot.height
                        commands: series.path !== undefined && series.path !== null ? String(series.path) : ""
                        stroke: series.color !== undefined && series.color !== null ? series.color : Theme.white(1)
                    }
                }
            }
        }

        Item {
            objectName: "figuresRow"
            x: card.content[2].pos
            y: 12
            width: card.content[2].size
            height: 68

            MetricTile {
                id: latencyTile
                objectName: "latencyTile"
                x: card.figuresRow[0].pos
                width: card.figuresRow[0].size
                height: 68
                label: "LATENCY"
                unit: "ms"
                value: card.win.latencyText !== "" ? card.win.latencyText : "\u2014"
            }
            MetricTile {
                id: throughputTile
                objectName: "throughputTile"
                x: card.figuresRow[1].pos
                width: card.figuresRow[1].size
                height: 68
                minWidth: 118
                label: "THROUGHPUT"
                unit: ""
                value: card.win.throughputText !== "" ? card.win.throughputText : "\u2014"
            }
            Loader {
                id: queueSlot
                objectName: "queueSlot"
                active: card.hasQueue
                x: active && card.figuresRow.length > 2 ? card.figuresRow[2].pos : 0
                width: active && card.figuresRow.length > 2 ? card.figuresRow[2].size : 0
                height: 68
                Component.onCompleted: setSource("SendQueueMetric.qml", { objectName: "sendQueueMetric", win: card.win })
            }
        }

        Item {
            objectName: "actionsColumn"
            x: card.content[3].pos
            y: 12
            width: card.content[3].size
            height: 68

            Loader {
                id: openSlot
                objectName: "openSlot"
                active: card.hasOpen
                x: 0
                y: active && card.actionsColumn.length > 1 ? card.actionsColumn[0].pos : 0
                width: parent.width
                height: 25
                Component.onCompleted: setSource("LiveCardOpenButton.qml", { dash: card.dash })
            }
            DangerButton {
                id: endButton
                objectName: "endButton"
                x: 0
                y: card.actionsColumn[card.actionsColumn.length - 1].pos
                width: parent.width
                label: "END SESSION"
                onClicked: card.dash.endSession(0)
            }
        }
    }
}
