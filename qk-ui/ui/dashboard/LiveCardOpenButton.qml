import QtQuick
import Quelmark.Ui

// OPEN on the live-session card of an outgoing session.
TextButton {
    label: "OPEN"
    height: 25
}
