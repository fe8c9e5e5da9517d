pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// The saved reris, one row each in model order, 8 apart; no rows, no height.
Item {
    id: list

    property var model: null
    property var page: null

    readonly property int count: !model ? 0 : model.length !== undefined ? model.length : (model.count || 0)

    objectName: "savedReriList"
    implicitHeight: count === 0 ? 0 : count * 62 + (count - 1) * 8

    Repeater {
        model: list.model
        SavedReriRow {
            required property var modelData
            required property int index
            objectName: "savedReriRow" + index
            reri: modelData
            page: list.page
            x: 0
            y: index * 70
            width: list.width
        }
    }
}
