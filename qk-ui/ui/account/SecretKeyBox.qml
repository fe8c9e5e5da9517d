import QtQuick
import Quelmark.Ui

// The secret of a pending one-time-code enrolment, for an authenticator: the key (elided,
// copied whole by Copy) and its provisioning URI.
Item {
    id: box

    required property AccountViewBase view
    readonly property string secret: view.totpSecret
    readonly property string uri: view.totpUri

    objectName: "secretKeyBox"
    implicitHeight: caption.implicitHeight + 40 + uriLine.implicitHeight + 20
    height: implicitHeight

    Text {
        id: caption
        objectName: "secretCaption"
        width: box.width
        text: "SECRET KEY"
        font.family: Theme.labelFamily
        font.pointSize: Theme.px(10)
        font.weight: Font.Bold
        font.letterSpacing: 2
        color: Theme.white(0.55)
        textFormat: Text.PlainText
    }
    Rectangle {
        objectName: "secretKeyRect"
        y: caption.implicitHeight + 10
        width: box.width
        height: 40
        radius: 9
        border.width: 1
        color: Theme.white(0.04)
        border.color: Theme.white(0.09)

        Text {
            objectName: "secretText"
            x: 12
            width: Math.max(0, box.width - 88)
            height: 40
            text: box.secret
            font.family: Theme.monoFamily
            font.pointSize: Theme.px(13)
            color: Theme.white(0.92)
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        Rectangle {
            id: copyButton
            objectName: "secretCopy"
            x: box.width - 68
            y: 6
            width: 60
            height: 28
            radius: 7
            border.width: 1
            border.color: Theme.a(Theme.accent, 0.3)
            color: copyArea.containsMouse ? Theme.a(Theme.accent, 0.2) : Theme.a(Theme.accent, 0.13)

            readonly property var inner: BoxLayout.solve(60, 0, 0, 4, BoxLayout.Center, [
                BoxLayout.natural(copyIcon.implicitWidth),
                BoxLayout.natural(copyLabel.implicitWidth)])

            IconGlyph {
                id: copyIcon
                x: copyButton.inner[0].pos
                width: copyButton.inner[0].size
                height: 28
                text: Glyphs.clipboard
                fontSize: 11
                color: Theme.accent
            }
            Text {
                id: copyLabel
                x: copyButton.inner[1].pos
                width: copyButton.inner[1].size
                height: 28
                text: "Copy"
                font.family: Theme.labelFamily
                font.pointSize: Theme.px(11)
                font.weight: Font.Bold
                color: Theme.accent
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
            }
            MouseArea {
                id: copyArea
                objectName: "secretCopyArea"
                anchors.fill: parent
                hoverEnabled: true
                onClicked: box.view.copyText(box.view.totpSecret)
            }
        }
    }
    Text {
        id: uriLine
        objectName: "secretUri"
        y: caption.implicitHeight + 60
        width: box.width
        text: box.uri
        font.family: Theme.monoFamily
        font.pointSize: Theme.px(9)
        color: Theme.white(0.55)
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        textFormat: Text.PlainText
    }
}
