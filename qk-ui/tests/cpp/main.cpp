// GoogleTest runner with a QGuiApplication (offscreen unless the environment says otherwise)
// and the embedded fonts registered.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdlib>

#include "qk_ui/ui_assets.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  qk::ui::prepareUiEnvironment();
  testing::InitGoogleTest(&argc, argv);
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
