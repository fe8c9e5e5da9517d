import QtQuick
import Quelmark.Ui

// Asks the homebase for a new account: user name, password (emptied after each request),
// CREATE ACCOUNT and the way back to sign-in. The shell checks the request.
Item {
    id: screen

    property var view: null

    objectName: "createAccountScreen"
    implicitHeight: 150
    height: 150

    function create() {
        const v = view
        if (!v) return
        v.createAccount(v.createUsername, v.createPassword)
        v.createPassword = ""
    }

    TextField {
        objectName: "createUsername"
        y: 0
        width: screen.width
        placeholder: "Username"
        text: screen.view ? screen.view.createUsername : ""
        onEdited: (t) => { if (screen.view) screen.view.createUsername = t }
    }
    TextField {
        objectName: "createPassword"
        y: 40
        width: screen.width
        placeholder: "Password (min 12 characters)"
        passwordMode: true
        text: screen.view ? screen.view.createPassword : ""
        onEdited: (t) => { if (screen.view) screen.view.createPassword = t }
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
        onClicked: if (screen.view) screen.view.backToSignIn()
    }
}
