import QtQuick
import Quelmark.Ui

// Settings section 4: whether unattended access is on (the state header and its switch), the
// access password (set twice, checked here for being given and equal, judged for length by
// the shell), and the restrictions: an authenticator code as well, the idle disconnect, the
// alert when one starts, and the addresses it may come from.
//
// Every restriction change marks the settings unsaved and reports the whole group. The
// address list is reported on Enter and when the field loses the keyboard (also when the page
// goes) with a text not yet reported, so the host never runs with a list other than the one shown. A password never
// touches the unsaved flag, and both fields are emptied once it is handed on.
Item {
    id: page

    required property SettingsViewBase view

    objectName: "unattendedAccessPage"

    readonly property bool accessOn: view ? view.unattendedEnabled : false
    readonly property bool hasPassword: view ? view.unattendedHasPassword : false
    readonly property string passwordError: view ? view.unattendedPasswordError : ""
    readonly property string whitelistError: view ? view.unattendedIpWhitelistError : ""

    // ---- handlers -------------------------------------------------------------------------
    function report(idle, enabled, require2fa, notify, whitelist) {
        if (!view) return
        view.settingsDirty = true
        view.reportedIpWhitelist = whitelist
        view.unattendedSettingsChanged(idle, enabled, require2fa, notify, whitelist)
    }
    function switchAccess(checked) {
        if (!view) return
        view.unattendedEnabled = checked
        report(view.unattendedIdleLockIndex, checked, view.unattendedRequire2fa, view.unattendedNotify, view.unattendedIpWhitelist)
    }
    function switchAuthenticator(checked) {
        if (!view) return
        view.unattendedRequire2fa = checked
        report(view.unattendedIdleLockIndex, view.unattendedEnabled, checked, view.unattendedNotify, view.unattendedIpWhitelist)
    }
    function chooseIdle(index) {
        if (!view) return
        view.unattendedIdleLockIndex = index
        report(index, view.unattendedEnabled, view.unattendedRequire2fa, view.unattendedNotify, view.unattendedIpWhitelist)
    }
    function switchNotify(checked) {
        if (!view) return
        view.unattendedNotify = checked
        report(view.unattendedIdleLockIndex, view.unattendedEnabled, view.unattendedRequire2fa, checked, view.unattendedIpWhitelist)
    }
    function acceptAddresses() {
        if (!view) return
        report(view.unattendedIdleLockIndex, view.unattendedEnabled, view.unattendedRequire2fa, view.unattendedNotify,
               view.unattendedIpWhitelist)
    }
    // Editing finished without Enter: a text not yet handed on goes out now.
    function addressesLeft() {
        if (!view || view.unattendedIpWhitelist === view.reportedIpWhitelist) return
        acceptAddresses()
    }
    Component.onDestruction: addressesLeft()
    function setPassword() {
        if (!view) return
        const password = newField.text, confirm = confirmField.text
        if (password === "") {
            view.unattendedPasswordError = "enter a password"
            return
        }
        if (password !== confirm) {
            view.unattendedPasswordError = "the two passwords do not match"
            return
        }
        view.unattendedPasswordError = ""
        view.setUnattendedPassword(password, confirm)
        newField.text = ""
        confirmField.text = ""
    }

    // ---- layout ---------------------------------------------------------------------------
    function rowCells(row, controlMin, controlPref, controlMax, controlStretch) {
        return [BoxLayout.fixed(26), { min: row.textMinimumWidth, pref: row.textPreferredWidth, stretch: 1 },
                { min: controlMin, pref: controlPref, max: controlMax, stretch: controlStretch }]
    }

    // State header: tile 40, text column (takes the rest), switch column.
    readonly property real switchColumnWidth: Math.max(38, Math.ceil(hint.implicitWidth))
    readonly property var headerRow: BoxLayout.solve(width, 16, 16, 12, BoxLayout.Stretch, [
        BoxLayout.fixed(40), BoxLayout.filler, BoxLayout.fixed(switchColumnWidth)])
    readonly property var stateTexts: BoxLayout.solve(46, 0, 0, 2, BoxLayout.Center, [
        BoxLayout.natural(stateLine.implicitHeight),
        BoxLayout.natural(explanation.height)])
    readonly property var switchColumn: BoxLayout.solve(46, 0, 0, 4, BoxLayout.Center, [
        BoxLayout.fixed(20), BoxLayout.natural(hint.implicitHeight)])

    // Cards row: the two cards share the width by their preferred widths.
    readonly property var authCells: rowCells(authRow, 38, 38, 38, 0)
    readonly property var idleCells: rowCells(idleRow, idleChoice.minWidth,
                                              Math.max(idleChoice.minWidth, idleChoice.implicitWidth), Infinity, 1)
    readonly property var notifyCells: rowCells(notifyRow, 38, 38, 38, 0)
    function cardWidthCell(cells) {
        const r = BoxLayout.across(cells, 15, 15)
        return { min: r.min, pref: r.pref, stretch: 1 }
    }
    readonly property var cards: BoxLayout.solve(width, 0, 0, 13, BoxLayout.Stretch, [
        cardWidthCell([{ min: passwordHeader.minimumWidth, pref: passwordHeader.implicitWidth },
                       BoxLayout.natural(newLabel.implicitWidth),
                       BoxLayout.natural(confirmLabel.implicitWidth),
                       { min: setButton.minimumWidth, pref: setButton.implicitWidth }]),
        cardWidthCell([{ min: restrictHeader.minimumWidth, pref: restrictHeader.implicitWidth },
                       BoxLayout.along(authCells, 9, 9, 10), BoxLayout.along(idleCells, 9, 9, 10),
                       BoxLayout.along(notifyCells, 9, 9, 10),
                       { min: addressCaption.minimumWidth, pref: addressCaption.implicitWidth }])])
    readonly property real passwordWidth: cards[0].size
    readonly property real restrictWidth: cards[1].size

    readonly property real groupHeight: newLabel.implicitHeight + 5 + 30
    readonly property var passwordCells: {
        var c = new Array()
        c.push(BoxLayout.fixed(passwordHeader.implicitHeight),
               { min: groupHeight, pref: groupHeight, stretch: 1 },
               { min: confirmLabel.implicitHeight + 35, pref: confirmLabel.implicitHeight + 35, stretch: 1 })
        if (errorSlot.item) c.push(BoxLayout.fixed((errorSlot.item as Item).implicitHeight))
        c.push(BoxLayout.fixed(30))
        return c
    }
    readonly property real passwordMinimum: BoxLayout.along(passwordCells, 15, 15, 8).min
    readonly property var restrictCells: {
        var c = new Array()
        c.push(BoxLayout.fixed(restrictHeader.implicitHeight), BoxLayout.fixed(authRow.rowHeight), BoxLayout.fixed(idleRow.rowHeight),
               BoxLayout.fixed(notifyRow.rowHeight), BoxLayout.fixed(4), BoxLayout.fixed(addressCaption.implicitHeight), BoxLayout.fixed(5), BoxLayout.fixed(30))
        if (whitelistErrorSlot.item) c.push(BoxLayout.fixed((whitelistErrorSlot.item as Item).implicitHeight))
        return c
    }
    readonly property real restrictNatural: BoxLayout.along(restrictCells, 15, 15, 2).min
    readonly property real cardsHeight: Math.max(restrictNatural, passwordMinimum)
    readonly property var passwordStack: BoxLayout.solve(cardsHeight, 15, 15, 8, BoxLayout.Stretch, passwordCells)
    readonly property var restrictStack: BoxLayout.solve(cardsHeight, 15, 15, 2, BoxLayout.Stretch, restrictCells)

    // What the page reports: the header, the spacing and the rigid cards row.
    readonly property real naturalHeight: 78 + 13 + cardsHeight
    readonly property real minimumHeight: naturalHeight
    readonly property real maximumHeight: naturalHeight
    readonly property real verticalStretch: 0
    implicitHeight: naturalHeight

    // ---- state header ---------------------------------------------------------------------
    Rectangle {
        id: stateHeader
        objectName: "stateHeader"
        x: 0
        y: 0
        width: page.width
        height: 78
        radius: 12
        border.width: 1
        color: page.accessOn ? Theme.a(Theme.maroon, 0.18) : Theme.card
        border.color: page.accessOn ? Theme.a(Theme.maroon, 0.35) : Theme.white(0.09)

        Rectangle {
            id: stateTile
            objectName: "stateTile"
            x: 16
            y: 16
            width: 40
            height: 40
            radius: 10
            border.width: 1
            color: page.accessOn ? Theme.a(Theme.warning, 0.16) : Theme.white(0.04)
            border.color: page.accessOn ? Theme.a(Theme.warning, 0.38) : Theme.white(0.09)

            IconGlyph {
                objectName: "stateGlyph"
                text: Glyphs.shieldLock
                fontSize: 20
                width: implicitWidth
                height: implicitHeight
                x: (40 - width) / 2
                y: (40 - height) / 2
                color: page.accessOn ? Theme.warningText : Theme.white(0.55)
            }
        }
        Item {
            id: stateColumn
            objectName: "stateColumn"
            x: page.headerRow[1].pos
            y: 16
            width: page.headerRow[1].size
            height: 46

            Text {
                id: stateLine
                objectName: "stateLine"
                text: page.accessOn ? "Unattended access is on" : "Unattended access is off"
                font.family: Theme.labelFamily
                font.weight: Font.Bold
                font.pointSize: Theme.px(15)
                color: Theme.white(1)
                textFormat: Text.PlainText
                width: stateColumn.width
                y: page.stateTexts[0].pos
            }
            Text {
                id: explanation
                objectName: "explanation"
                text: page.accessOn ? "Trusted desks can connect without anyone approving it here."
                    : "Nobody can connect unless someone here approves it. Set a password first to change that."
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(11)
                color: Theme.white(0.55)
                wrapMode: Text.WordWrap
                textFormat: Text.PlainText
                width: stateColumn.width
                y: page.stateTexts[1].pos
            }
        }
        Item {
            id: switchColumnItem
            objectName: "switchColumn"
            x: page.headerRow[2].pos
            y: 16
            width: page.switchColumnWidth
            height: 46

            ToggleSwitch {
                id: accessSwitch
                objectName: "accessSwitch"
                checked: page.accessOn
                // Usable once a password is stored, and always while access is on, so it can
                // be switched off whatever happened to the password.
                enabled: page.hasPassword || page.accessOn
                x: 0
                y: page.switchColumn[0].pos
                onToggled: (checked) => page.switchAccess(checked)
            }
            Text {
                id: hint
                objectName: "passwordHint"
                text: page.hasPassword ? "" : "needs a password"
                font.family: Theme.bodyFamily
                font.pointSize: Theme.px(9)
                color: Theme.white(0.22)
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.PlainText
                width: page.switchColumnWidth
                y: page.switchColumn[1].pos
            }
        }
    }

    // ---- Access password card ---------------------------------------------------------------
    SettingsCard {
        id: passwordCard
        objectName: "passwordCard"
        x: page.cards[0].pos
        y: 91
        width: page.passwordWidth
        height: page.cardsHeight

        ToneCard {
            id: passwordHeader
            objectName: "passwordHeader"
            icon: Glyphs.key
            title: "Access password"
            subtitle: page.hasPassword ? "A password is set — enter a new one to change it"
                                       : "Required before unattended access can be switched on"
            tone: "warn"
            x: 15
            y: page.passwordStack[0].pos
            width: page.passwordWidth - 30
        }
        Item {
            id: newGroup
            objectName: "newGroup"
            x: 15
            y: page.passwordStack[1].pos
            width: page.passwordWidth - 30
            height: page.passwordStack[1].size

            Text {
                id: newLabel
                objectName: "newLabel"
                text: "NEW PASSWORD"
                font.family: Theme.labelFamily
                font.weight: Font.Bold
                font.pointSize: Theme.px(10.5)
                font.letterSpacing: 1
                color: Theme.white(0.55)
                textFormat: Text.PlainText
                width: newGroup.width
                height: newGroup.height - 35
            }
            TextField {
                id: newField
                objectName: "newField"
                placeholder: "At least 12 characters"
                passwordMode: true
                y: newGroup.height - 30
                width: newGroup.width
            }
        }
        Item {
            id: confirmGroup
            objectName: "confirmGroup"
            x: 15
            y: page.passwordStack[2].pos
            width: page.passwordWidth - 30
            height: page.passwordStack[2].size

            Text {
                id: confirmLabel
                objectName: "confirmLabel"
                text: "CONFIRM PASSWORD"
                font: newLabel.font
                color: Theme.white(0.55)
                textFormat: Text.PlainText
                width: confirmGroup.width
                height: confirmGroup.height - 35
            }
            TextField {
                id: confirmField
                objectName: "confirmField"
                placeholder: "Type it again"
                passwordMode: true
                y: confirmGroup.height - 30
                width: confirmGroup.width
            }
        }
        Loader {
            id: errorSlot
            objectName: "passwordErrorSlot"
            active: page.passwordError !== ""
            x: 15
            y: item ? page.passwordStack[3].pos : 0
            width: page.passwordWidth - 30
            Component.onCompleted: setSource("SettingsErrorLine.qml",
                                             { objectName: "passwordErrorLine", text: Qt.binding(() => page.passwordError) })
        }
        ActionButton {
            id: setButton
            objectName: "setPasswordButton"
            icon: Glyphs.key
            label: "SET PASSWORD"
            x: 15
            y: page.passwordStack[page.passwordStack.length - 1].pos
            width: page.passwordWidth - 30
            onClicked: page.setPassword()
        }
    }

    // ---- Restrictions card ------------------------------------------------------------------
    SettingsCard {
        id: restrictCard
        objectName: "restrictionsCard"
        x: page.cards[1].pos
        y: 91
        width: page.restrictWidth
        height: page.cardsHeight

        readonly property real inner: page.restrictWidth - 30

        ToneCard {
            id: restrictHeader
            objectName: "restrictionsHeader"
            icon: Glyphs.shieldCheck
            title: "Restrictions"
            subtitle: "Narrow down who may connect this way, and when"
            tone: "mar"
            x: 15
            y: page.restrictStack[0].pos
            width: restrictCard.inner
        }
        SettingRow {
            id: authRow
            objectName: "authenticatorRow"
            readonly property var places: BoxLayout.solve(restrictCard.inner, 9, 9, 10, BoxLayout.Stretch, page.authCells)
            tint: "w"
            glyph: Glyphs.deviceMobile
            label: "Also require an authenticator code"
            caption: "On every unattended connection"
            textWidth: places[1].size
            x: 15
            y: page.restrictStack[1].pos
            width: restrictCard.inner

            ToggleSwitch {
                objectName: "authenticatorSwitch"
                checked: page.view ? page.view.unattendedRequire2fa : false
                x: authRow.places[2].pos
                y: 9
                onToggled: (checked) => page.switchAuthenticator(checked)
            }
        }
        SettingRow {
            id: idleRow
            objectName: "idleRow"
            readonly property var places: BoxLayout.solve(restrictCard.inner, 9, 9, 10, BoxLayout.Stretch, page.idleCells)
            tint: "n"
            glyph: Glyphs.clock
            label: "Disconnect when idle"
            caption: "End the session if nothing is happening"
            textWidth: places[1].size
            x: 15
            y: page.restrictStack[2].pos
            width: restrictCard.inner

            DropdownSelect {
                id: idleChoice
                objectName: "idleChoice"
                options: ["After 5 min", "After 15 min", "After 30 min", "After 1 hr", "Never"]
                currentIndex: page.view ? page.view.unattendedIdleLockIndex : 4
                minWidth: 130
                x: idleRow.places[2].pos
                y: 9
                width: idleRow.places[2].size
                onSelected: (index) => page.chooseIdle(index)
            }
        }
        SettingRow {
            id: notifyRow
            objectName: "notifyRow"
            readonly property var places: BoxLayout.solve(restrictCard.inner, 9, 9, 10, BoxLayout.Stretch, page.notifyCells)
            tint: "c"
            glyph: Glyphs.bell
            label: "Tell me when one starts"
            caption: "Show an alert when an unattended session begins"
            textWidth: places[1].size
            x: 15
            y: page.restrictStack[3].pos
            width: restrictCard.inner

            ToggleSwitch {
                objectName: "notifySwitch"
                checked: page.view ? page.view.unattendedNotify : true
                x: notifyRow.places[2].pos
                y: 9
                onToggled: (checked) => page.switchNotify(checked)
            }
        }
        CaptionBadge {
            id: addressCaption
            objectName: "addressCaption"
            caption: "ONLY FROM THESE ADDRESSES"
            x: 15
            y: page.restrictStack[5].pos
            width: restrictCard.inner
        }
        TextField {
            id: addressField
            objectName: "addressField"
            placeholder: "e.g. 192.168.1.0/24, 10.0.0.50 — blank allows any"
            x: 15
            y: page.restrictStack[7].pos
            width: restrictCard.inner
            onEdited: (text) => { if (page.view) page.view.unattendedIpWhitelist = text }
            onAccepted: page.acceptAddresses()
        }
        // The view's text comes in whenever it changes; typing writes it back at once.
        Binding {
            target: addressField
            property: "text"
            value: page.view ? page.view.unattendedIpWhitelist : ""
        }
        Connections {
            target: addressField.input
            function onActiveFocusChanged() { if (!addressField.input.activeFocus) page.addressesLeft() }
        }
        Loader {
            id: whitelistErrorSlot
            objectName: "whitelistErrorSlot"
            active: page.whitelistError !== ""
            x: 15
            y: item ? page.restrictStack[8].pos : 0
            width: restrictCard.inner
            Component.onCompleted: setSource("SettingsErrorLine.qml",
                                             { objectName: "whitelistErrorLine", text: Qt.binding(() => page.whitelistError) })
        }
    }
}
