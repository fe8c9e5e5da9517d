import QtQuick
import Quelmark.Ui

// A new account was requested and waits for an administrator; the only way on is back to
// sign-in.
Item {
    id: screen

    required property AccountViewBase view

    objectName: "awaitingApprovalScreen"
    readonly property var column: BoxLayout.solve(height, 0, 0, 8, BoxLayout.Stretch, [
        BoxLayout.natural(glyph.implicitHeight),
        BoxLayout.natural(title.implicitHeight),
        BoxLayout.natural(explanation.implicitHeight),
        BoxLayout.fixed(30)])
    implicitHeight: glyph.implicitHeight + title.implicitHeight + explanation.implicitHeight + 30 + 24
    height: implicitHeight

    IconGlyph {
        id: glyph
        objectName: "awaitingGlyph"
        x: (screen.width - width) / 2
        y: screen.column[0].pos
        width: implicitWidth
        height: screen.column[0].size
        text: Glyphs.circleCheck
        fontSize: 30
        color: Theme.accent
    }
    Text {
        id: title
        objectName: "awaitingTitle"
        y: screen.column[1].pos
        width: screen.width
        text: "Awaiting admin approval"
        font.family: Theme.labelFamily
        font.pointSize: Theme.px(15)
        font.weight: Font.Bold
        color: Theme.white(0.92)
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
    }
    Text {
        id: explanation
        objectName: "awaitingExplanation"
        y: screen.column[2].pos
        width: screen.width
        text: "An administrator must approve this account before you can sign in and set up two-factor."
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(11)
        color: Theme.white(0.55)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
    }
    TextButton {
        objectName: "awaitingBack"
        y: screen.column[3].pos
        width: screen.width
        label: "BACK TO SIGN IN"
        onClicked: screen.view.backToSignIn()
    }
}
