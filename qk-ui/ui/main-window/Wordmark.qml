import QtQuick
import Quelmark.Ui

// The product name beside the logo while the rail is expanded.
Text {
    objectName: "wordmark"
    text: "QUELMARK"
    font.family: Theme.labelFamily
    font.weight: Font.Bold
    font.pointSize: Theme.px(16)
    font.letterSpacing: 2
    color: Theme.white(0.92)
    verticalAlignment: Text.AlignVCenter
    clip: true
    textFormat: Text.PlainText
}
