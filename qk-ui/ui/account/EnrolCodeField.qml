import QtQuick
import Quelmark.Ui

// The enrolment's code field: what is typed is the account view's; Enter finishes as
// VERIFY & FINISH does.
TextField {
    required property TwoFactorSetupScreen screen

    objectName: "enrolCode"
    placeholder: "123456"
    text: screen.view.enrolCode
    onEdited: (t) => { screen.view.enrolCode = t }
    onAccepted: screen.submit()
}
