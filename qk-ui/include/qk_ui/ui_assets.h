#pragma once
// The UI's embedded assets: the nine font faces compiled into the program, the logo document
// and what is made from it (window icon, tray raster), and the process settings the widgets
// rely on (fixed 96 dpi font resolution, software scene graph).
#include <QByteArray>
#include <QIcon>
#include <QImage>
#include <QString>
#include <array>
#include <tl/expected.hpp>

class QQmlEngine;

namespace qk::ui {

struct EmbeddedFace {
  const char* resource;  // Qt resource path of the face's file
  const char* family;    // the family the UI names
  const char* style;
  int weight;  // CSS weight (400, 500, 600, 700)
};

// The faces in registration order.
const std::array<EmbeddedFace, 9>& embeddedFaces();

// Registers every embedded face with the application's font database, from the program's
// own data (nothing is read from disk). Safe to call again (the session window does); the
// faces are registered once per process. Fails with the face that was refused.
tl::expected<void, QString> registerEmbeddedFonts();

// Sets the environment the widgets are drawn for, before the QGuiApplication exists: font
// sizes resolve at 96 dpi (the widgets give fractional pixel sizes as point sizes) and the
// scene graph uses the software renderer. Values already set by the user are kept.
void prepareUiEnvironment();

// Lets `engine` find the compiled-in "Quelmark.Ui" module (import Quelmark.Ui).
void prepareEngine(QQmlEngine& engine);

// The logo SVG document compiled into the program.
QByteArray logoSvg();
inline constexpr const char* kLogoUrl = "qrc:/qk/assets/logo.svg";

// The window icon drawn from `svg`. A document that does not parse writes
// "Error loading SVG: <reason>" to standard error and gives an empty icon.
QIcon logoIcon(const QByteArray& svg = logoSvg());

// The 32 x 32 tray raster of `svg`: the emblem scaled to fit and centred, in straight
// (not premultiplied) RGBA bytes. An unparsable document gives the fallback emblem.
QImage trayIconRaster(const QByteArray& svg = logoSvg());

}  // namespace qk::ui
