import QtQuick
import Quelmark.Ui

// The status caption of the collapsed session toolbar: the session's label, the statistics
// line and, in fullscreen, how to leave it. Never wrapped: a longer text widens the bar.
Text {
    property string sessionLabel
    property string statsLine
    property bool fullscreen: false

    text: sessionLabel + "  \u00b7  " + statsLine + (fullscreen ? "  \u00b7  F11 EXITS" : "")
    font.family: Theme.labelFamily
    font.pointSize: Theme.px(11.5)
    font.weight: Font.DemiBold
    font.letterSpacing: 0.6
    color: Theme.white(0.62)
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignLeft
    wrapMode: Text.NoWrap
    textFormat: Text.PlainText
    clip: true
}
