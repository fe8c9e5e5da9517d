// The dashboard during an outgoing session with saved machines, for a screenshot
// (qk-ui-screenshot DashboardPreview.qml out.png).
import QtQuick
import Quelmark.Ui

MainWindow {
    visible: true
    homebaseOnline: true
    reriName: "DESKTOP-Windhoek"
    pin: "4821\u00b73907"
    pinAge: 0.42
    pinRotatesIn: "new PIN in 13h 55m"
    unattendedEnabled: true
    pinEntry: "5512"
    pinEntryLength: 4
    pinEntryCells: ["5", "5", "1", "2", "", "", "", ""]
    connectTargetName: "Studio workstation"
    inSession: true
    sessionStatsLine: "18 ms · 60 fps · enc 4 ms"
    sessionFlags: ({ idle: 0, incoming: 0, outgoing: 1, active: 1 })
    liveSessions: [{ direction: "outgoing", elapsed: "00:04:12", pin: "4821\u00b73907", phase: "live",
                     peerName: "Studio workstation", peerId: "482 113 907" }]
    latencyText: "18"
    latencyPeakText: "42 ms"
    throughputText: "12.4 Mbps · 60 fps"
    sendQueueText: "12"
    latencyChart: [{ label: "Studio", color: "#56b4e9",
                     path: "M 0.0 40.0 L 44.1 34.0 L 88.1 50.0 L 132.2 20.0 L 176.3 30.0 L 220.3 12.0 L 260.0 28.0" }]
    savedConnections: machinesPreview
    machinesPreview: [
        { reriId: "482 113 907", label: "Studio workstation", status: "saved" },
        { reriId: "100 200 300", label: "", status: "never" },
        { reriId: "555 666 777", label: "Laptop", status: "saved" }]
}
