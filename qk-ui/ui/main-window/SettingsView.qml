import QtQuick
import Quelmark.Ui

// Page 1, the settings (its own issue fills it). Reads reriName and the settings properties;
// writes them (two-way), settingsDirty, settingsSection and currentPage; invokes the nine
// settings callbacks.
Item {
    id: view

    required property var win

    objectName: "settingsView"
}
