import QtQuick
import Quelmark.Ui

// What the side panel's tabs share: what they show of the session and the vertical
// constraints each reports to the panel (a box-layout cell).
Item {
    required property SessionPanelState session

    property var report: BoxLayout.filler
}
