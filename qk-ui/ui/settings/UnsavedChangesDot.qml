import QtQuick
import Quelmark.Ui

// The save bar's amber dot while changes are unsaved.
Rectangle {
    objectName: "unsavedChangesDot"
    width: 7
    height: 7
    radius: 3.5
    color: Theme.amber
}
