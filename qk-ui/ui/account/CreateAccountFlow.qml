import QtQuick
import Quelmark.Ui

// Create-account mode: the form until a request has been sent, then the awaiting-approval
// notice; exactly one of the two.
Item {
    id: flow

    required property AccountViewBase view
    readonly property bool awaiting: view.accountAwaitingApproval

    objectName: "createAccountFlow"
    implicitHeight: slot.item ? (slot.item as Item).implicitHeight : 0
    height: implicitHeight

    Loader {
        id: slot
        width: flow.width
        sourceComponent: flow.awaiting ? awaitingComp : formComp
    }
    // qmllint disable unqualified
    Component { id: awaitingComp; AwaitingApprovalScreen { view: flow.view } }
    Component { id: formComp; CreateAccountScreen { view: flow.view } }
    // qmllint enable unqualified
}
