import QtQuick
import Quelmark.Ui

// Settings section 3: the quality-or-speed preset and the frame-rate cap of the video this
// reri sends. Each choice writes the view's setting, marks the settings unsaved and reports
// both values.
ChoiceCardsPage {
    id: page

    required property SettingsViewBase view

    objectName: "performanceSettingsPage"

    cards: [
        { icon: Glyphs.chartBar, title: "Quality or speed", tone: "cyn",
          subtitle: "The trade between a sharper picture and a snappier one",
          tint: "c", glyph: Glyphs.adjustments, label: "Preset",
          caption: "Automatic adapts to the link; Speed favours the lowest delay",
          options: ["Automatic", "Sharpest", "Balanced", "Fastest"], minWidth: 150 },
        { icon: Glyphs.wifi, title: "Frame rate", tone: "mar",
          subtitle: "Upper limit on how many frames per second this reri sends",
          tint: "n", glyph: Glyphs.clock, label: "Frames per second",
          caption: "A lower cap cuts bandwidth and CPU on weaker machines",
          options: ["60", "30", "15"], minWidth: 110 }]
    indices: view ? [view.perfPresetIndex, view.fpsCapIndex] : [0, 0]

    onChosen: (card, index) => {
        if (!view) return
        if (card === 0) view.perfPresetIndex = index
        else view.fpsCapIndex = index
        view.settingsDirty = true
        view.performanceSettingsChanged(view.perfPresetIndex, view.fpsCapIndex)
    }
}
