import QtQuick
import Quelmark.Ui

// What the side panel's tabs share: the session view they show and the vertical constraints
// each reports to the panel (a box-layout cell).
Item {
    required property var view

    property var report: BoxLayout.filler
}
