import QtQuick
import Quelmark.Ui

// What a signed-out user sees on the page: saved connections need an account, connecting by
// PIN does not, and SIGN IN opens the account screens.
Rectangle {
    id: card

    // The page whose sign-in callback SIGN IN invokes.
    required property MyMachinesView page

    objectName: "signInPromptCard"
    implicitHeight: 220
    height: 220
    radius: 14
    border.width: 1
    color: Theme.white(0.04)
    border.color: Theme.white(0.09)

    readonly property var column: BoxLayout.solve(220, 0, 0, 10, BoxLayout.Center, [
        BoxLayout.fixed(52),
        BoxLayout.natural(title.implicitHeight),
        BoxLayout.natural(explanation.implicitHeight),
        BoxLayout.fixed(30)])

    Rectangle {
        objectName: "signInIconBox"
        x: (card.width - 52) / 2
        y: card.column[0].pos
        width: 52
        height: 52
        radius: 14
        border.width: 1
        color: Theme.a(Theme.accent, 0.13)
        border.color: Theme.a(Theme.accent, 0.3)

        IconGlyph {
            text: Glyphs.user
            fontSize: 24
            color: Theme.accent
            width: implicitWidth
            height: implicitHeight
            x: (52 - width) / 2
            y: (52 - height) / 2
        }
    }
    Text {
        id: title
        objectName: "signInTitle"
        y: card.column[1].pos
        width: card.width
        text: "Sign in to save your PCs"
        font.family: Theme.labelFamily
        font.pointSize: Theme.px(16)
        font.weight: Font.Bold
        color: Theme.white(0.92)
        horizontalAlignment: Text.AlignHCenter
        textFormat: Text.PlainText
    }
    Text {
        id: explanation
        objectName: "signInExplanation"
        y: card.column[2].pos
        width: card.width
        text: "Saved connections are stored securely to your account so you can reach your machines from anywhere. The PIN and Connect on the dashboard work without signing in."
        font.family: Theme.bodyFamily
        font.pointSize: Theme.px(12)
        color: Theme.white(0.55)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        textFormat: Text.PlainText
    }
    ActionButton {
        id: button
        objectName: "signInButton"
        x: (card.width - width) / 2
        y: card.column[3].pos
        width: implicitWidth
        icon: Glyphs.arrowRight
        label: "SIGN IN"
        onClicked: card.page.openSignIn()
    }
}
