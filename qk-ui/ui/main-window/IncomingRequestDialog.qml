import QtQuick
import Quelmark.Ui

// The operator's answer to an incoming session request (its own issue fills it). Reads
// consentRequest and consentSecondsLeft; writes consentOpen; invokes answerConsent. Until then
// a plain card with the requester's name, the countdown and ALLOW and DENY.
Item {
    id: view

    required property var win

    objectName: "incomingRequestDialog"

    // Nothing beneath takes a press while the request is open.
    MouseArea { anchors.fill: parent }
    Rectangle {
        anchors.centerIn: parent
        width: 420
        height: 150
        radius: 12
        color: Theme.popup
        border.width: 1
        border.color: Theme.white(0.14)
        Text {
            objectName: "consentViewer"
            x: 20
            y: 20
            width: parent.width - 40
            text: view.win.consentRequest.viewerName + " wants to connect (" + view.win.consentSecondsLeft + ")"
            elide: Text.ElideRight
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(12)
            color: Theme.white(0.92)
            textFormat: Text.PlainText
        }
        Row {
            x: 20
            y: 90
            spacing: 10
            ActionButton {
                objectName: "consentAllow"
                width: 120
                label: "ALLOW"
                onClicked: { view.win.consentOpen = false; view.win.answerConsent(true, true) }
            }
            TextButton {
                objectName: "consentDeny"
                width: 120
                label: "DENY"
                onClicked: { view.win.consentOpen = false; view.win.answerConsent(false, false) }
            }
        }
    }
}
