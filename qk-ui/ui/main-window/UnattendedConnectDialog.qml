import QtQuick
import Quelmark.Ui

// The viewer's unattended-access prompt (its own issue fills it). Reads unattendedNeedsCode;
// writes unattendedPromptOpen; invokes unattendedConnect.
Item {
    id: view

    required property var win

    objectName: "unattendedConnectDialog"
}
