import QtQuick
import Quelmark.Ui

// OPEN on the live-session card of an outgoing session: it brings the session window up.
TextButton {
    required property DashboardViewBase dash

    objectName: "openButton"
    label: "OPEN"
    onClicked: dash.openLiveSession()
    height: 25
}
