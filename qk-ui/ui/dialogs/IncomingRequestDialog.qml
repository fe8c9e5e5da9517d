import QtQuick
import Quelmark.Ui

// The operator's answer to an incoming session request: who asks, from which reri, with which
// key, the seconds left, and Allow (with or without control) or Deny. The countdown itself is
// the window's; an unanswered request is refused by it.
ModalScaffold {
    id: dialog

    required property MainWindowBase win

    objectName: "incomingRequestDialog"

    // The control switch: on whenever a request is shown, also after a request replaced the
    // one the operator was looking at, so a choice made for one viewer never carries over.
    property bool allowControl: true
    readonly property var request: win.consentRequest
    readonly property int secondsLeft: win.consentSecondsLeft
    readonly property color countdownColour: secondsLeft > 10 ? Theme.accent : Theme.warning

    Connections {
        target: dialog.win
        function onConsentRequestChanged() { dialog.allowControl = true }
    }

    function allow() {
        const control = allowControl
        win.consentOpen = false
        win.answerConsent(true, control)
    }
    function deny() {
        win.consentOpen = false
        win.answerConsent(false, false)
    }

    scrimColour: Theme.a(Theme.panel, 0.72)
    scrimName: "consentBackdrop"
    blockerName: "consentBlocker"
    cardName: "consentCard"
    cardWidth: 380
    cardHeight: content.height + 44
    cardRadius: 18
    cardColour: Theme.popup
    cardBorderWidth: 1
    cardBorderColour: Theme.white(0.14)

    Column {
        id: content
        x: 22
        y: 22
        width: 336
        spacing: 14

        Item {
            objectName: "consentHeader"
            width: 336
            height: Math.max(42, titleColumn.implicitHeight)
            Rectangle {
                width: 42
                height: 42
                radius: 11
                color: Theme.a(Theme.accent, 0.13)
                border.width: 1
                border.color: Theme.a(Theme.accent, 0.3)
                IconGlyph {
                    objectName: "consentBadgeGlyph"
                    anchors.centerIn: parent
                    text: Glyphs.plugConnected
                    fontSize: 20
                    color: Theme.accent
                }
            }
            Column {
                id: titleColumn
                x: 54
                width: 282
                spacing: 2
                y: (parent.height - implicitHeight) / 2
                Text {
                    objectName: "consentTitle"
                    width: parent.width
                    text: "Incoming Session Request"
                    font.family: Theme.labelFamily
                    font.weight: Font.Bold
                    font.pointSize: Theme.px(17)
                    font.letterSpacing: 0.3
                    color: Theme.white(1)
                    textFormat: Text.PlainText
                }
                Text {
                    objectName: "consentSubtitle"
                    width: parent.width
                    text: "A viewer is requesting control of this reri"
                    font.family: Theme.bodyFamily
                    font.pointSize: Theme.px(11)
                    color: Theme.white(0.55)
                    wrapMode: Text.WordWrap
                    textFormat: Text.PlainText
                }
            }
        }
        Rectangle { width: 336; height: 1; color: Theme.white(0.07) }
        Item {
            objectName: "consentViewerRow"
            width: 336
            height: Math.max(34, nameColumn.implicitHeight)
            Rectangle {
                width: 34
                height: 34
                radius: 17
                color: Theme.a(Theme.accent, 0.14)
                border.width: 1.5
                border.color: Theme.a(Theme.accent, 0.3)
                IconGlyph {
                    anchors.centerIn: parent
                    text: Glyphs.user
                    fontSize: 15
                    color: Theme.accent
                }
            }
            Column {
                id: nameColumn
                x: 44
                width: 292
                spacing: 1
                y: (parent.height - implicitHeight) / 2
                Text {
                    objectName: "consentViewerName"
                    width: parent.width
                    text: dialog.request.viewerName
                    font.family: Theme.labelFamily
                    font.weight: Font.Bold
                    font.pointSize: Theme.px(16)
                    color: Theme.white(1)
                    clip: true
                    textFormat: Text.PlainText
                }
                Text {
                    width: parent.width
                    text: "wants to connect"
                    font.family: Theme.bodyFamily
                    font.pointSize: Theme.px(11)
                    color: Theme.white(0.55)
                    textFormat: Text.PlainText
                }
            }
        }
        InfoField {
            objectName: "consentReriId"
            width: 336
            caption: "RERI ID"
            value: dialog.request.reriId
        }
        InfoField {
            id: fingerprint
            objectName: "consentFingerprint"
            width: 336
            caption: "KEY FINGERPRINT (SPKI SHA-256)"
            value: dialog.request.fingerprint
            monospace: true

            // The value elides in the box; hovering shows it whole.
            HoverHandler { id: fingerprintHover }
            Rectangle {
                objectName: "fingerprintFull"
                visible: fingerprintHover.hovered && dialog.request.fingerprint !== ""
                z: 10
                y: parent.height + 4
                width: 336
                height: fullText.implicitHeight + 12
                radius: 6
                color: Theme.popup
                border.width: 1
                border.color: Theme.white(0.14)
                Text {
                    id: fullText
                    objectName: "fingerprintFullText"
                    x: 8
                    y: 6
                    width: parent.width - 16
                    text: dialog.request.fingerprint
                    wrapMode: Text.WrapAnywhere
                    font.family: Theme.monoFamily
                    font.pointSize: Theme.px(11)
                    color: Theme.white(0.92)
                    textFormat: Text.PlainText
                }
            }
        }
        Rectangle {
            objectName: "consentKeyStatus"
            readonly property bool first: dialog.request.firstContact === true
            readonly property color tone: first ? Theme.accent : Theme.success
            width: 336
            height: 26
            radius: 8
            border.width: 1
            color: Theme.a(tone, first ? 0.13 : 0.1)
            border.color: Theme.a(tone, first ? 0.3 : 0.4)
            IconGlyph {
                id: keyGlyph
                objectName: "consentKeyGlyph"
                x: 10
                width: implicitWidth
                height: 26
                text: parent.first ? Glyphs.plugConnected : Glyphs.check
                fontSize: 12
                color: parent.tone
            }
            Text {
                objectName: "consentKeyText"
                x: keyGlyph.x + keyGlyph.width + 7
                width: parent.width - x - 10
                height: 26
                text: parent.first ? "First contact \u2014 this device's key is being pinned now"
                                   : "Recognized device \u2014 key matches the pinned record"
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(11)
                color: Theme.white(0.92)
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
        }
        Column {
            width: 336
            spacing: 5
            Item {
                width: 336
                height: Math.max(label.implicitHeight, seconds.implicitHeight)
                Text {
                    id: label
                    width: 336 - seconds.implicitWidth
                    text: "Auto-rejects if not answered"
                    font.family: Theme.bodyFamily
                    font.pointSize: Theme.px(10.5)
                    color: Theme.white(0.55)
                    textFormat: Text.PlainText
                }
                Text {
                    id: seconds
                    objectName: "consentSeconds"
                    x: 336 - implicitWidth
                    text: dialog.secondsLeft + "s"
                    font.family: Theme.labelFamily
                    font.weight: Font.Bold
                    font.pointSize: Theme.px(12)
                    color: dialog.countdownColour
                    textFormat: Text.PlainText
                }
            }
            Rectangle {
                objectName: "consentTrack"
                width: 336
                height: 4
                radius: 2
                color: Theme.white(0.08)
                Rectangle {
                    objectName: "consentFill"
                    width: Math.max(0, Math.min(1, dialog.secondsLeft / 30)) * 336
                    height: 4
                    radius: 2
                    color: dialog.countdownColour
                }
            }
        }
        Item {
            width: 336
            height: Math.max(20, switchLabel.implicitHeight)
            Text {
                id: switchLabel
                height: parent.height
                text: "Allow keyboard & mouse control"
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(13)
                color: Theme.white(0.92)
                verticalAlignment: Text.AlignVCenter
                textFormat: Text.PlainText
            }
            ToggleSwitch {
                objectName: "consentControlSwitch"
                x: 336 - 38
                checked: dialog.allowControl
                onToggled: (on) => dialog.allowControl = on
            }
        }
        Item {
            id: buttonRow
            width: 336
            height: 36
            readonly property var cells: BoxLayout.solve(336, 0, 0, 10, BoxLayout.Stretch, [
                { min: denyCaption.implicitWidth, pref: denyCaption.implicitWidth, stretch: 1 },
                { min: allowButton.implicitWidth, pref: allowButton.implicitWidth, stretch: 1 }])
            Rectangle {
                objectName: "consentDeny"
                x: buttonRow.cells[0].pos
                width: buttonRow.cells[0].size
                height: 36
                radius: 9
                color: Theme.a(Theme.warning, denyArea.containsMouse ? 0.28 : 0.16)
                border.width: 1
                border.color: Theme.a(Theme.warning, 0.38)
                Text {
                    id: denyCaption
                    anchors.centerIn: parent
                    text: "Deny"
                    font.family: Theme.labelFamily
                    font.weight: Font.Bold
                    font.pointSize: Theme.px(13)
                    font.letterSpacing: 1
                    color: Theme.warningText
                    textFormat: Text.PlainText
                }
                MouseArea {
                    id: denyArea
                    objectName: "consentDenyArea"
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: dialog.deny()
                }
            }
            ActionButton {
                id: allowButton
                objectName: "consentAllow"
                x: buttonRow.cells[1].pos
                width: buttonRow.cells[1].size
                height: 36
                icon: Glyphs.check
                label: "Allow"
                onClicked: dialog.allow()
            }
        }
    }
}
