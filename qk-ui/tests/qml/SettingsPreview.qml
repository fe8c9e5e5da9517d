// The settings page with unsaved changes, for a screenshot of one section
// (qk-ui-screenshot SettingsPreview.qml out.png --section N).
import QtQuick
import Quelmark.Ui

MainWindow {
    readonly property var args: Qt.application.arguments
    readonly property int wanted: {
        const i = args.indexOf("--section")
        return i >= 0 && i + 1 < args.length ? parseInt(args[i + 1]) : 0
    }
    visible: true
    currentPage: 1
    settingsSection: wanted
    settingsDirty: true
    homebaseOnline: true
    reriName: "DESKTOP-Windhoek"
    fileAllowPdf: true
    fileAllowPng: true
    fileAllowZip: false
    fileAllowDocx: false
    fileAllowXlsx: false
    fileAllowJpg: false
    unattendedEnabled: true
    unattendedHasPassword: true
    unattendedIpWhitelist: "192.168.1.0/24"
}
