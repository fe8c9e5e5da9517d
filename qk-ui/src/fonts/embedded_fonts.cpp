/*
 * Loads the compiled-in font faces into Qt's application font database and sets the environment
 * and QML import path the widgets rely on. Registration walks the face table in order and stops at
 * the first face that fails. It needs a QGuiApplication to exist, whereas prepareUiEnvironment has
 * to run before one is created.
 */
#include <QFontDatabase>
#include <QQmlEngine>
#include <QResource>
#include <QStringList>
#include <cstdlib>

#include "qk_ui/ui_assets.h"

// The font resources live in this static library; make sure they are linked and registered.
static void initFontResources() { Q_INIT_RESOURCE(qk_ui_fonts); }

namespace qk::ui {

const std::array<EmbeddedFace, 9>& embeddedFaces() {
  static const std::array<EmbeddedFace, 9> faces{{
      {":/qk/fonts/BarlowCondensed-Bold.ttf", "Barlow Condensed", "Bold", 700},
      {":/qk/fonts/BarlowCondensed-Medium.ttf", "Barlow Condensed", "Medium", 500},
      {":/qk/fonts/BarlowCondensed-SemiBold.ttf", "Barlow Condensed", "SemiBold", 600},
      {":/qk/fonts/Inter-Medium.otf", "Inter", "Medium", 500},
      {":/qk/fonts/Inter-Regular.otf", "Inter", "Regular", 400},
      {":/qk/fonts/Inter-SemiBold.otf", "Inter", "SemiBold", 600},
      {":/qk/fonts/JetBrainsMono-Medium.ttf", "JetBrains Mono", "Medium", 500},
      {":/qk/fonts/JetBrainsMono-Regular.ttf", "JetBrains Mono", "Regular", 400},
      {":/qk/fonts/tabler-icons.ttf", "tabler-icons", "Regular", 400},
  }};
  return faces;
}

tl::expected<void, QString> registerEmbeddedFonts() {
  static bool done = false;
  if (done) return {};
  // Has to precede the QResource lookups below. The helper sits outside the namespace because
  // Q_INIT_RESOURCE cannot be used inside one.
  initFontResources();
  for (const EmbeddedFace& face : embeddedFaces()) {
    const QResource res(QString::fromLatin1(face.resource));
    if (!res.isValid()) {
      return tl::unexpected(QStringLiteral("embedded font %1 is missing").arg(face.resource));
    }
    // Uncompressed resources are handed over by reference to the program's own bytes.
    const QByteArray bytes = res.compressionAlgorithm() == QResource::NoCompression
                                 ? QByteArray::fromRawData(reinterpret_cast<const char*>(res.data()), res.size())
                                 : res.uncompressedData();
    const int id = QFontDatabase::addApplicationFontFromData(bytes);
    if (id < 0) {
      return tl::unexpected(QStringLiteral("the font database refused %1").arg(face.resource));
    }
    // Text asks for a font by family name, so a file loaded under another name would leave the UI
    // drawing in a substitute font.
    if (!QFontDatabase::applicationFontFamilies(id).contains(QString::fromLatin1(face.family))) {
      return tl::unexpected(QStringLiteral("%1 does not name the family \"%2\"").arg(face.resource, face.family));
    }
  }
  // Set only after the whole table has passed, so a call after a failure starts again from the
  // first face.
  done = true;
  return {};
}

// The engine turns dots into slashes under this path, so Quelmark.Ui is looked up at
// qrc:/Quelmark/Ui.
void prepareEngine(QQmlEngine& engine) { engine.addImportPath(QStringLiteral("qrc:/")); }

void prepareUiEnvironment() {
  setenv("QT_FONT_DPI", "96", 0);
  setenv("QT_QUICK_BACKEND", "software", 0);
}

}  // namespace qk::ui
