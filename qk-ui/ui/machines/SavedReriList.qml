pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// The saved reris, one row each in model order, 8 apart; no rows, no height.
Item {
    id: list

    // The page: its saved reris as the window lists them (records of reriId, reriIdDecimal,
    // label and status), and the callbacks the rows invoke.
    required property MyMachinesView page

    readonly property SavedDeskModel rows: SavedDeskModel { records: list.page.savedConnections }
    readonly property int count: rows.count

    objectName: "savedReriList"
    implicitHeight: count === 0 ? 0 : count * 62 + (count - 1) * 8

    Repeater {
        model: list.rows
        SavedReriRow {
            required property int index
            required reriId
            required reriIdDecimal
            required label
            required status
            objectName: "savedReriRow" + index
            page: list.page
            x: 0
            y: index * 70
            width: list.width
        }
    }
}
