import QtQuick
import Quelmark.Ui

// Page 0, the dashboard (its own issue fills it). Reads this reri's, the connect form's and
// the live session's properties; writes pinEntry and connectTargetName (two-way), currentPage
// and settingsSection; invokes connect, copyPin, endSession, openLiveSession, pinEdited and
// requestNewPin. Until then it shows this reri's name and PIN.
Item {
    id: view

    required property var win

    objectName: "dashboardView"

    Column {
        x: 40
        y: 40
        spacing: 8
        Text {
            objectName: "dashboardReriName"
            text: view.win.reriName
            font.family: Theme.labelFamily
            font.weight: Font.Bold
            font.pointSize: Theme.px(16)
            color: Theme.white(0.92)
            textFormat: Text.PlainText
        }
        Text {
            objectName: "dashboardPin"
            text: view.win.pin
            font.family: Theme.monoFamily
            font.pointSize: Theme.px(36)
            color: Theme.white(0.92)
            textFormat: Text.PlainText
        }
    }
}
