import QtQuick
import Quelmark.Ui

// Tells the person at this reri that a session was refused because the other reri's device
// key no longer matches the one pinned on first contact. Dismiss only closes it.
ModalScaffold {
    id: alert

    required property MainWindowBase win

    objectName: "keyChangedAlert"

    blockerName: "keyChangedBlocker"
    cardName: "keyChangedCard"
    cardWidth: 420
    cardHeight: header.height + message.implicitHeight + 117
    cardRadius: 16
    cardColour: Theme.alertCard
    cardBorderWidth: 1.5
    cardBorderColour: Theme.a(Theme.warning, 0.38)

    Column {
        x: 22
        y: 22
        width: 376
        spacing: 12
        Item {
            id: header
            width: 376
            height: Math.max(42, titleColumn.implicitHeight)
            Rectangle {
                width: 42
                height: 42
                radius: 11
                color: Theme.a(Theme.warning, 0.16)
                border.width: 1
                border.color: Theme.a(Theme.warning, 0.38)
                IconGlyph {
                    objectName: "keyChangedGlyph"
                    anchors.centerIn: parent
                    text: Glyphs.alertTriangle
                    fontSize: 20
                    color: Theme.warning
                }
            }
            Column {
                id: titleColumn
                x: 54
                width: 322
                spacing: 2
                y: (parent.height - implicitHeight) / 2
                Text {
                    objectName: "keyChangedTitle"
                    width: parent.width
                    text: "Security alert \u2014 key changed"
                    font.family: Theme.labelFamily
                    font.weight: Font.Bold
                    font.pointSize: Theme.px(17)
                    color: Theme.white(1)
                    textFormat: Text.PlainText
                }
                Text {
                    objectName: "keyChangedReri"
                    width: parent.width
                    text: "Reri " + alert.win.keyChangedReriId
                    font.family: Theme.bodyFamily
                    font.pointSize: Theme.px(11)
                    color: Theme.white(0.55)
                    clip: true
                    textFormat: Text.PlainText
                }
            }
        }
        Rectangle { width: 376; height: 1; color: Theme.white(0.07) }
        Text {
            id: message
            objectName: "keyChangedMessage"
            width: 376
            text: "This reri's device key does not match the key pinned on first contact. The session was refused. "
                  + "This can mean a key was legitimately re-enrolled \u2014 or an impersonation attempt. "
                  + "If unexpected, verify out-of-band before reconnecting."
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(12)
            color: Theme.white(0.92)
            wrapMode: Text.WordWrap
            textFormat: Text.PlainText
        }
        ActionButton {
            objectName: "keyChangedDismiss"
            width: 376
            height: 36
            icon: Glyphs.check
            label: "Dismiss"
            onClicked: alert.win.keyChangedOpen = false
        }
    }
}
