import QtQuick
import Quelmark.Ui

// The running session's statistics line at the end of the footer.
Text {
    required property DashboardViewBase dash

    objectName: "dashboardMarker"
    text: dash.sessionStatsLine
    font.family: Theme.monoFamily
    font.pointSize: Theme.px(10.5)
    color: Theme.white(0.55)
    height: 16
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignLeft
    textFormat: Text.PlainText
}
