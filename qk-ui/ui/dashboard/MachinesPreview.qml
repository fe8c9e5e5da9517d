pragma ComponentBehavior: Bound
import QtQuick
import Quelmark.Ui

// The strip of saved-machine tiles under MY MACHINES: one tile per row of the page's preview
// (the shell gives at most five), packed from the left, a filler taking the rest.
Item {
    id: list

    required property DashboardViewBase dash

    objectName: "machinesPreview"
    height: 92

    readonly property int count: dash.rows(dash.machinesPreview)
    // Each tile's preferred width, reported by the tile itself.
    property var preferred: []
    function setPreferred(i, w) {
        const next = preferred.slice()
        next[i] = w
        preferred = next
    }
    readonly property var cells: {
        var c = new Array()
        for (var i = 0; i < count; ++i) {
            var pref = preferred[i] !== undefined ? Math.max(0, preferred[i]) : 132
            c.push({ min: 132, pref: pref, stretch: 0 })
        }
        c.push(BoxLayout.filler)
        return c
    }
    readonly property var placed: BoxLayout.solve(width, 0, 0, 10, BoxLayout.Stretch, cells)
    readonly property real minimumWidth: 142 * count

    Repeater {
        id: tiles
        model: list.count
        MachineRow {
            required property int index
            objectName: "machineRow" + index
            rowIndex: index
            reri: list.dash.row(list.dash.machinesPreview, index) || ({})
            dash: list.dash
            x: list.placed[index] ? list.placed[index].pos : 0
            width: list.placed[index] ? list.placed[index].size : 132
            height: 92
            onClicked: list.dash.pickMachine(reriId, displayName)
            onPreferredWidthChanged: list.setPreferred(index, preferredWidth)
            Component.onCompleted: list.setPreferred(index, preferredWidth)
        }
    }
}
