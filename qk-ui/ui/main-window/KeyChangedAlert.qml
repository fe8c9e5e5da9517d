import QtQuick
import Quelmark.Ui

// The alert shown when a known host's key has changed (its own issue fills it). Reads
// keyChangedReriId; writes keyChangedOpen.
Item {
    id: view

    required property var win

    objectName: "keyChangedAlert"
}
