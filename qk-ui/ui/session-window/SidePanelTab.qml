import QtQuick
import Quelmark.Ui

// What the side panel's tabs share: the session view they belong to, what they show of the
// session and the vertical constraints each reports to the panel (a box-layout cell).
Item {
    required property SessionView view
    readonly property SessionPanelState session: view.panelState

    property var report: BoxLayout.filler
}
