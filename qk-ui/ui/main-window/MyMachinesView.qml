import QtQuick
import Quelmark.Ui

// Page 2, the saved machines (its own issue fills it). Reads signedIn, savedConnections,
// sessionPeerId and sessionPeerName; writes connectTargetName, pinEntry, currentPage and
// accountOpen; invokes forgetSavedReri and saveReri.
Item {
    id: view

    required property var win

    objectName: "myMachinesView"
}
