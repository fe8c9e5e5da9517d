import QtQuick
import Quelmark.Ui

// The viewer's answer to a host with unattended access: its access password and, when the
// host asks for one, the current authenticator code. Cancel gives the attempt up, so neither
// side is left waiting for an answer that will not come.
Item {
    id: dialog

    required property var win

    objectName: "unattendedConnectDialog"

    readonly property bool needsCode: win.unattendedNeedsCode

    function cancel() {
        win.unattendedPromptOpen = false
        win.cancelUnattended()
    }
    function connect() {
        win.unattendedPromptOpen = false
        const password = passwordField.text
        const code = dialog.needsCode ? codeField.text : ""
        win.unattendedConnect(password, code)
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.a(Theme.panel, 0.78)
    }
    MouseArea {
        objectName: "unattendedBlocker"
        anchors.fill: parent
    }
    SoftShadow {
        x: card.x
        y: card.y
        width: card.width
        height: card.height
        radius: 16
        blur: 48
        color: Theme.a("#000000", 0.7)
    }
    Rectangle {
        id: card
        objectName: "unattendedCard"
        width: 360
        height: title.implicitHeight + explanation.implicitHeight + 182
        x: (dialog.width - width) / 2
        y: (dialog.height - height) / 2
        radius: 16
        color: "#0c1a28"
        border.width: 1.5
        border.color: Theme.a(Theme.accent, 0.3)

        Column {
            x: 22
            y: 22
            width: 316
            spacing: 12
            Text {
                id: title
                objectName: "unattendedTitle"
                width: 316
                text: "Unattended access"
                font.family: Theme.labelFamily
                font.weight: Font.Bold
                font.pointSize: Theme.px(17)
                color: Theme.white(1)
                textFormat: Text.PlainText
            }
            Text {
                id: explanation
                objectName: "unattendedExplanation"
                width: 316
                text: "This reri connects without an on-screen approval. Enter its unattended-access password"
                      + (dialog.needsCode ? " and current authenticator code." : ".")
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(12)
                color: Theme.white(0.55)
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
            }
            TextField {
                id: passwordField
                objectName: "unattendedPassword"
                width: 316
                placeholder: "Access password"
                passwordMode: true
            }
            // Hidden without leaving the column, so the card keeps its height either way.
            Item {
                width: 316
                height: 30
                TextField {
                    id: codeField
                    objectName: "unattendedCode"
                    width: 316
                    visible: dialog.needsCode
                    placeholder: "6-digit code"
                }
            }
            Item {
                width: 316
                height: 30
                TextButton {
                    objectName: "unattendedCancel"
                    width: implicitWidth
                    label: "Cancel"
                    onClicked: dialog.cancel()
                }
                ActionButton {
                    id: connectButton
                    objectName: "unattendedConnect"
                    x: 316 - width
                    width: implicitWidth
                    icon: Glyphs.arrowRight
                    label: "Connect"
                    onClicked: dialog.connect()
                }
            }
        }
    }
}
