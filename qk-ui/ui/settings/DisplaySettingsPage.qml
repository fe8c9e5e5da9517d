import QtQuick
import Quelmark.Ui

// Settings section 2: the largest resolution this reri sends as the host, and how remote
// screens are fitted into the session window. Each choice writes the view's setting, marks
// the settings unsaved and reports both values.
ChoiceCardsPage {
    id: page

    required property SettingsViewBase view

    objectName: "displaySettingsPage"

    cards: [
        { icon: Glyphs.deviceDesktop, title: "What this reri sends", tone: "cyn",
          subtitle: "Cap the streamed resolution — lower uses less bandwidth and encodes faster",
          tint: "c", glyph: Glyphs.maximize, label: "Largest resolution sent",
          caption: "This reri scales its screen down to this height before encoding",
          options: ["Full size", "1080p", "720p", "540p"], minWidth: 140 },
        { icon: Glyphs.arrowsMaximize, title: "What you see", tone: "mar",
          subtitle: "How a remote screen is shown in the session window",
          tint: "n", glyph: Glyphs.arrowsMaximize, label: "Fit remote screens",
          caption: "Scale to the window, or show actual pixels one to one",
          options: ["Scale to fit", "Actual size"], minWidth: 150 }]
    indices: view ? [view.resolutionIndex, view.viewModeIndex] : [0, 0]

    onChosen: (card, index) => {
        if (!view) return
        if (card === 0) view.resolutionIndex = index
        else view.viewModeIndex = index
        view.settingsDirty = true
        view.displaySettingsChanged(view.resolutionIndex, view.viewModeIndex)
    }
}
