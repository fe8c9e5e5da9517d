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
        readonly property string screen: flow.awaiting ? "AwaitingApprovalScreen.qml" : "CreateAccountScreen.qml"
        onScreenChanged: setSource(screen, { view: flow.view })
        Component.onCompleted: setSource(screen, { view: flow.view })
    }
}
