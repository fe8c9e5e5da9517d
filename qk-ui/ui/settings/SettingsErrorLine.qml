import QtQuick
import Quelmark.Ui

// A warning under the field it is about: what is wrong with the value, wrapped to the width
// it is given.
Text {
    font.family: Theme.bodyFamily
    font.pointSize: Theme.px(10.5)
    color: Theme.warningText
    wrapMode: Text.WordWrap
    textFormat: Text.PlainText
}
