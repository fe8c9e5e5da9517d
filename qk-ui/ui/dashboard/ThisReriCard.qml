import QtQuick
import Quelmark.Ui

// The dashboard's THIS RERI card: the reri's name and state badge, its PIN with copy and
// new-PIN actions and the PIN's age, and the unattended-access line. The dashboard gives it
// its width; `report` is what it asks for across the top row.
Rectangle {
    id: card

    // The dashboard page: its mirrors of the window, its state and its actions.
    required property DashboardViewBase dash

    objectName: "thisCard"
    height: 220
    radius: 12
    color: Theme.card
    border.width: 1
    border.color: Theme.white(0.09)

    readonly property var report: BoxLayout.across([
        BoxLayout.along([{ min: thisCaption.implicitWidth, pref: thisCaption.implicitWidth, stretch: 1 },
                         BoxLayout.natural(badgeWidth)], 0, 0, 8),
        BoxLayout.elided(reriNameText.implicitWidth),
        BoxLayout.natural(pinText.implicitWidth),
        BoxLayout.along([{ min: copyButton.minimumWidth, pref: copyButton.implicitWidth },
                         BoxLayout.natural(newPinButton.implicitWidth), BoxLayout.filler,
                         BoxLayout.natural(rotationText.implicitWidth)], 0, 0, 7),
        BoxLayout.filler,
        BoxLayout.filler,
        BoxLayout.along([BoxLayout.fixed(15), { min: 0, pref: unattendedLine.implicitWidth, stretch: 1 },
                         { min: unattendedButton.minimumWidth, pref: unattendedButton.implicitWidth }],
                        10, 8, 9)
    ], 14, 14)

    readonly property string badgeVariant: card.dash.incoming > 0 ? "controlled" : card.dash.homebaseOnline ? "ready" : "offline"
    readonly property real badgeWidth: badgeSlot.item ? (badgeSlot.item as Item).implicitWidth : 0
    readonly property var thisColumn: BoxLayout.solve(220, 14, 14, 9, BoxLayout.Stretch, [
        BoxLayout.fixed(Math.max(thisCaption.implicitHeight, 20)),
        BoxLayout.natural(reriNameText.implicitHeight),
        BoxLayout.natural(pinText.implicitHeight),
        BoxLayout.fixed(Math.max(27, rotationText.implicitHeight)),
        BoxLayout.fixed(3),
        BoxLayout.filler,
        BoxLayout.fixed(34)])
    readonly property var reriHeader: BoxLayout.solve(width - 28, 0, 0, 8, BoxLayout.Stretch,
        [{ min: thisCaption.implicitWidth, pref: thisCaption.implicitWidth, stretch: 1 }, BoxLayout.natural(badgeWidth)])
    readonly property var pinRow: BoxLayout.solve(width - 28, 0, 0, 7, BoxLayout.Stretch, [
        { min: copyButton.minimumWidth, pref: copyButton.implicitWidth },
        BoxLayout.natural(newPinButton.implicitWidth), BoxLayout.filler, BoxLayout.natural(rotationText.implicitWidth)])
    readonly property var unattendedRow: BoxLayout.solve(width - 28, 10, 8, 9, BoxLayout.Stretch, [
        BoxLayout.fixed(15), { min: 0, pref: unattendedLine.implicitWidth, stretch: 1 },
        { min: unattendedButton.minimumWidth, pref: unattendedButton.implicitWidth }])

    Item {
        objectName: "reriHeader"
        x: 14
        y: card.thisColumn[0].pos
        width: card.width - 28
        height: card.thisColumn[0].size

        Text {
            id: thisCaption
            objectName: "thisCaption"
            x: card.reriHeader[0].pos
            width: card.reriHeader[0].size
            height: parent.height
            text: "THIS RERI"
            font.family: Theme.labelFamily
            font.weight: Font.Bold
            font.pointSize: Theme.px(10)
            font.letterSpacing: 2
            color: Theme.white(0.55)
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
        // One badge at a time; switching the state swaps the badge.
        Loader {
            id: badgeSlot
            objectName: "badgeSlot"
            x: card.reriHeader[1].pos
            y: 0
            width: card.reriHeader[1].size
            height: 20
            sourceComponent: card.badgeVariant === "controlled" ? controlledBadge
                           : card.badgeVariant === "ready" ? readyBadge : offlineBadge
        }
        Component {
            id: controlledBadge
            TextPill {
                objectName: "statusBadge"
                text: "BEING CONTROLLED"
                fillColor: Theme.a(Theme.maroon, 0.18)
                borderColor: Theme.a(Theme.maroon, 0.35)
                textColor: Theme.maroonLight
            }
        }
        Component { id: readyBadge; TextPill { objectName: "statusBadge"; text: "READY" } }
        Component {
            id: offlineBadge
            TextPill {
                objectName: "statusBadge"
                text: "OFFLINE"
                fillColor: Theme.a(Theme.warning, 0.16)
                borderColor: Theme.a(Theme.warning, 0.38)
                textColor: Theme.warningText
            }
        }
    }
    Text {
        id: reriNameText
        objectName: "reriNameText"
        x: 14
        y: card.thisColumn[1].pos
        width: card.width - 28
        height: card.thisColumn[1].size
        text: card.dash.reriName
        font.family: Theme.labelFamily
        font.weight: Font.DemiBold
        font.pointSize: Theme.px(13)
        font.letterSpacing: 1.4
        color: Theme.white(0.55)
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }
    Text {
        id: pinText
        objectName: "pinText"
        x: 14
        y: card.thisColumn[2].pos
        width: card.width - 28
        height: card.thisColumn[2].size
        text: card.dash.pin !== "" ? card.dash.pin : "\u2022\u2022\u2022\u2022\u00b7\u2022\u2022\u2022\u2022"
        font.family: Theme.monoFamily
        font.pointSize: Theme.px(32)
        color: card.dash.pin !== "" ? Theme.white(1) : Theme.white(0.22)
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
    }
    Item {
        objectName: "pinRow"
        x: 14
        y: card.thisColumn[3].pos
        width: card.width - 28
        height: card.thisColumn[3].size

        ActionButton {
            id: copyButton
            objectName: "copyButton"
            x: card.pinRow[0].pos
            width: card.pinRow[0].size
            height: 27
            icon: Glyphs.copy
            label: "COPY"
            enabled: card.dash.pin !== ""
            onClicked: card.dash.copyPin()
        }
        TextButton {
            id: newPinButton
            objectName: "newPinButton"
            x: card.pinRow[1].pos
            width: card.pinRow[1].size
            height: 27
            label: "NEW PIN"
            onClicked: card.dash.requestNewPin()
        }
        Text {
            id: rotationText
            objectName: "rotationText"
            x: card.pinRow[3].pos
            width: card.pinRow[3].size
            height: parent.height
            text: card.dash.pinRotatesIn
            font.family: Theme.monoFamily
            font.pointSize: Theme.px(9.5)
            color: Theme.white(0.22)
            verticalAlignment: Text.AlignVCenter
            textFormat: Text.PlainText
        }
    }
    Loader {
        id: ageSlot
        objectName: "ageSlot"
        x: 14
        y: card.thisColumn[4].pos
        width: card.width - 28
        height: 3
        // The age bar while there is a PIN, the spacer that holds its row while there is none.
        readonly property bool hasPin: card.dash.pin !== ""
        function build() {
            if (hasPin) setSource("DashboardProgressBar.qml", { dash: card.dash })
            else setSource("DashboardSpacer.qml")
        }
        onHasPinChanged: build()
        Component.onCompleted: build()
    }
    Rectangle {
        id: unattendedBox
        objectName: "unattendedBox"
        x: 14
        y: card.thisColumn[6].pos
        width: card.width - 28
        height: 34
        radius: 8
        color: Theme.white(0.025)
        border.width: 1
        border.color: Theme.white(0.09)

        IconGlyph {
            objectName: "unattendedGlyph"
            x: card.unattendedRow[0].pos
            width: 15
            height: 34
            text: Glyphs.shieldLock
            fontSize: 13
            color: card.dash.unattendedEnabled ? Theme.accent : Theme.white(0.55)
        }
        Text {
            id: unattendedLine
            objectName: "unattendedLine"
            x: card.unattendedRow[1].pos
            width: card.unattendedRow[1].size
            height: 34
            text: card.dash.unattendedEnabled
                  ? "Unattended access on \u2014 trusted desks can connect while you're away"
                  : "Unattended access off \u2014 someone must approve each connection here"
            font.family: Theme.bodyFamily
            font.pointSize: Theme.px(10.5)
            color: Theme.white(0.55)
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        TextButton {
            id: unattendedButton
            objectName: "unattendedButton"
            x: card.unattendedRow[2].pos
            y: 0
            width: card.unattendedRow[2].size
            height: 22
            label: card.dash.unattendedEnabled ? "CHANGE" : "SET UP"
            onClicked: card.dash.openUnattendedSettings()
        }
    }
}
