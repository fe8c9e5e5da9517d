import QtQuick
import Quelmark.Ui

// The two lines beside the avatar while the rail is expanded: who is signed in (or an
// invitation to sign in) over whether anyone is. Clicks go to the account entry beneath.
Item {
    id: chip

    required property MainWindowBase win

    objectName: "accountChip"
    // The name elides, so only the status line bounds the chip's width from below.
    readonly property real minimumWidth: status.implicitWidth
    implicitWidth: Math.max(name.implicitWidth, status.implicitWidth)
    implicitHeight: name.implicitHeight + status.implicitHeight
    height: 40

    readonly property real blockTop: (40 - name.implicitHeight - status.implicitHeight) / 2

    Text {
        id: name
        objectName: "chipName"
        y: chip.blockTop
        width: chip.width
        height: implicitHeight
        text: chip.win.signedIn ? chip.win.accountName : "Sign in"
        font.family: Theme.labelFamily
        font.weight: Font.DemiBold
        font.pointSize: Theme.px(13)
        font.letterSpacing: 0.5
        color: Theme.white(0.92)
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }
    Text {
        id: status
        objectName: "chipStatus"
        y: chip.blockTop + name.implicitHeight
        width: chip.width
        height: implicitHeight
        text: chip.win.signedIn ? "signed in" : "optional"
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(9.5)
        color: Theme.white(0.55)
        clip: true
        textFormat: Text.PlainText
    }
}
