import QtQuick
import Quelmark.Ui

// The statistics tab's "Encode time" line: this reri's encoder time per picture.
StatRow {
    required property SessionPanelState session

    objectName: "encoderStatRow"
    label: "Encode time"
    value: session.statEncodeTime
}
