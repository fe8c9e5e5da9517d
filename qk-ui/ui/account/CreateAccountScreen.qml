import QtQuick
import Quelmark.Ui

// Asks the homebase for a new account: user name, password (emptied after each request),
// CREATE ACCOUNT and the way back to sign-in. The shell checks the request.
Item {
    id: screen

    required property AccountViewBase view

    objectName: "createAccountScreen"
    implicitHeight: 150
    height: 150

    function create() {
        view.createAccount(view.createUsername, view.createPassword)
        view.createPassword = ""
    }

    TextField {
        objectName: "createUsername"
        y: 0
        width: screen.width
        placeholder: "Username"
        text: screen.view.createUsername
        onEdited: (t) => { screen.view.createUsername = t }
    }
    TextField {
        objectName: "createPassword"
        y: 40
        width: screen.width
        placeholder: "Password (min 12 characters)"
        passwordMode: true
        text: screen.view.createPassword
        onEdited: (t) => { screen.view.createPassword = t }
        input.inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhHiddenText
    }
    ActionButton {
        objectName: "createSubmit"
        y: 80
        width: screen.width
        icon: Glyphs.user
        label: "CREATE ACCOUNT"
        onClicked: screen.create()
    }
    TextButton {
        objectName: "createBack"
        y: 120
        width: screen.width
        label: "BACK TO SIGN IN"
        onClicked: screen.view.backToSignIn()
    }
}
