import QtQuick
import Quelmark.Ui

// SEND QUEUE: how long encoded video waits to leave this reri, or "stalled".
MetricTile {
    required property MainWindowBase win

    label: "SEND QUEUE"
    value: win.sendQueueText
    unit: win.sendQueueStalled ? "" : "ms"
    valueColor: win.sendQueueStalled ? Theme.warningText
              : win.sendQueueHigh ? Theme.amberText : Theme.white(1)
    minWidth: 66
    height: 68
}
