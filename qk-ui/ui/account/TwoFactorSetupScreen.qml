import QtQuick
import Quelmark.Ui

// Finishes a one-time-code enrolment. For the account: the secret while it is known, the code
// field and VERIFY & FINISH (Enter too), which first erase the secret from the screen. For
// unattended access the secret only has to reach the authenticator: DONE closes, no code is
// sent.
Item {
    id: screen

    required property AccountViewBase view
    readonly property bool unattended: view.totpUnattended
    readonly property bool hasSecret: view.totpSecret !== ""

    objectName: "twoFactorSetupScreen"

    function submit() {
        view.clearEnrolment()
        view.verifyTotp(view.enrolCode)
    }

    readonly property var cells: {
        var c = new Array()
        if (hasSecret) c.push(BoxLayout.fixed(keySlot.implicitHeight))
        c.push(BoxLayout.natural(caption.implicitHeight))
        if (!unattended) c.push(BoxLayout.fixed(30))
        c.push(BoxLayout.fixed(30))
        return c
    }
    readonly property var report: BoxLayout.along(cells, 0, 0, 10)
    readonly property var column: BoxLayout.solve(height, 0, 0, 10, BoxLayout.Stretch, cells)
    readonly property int first: hasSecret ? 1 : 0
    implicitHeight: report.pref
    height: implicitHeight

    Loader {
        id: keySlot
        objectName: "secretKeySlot"
        active: screen.hasSecret
        y: active ? screen.column[0].pos : 0
        width: screen.width
        Component.onCompleted: setSource("SecretKeyBox.qml", { view: screen.view })
    }
    Text {
        id: caption
        objectName: "enrolCaption"
        y: screen.column[screen.first].pos
        width: screen.width
        text: screen.unattended ? "ADD THIS KEY TO THE AUTHENTICATOR FOR UNATTENDED ACCESS"
                                : "ENTER THE 6-DIGIT CODE TO FINISH"
        font.family: Theme.labelFamily
        font.pointSize: Theme.px(10)
        font.weight: Font.Bold
        font.letterSpacing: 1
        color: Theme.white(0.55)
        textFormat: Text.PlainText
    }
    Loader {
        objectName: "enrolCodeSlot"
        active: !screen.unattended
        y: active ? screen.column[screen.first + 1].pos : 0
        width: screen.width
        Component.onCompleted: setSource("EnrolCodeField.qml", { screen: screen })
    }
    ActionButton {
        objectName: "enrolSubmit"
        y: screen.column[screen.cells.length - 1].pos
        width: screen.width
        icon: screen.unattended ? Glyphs.check : Glyphs.shieldCheck
        label: screen.unattended ? "DONE" : "VERIFY & FINISH"
        onClicked: {
            if (screen.unattended) screen.view.finishUnattended()
            else screen.submit()
        }
    }
}
