import QtQuick
import Quelmark.Ui

// The line over the statistics tab's "Encode time" line, there while the line is.
Rectangle {
    objectName: "encoderRowDivider"
    color: Theme.white(0.09)
}
