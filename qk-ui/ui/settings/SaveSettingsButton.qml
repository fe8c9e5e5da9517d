import QtQuick
import Quelmark.Ui

// The save bar's SAVE CHANGES: the settings view saves the changes for the next start.
ActionButton {
    required property SettingsViewBase view

    objectName: "saveButton"
    label: "SAVE CHANGES"
    icon: Glyphs.deviceFloppy
    width: implicitWidth
    onClicked: view.saveSettings()
}
