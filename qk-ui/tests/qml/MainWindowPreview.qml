// The main window with its notices and the expanded rail, for a screenshot
// (qk-ui-screenshot MainWindowPreview.qml out.png).
import QtQuick
import Quelmark.Ui

MainWindow {
    visible: true
    railPinned: true
    homebaseOnline: true
    signedIn: true
    accountName: "ada"
    inSession: true
    lockoutVisible: true
    bannerVisible: true
    bannerText: "Session ended: the peer closed the connection"
    reriName: "DESKTOP-Windhoek"
    pin: "4821 3907"
}
