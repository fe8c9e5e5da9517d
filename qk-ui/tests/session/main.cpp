// Runner of the session window tests: the real window from the shell's module, at a window
// scale of 1.5 (set before the application starts, as a high-density screen would).
#include <gtest/gtest.h>

#include <QFont>
#include <QGuiApplication>
#include <QQuickWindow>
#include <cstdlib>
#include <string>

#include "qk_ui/ui_assets.h"

// Leaks inside fontconfig and Qt's own caches (the SVG logo's texture) that outlive the run;
// the same list as the other UI tests, given here because the runner sets its own options.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libqsvg.so\nleak:QSGRenderContext::textureForFactory\n";
}
extern "C" const char* __lsan_default_options() { return "fast_unwind_on_malloc=0:print_suppressions=0"; }

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_QUICK_BACKEND", "software", 0);
  setenv("QT_FONT_DPI", "96", 0);
  // The shell reads the settings file at start: give it a home of its own.
  static char home[] = "/tmp/qk-session-tests-XXXXXX";
  if (mkdtemp(home)) {
    setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
  }
  setenv("QT_SCALE_FACTOR", "1.5", 1);
  qk::ui::prepareUiEnvironment();
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  if (auto fonts = qk::ui::registerEmbeddedFonts(); !fonts) return 1;
  QGuiApplication::setFont(QFont(QStringLiteral("Inter")));
  return RUN_ALL_TESTS();
}
