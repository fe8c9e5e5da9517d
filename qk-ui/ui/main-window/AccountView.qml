import QtQuick
import Quelmark.Ui

// The account screens (their own issue fills them). Reads the account properties; writes
// accountOpen, accountShowCreate, accountAwaitingApproval and accountMessage; invokes copyText,
// createAccount, signIn, signOut and verifyTotp.
Item {
    id: view

    required property var win

    objectName: "accountView"
}
