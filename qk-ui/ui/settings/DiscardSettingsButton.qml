import QtQuick
import Quelmark.Ui

// The save bar's DISCARD: the settings view drops the unsaved changes.
TextButton {
    required property SettingsViewBase view

    objectName: "discardButton"
    label: "DISCARD"
    width: implicitWidth
    onClicked: view.discardSettings()
}
