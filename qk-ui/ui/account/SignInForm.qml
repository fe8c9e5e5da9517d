import QtQuick
import Quelmark.Ui

// The default account screen: user name, password and code, SIGN IN (Enter in the code field
// too) and the way to the create-account flow. The typed texts are the account view's.
Item {
    id: form

    required property AccountViewBase view

    objectName: "signInForm"
    implicitHeight: 190
    height: 190

    function signIn() {
        view.signIn(view.signInUsername, view.signInPassword, view.signInCode)
    }

    TextField {
        objectName: "signInUsername"
        y: 0
        width: form.width
        placeholder: "Username"
        text: form.view.signInUsername
        onEdited: (t) => { form.view.signInUsername = t }
    }
    TextField {
        objectName: "signInPassword"
        y: 40
        width: form.width
        placeholder: "Password"
        passwordMode: true
        text: form.view.signInPassword
        onEdited: (t) => { form.view.signInPassword = t }
        input.inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhHiddenText
    }
    TextField {
        objectName: "signInCode"
        y: 80
        width: form.width
        placeholder: "6-digit code"
        text: form.view.signInCode
        onEdited: (t) => { form.view.signInCode = t }
        onAccepted: form.signIn()
        input.inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
    }
    ActionButton {
        objectName: "signInSubmit"
        y: 120
        width: form.width
        icon: Glyphs.arrowRight
        label: "SIGN IN"
        onClicked: form.signIn()
    }
    TextButton {
        id: link
        objectName: "signInCreateLink"
        y: 160
        width: implicitWidth
        x: (form.width - width) / 2
        label: "CREATE ACCOUNT"
        onClicked: form.view.showCreateAccount()
    }
}
