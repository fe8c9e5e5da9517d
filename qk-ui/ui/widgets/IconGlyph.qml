import QtQuick
import Quelmark.Ui

// One icon: a single character of the embedded icon font, centred in its box. Without a
// width or height of its own the box takes the glyph's natural size.
Text {
    property real fontSize: 13

    font.family: Theme.iconFamily
    font.pointSize: Theme.px(fontSize)
    color: Theme.white(0.55)
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    textFormat: Text.PlainText
}
