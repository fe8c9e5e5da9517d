import QtQuick
import Quelmark.Ui

// What the save card's label input shows while it is empty.
Text {
    objectName: "saveLabelPlaceholder"
    y: (32 - implicitHeight) / 2
    text: "Label (e.g. Office PC)"
    font.family: Theme.bodyFamily
    font.pointSize: Theme.px(12)
    color: Theme.white(0.3)
    textFormat: Text.PlainText
}
