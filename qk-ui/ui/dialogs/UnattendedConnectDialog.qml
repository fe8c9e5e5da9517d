import QtQuick
import Quelmark.Ui

// The viewer's answer to a host with unattended access: its access password and, when the
// host asks for one, the current authenticator code. Cancel gives the attempt up, so neither
// side is left waiting for an answer that will not come. The password field has the keyboard
// focus from the start, Tab goes on to the code field, and Return connects (in the password
// field, while the code is still to be typed, it goes on to the code field instead).
ModalScaffold {
    id: dialog

    required property MainWindowBase win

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

    Component.onCompleted: passwordField.input.forceActiveFocus()

    blockerName: "unattendedBlocker"
    cardName: "unattendedCard"
    cardWidth: 360
    cardHeight: title.implicitHeight + explanation.implicitHeight + 182
    cardRadius: 16
    cardColour: Theme.promptCard
    cardBorderWidth: 1.5
    cardBorderColour: Theme.a(Theme.accent, 0.3)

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
            tabTarget: dialog.needsCode ? codeField.input : null
            // With a code still to type, Return goes on to it: an answer without the code
            // would only spend one of the host's attempts.
            onAccepted: {
                if (dialog.needsCode && codeField.text === "")
                    codeField.input.forceActiveFocus(Qt.TabFocusReason)
                else
                    dialog.connect()
            }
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
                backtabTarget: passwordField.input
                onAccepted: dialog.connect()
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
