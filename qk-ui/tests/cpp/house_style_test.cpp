// The QML files keep their colours in Theme and their icon glyphs in Glyphs: a literal colour
// elsewhere escapes the palette, and a glyph outside Glyphs escapes the check that every glyph
// draws in the icon font. Every glyph Glyphs declares is in its `all` list, which that check
// walks. No file keeps a line from the QML lint.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace {

QStringList qml_files() {
  QStringList files;
  QDirIterator it(QStringLiteral(QK_UI_SOURCE_DIR "/ui"), {QStringLiteral("*.qml")}, QDir::Files,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) files << it.next();
  files.sort();
  return files;
}

QString read(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

TEST(HouseStyle, ColoursLiveInThemeAndGlyphsInGlyphs) {
  const QStringList files = qml_files();
  ASSERT_GT(files.size(), 20);
  const QRegularExpression colour(QStringLiteral("\"#[0-9a-fA-F]{3,8}\""));
  // The icon font's glyphs sit in the private-use area, written as escapes or as characters.
  const QRegularExpression glyph(QStringLiteral("\\\\u[eEfF][0-9a-fA-F]{3}|[\\x{e000}-\\x{f8ff}]"));
  for (const QString& path : files) {
    const QString text = read(path);
    const QString name = path.section(QLatin1Char('/'), -1);
    if (name != QLatin1String("Theme.qml")) {
      EXPECT_FALSE(colour.match(text).hasMatch())
          << path.toStdString() << ": " << colour.match(text).captured().toStdString();
    }
    if (name != QLatin1String("Glyphs.qml")) {
      EXPECT_FALSE(glyph.match(text).hasMatch())
          << path.toStdString() << ": " << glyph.match(text).captured().toStdString();
    }
  }
}

TEST(HouseStyle, EveryGlyphIsInTheListTheFontCheckWalks) {
  const QString text = read(QStringLiteral(QK_UI_SOURCE_DIR "/ui/Glyphs.qml"));
  ASSERT_FALSE(text.isEmpty());
  const QRegularExpression decl(QStringLiteral("readonly property string (\\w+):"));
  const int list_at = text.indexOf(QStringLiteral("property var all:"));
  ASSERT_GT(list_at, 0);
  const QString list = text.mid(list_at);
  int count = 0;
  for (auto it = decl.globalMatch(text); it.hasNext(); ++count) {
    const QString name = it.next().captured(1);
    EXPECT_TRUE(list.contains(QRegularExpression(QStringLiteral("\\b%1\\b").arg(name)))) << name.toStdString();
  }
  EXPECT_GT(count, 20);
}

// The lint sees every line: no file turns one of its checks off, and a file whose components
// are bound to it (`pragma ComponentBehavior: Bound`, under which the lint sees the file's ids
// inside them) gives its Loaders their parts by file name, as Qt 6.4's Loader cannot create a
// bound component ("Cannot instantiate bound component outside its creation context") and
// would stay empty.
TEST(HouseStyle, TheLintSeesEveryLine) {
  const QStringList files = qml_files();
  ASSERT_GT(files.size(), 20);
  for (const QString& path : files) {
    const QString text = read(path);
    EXPECT_FALSE(text.contains(QLatin1String("qmllint disable"))) << path.toStdString();
    if (text.contains(QLatin1String("pragma ComponentBehavior: Bound"))) {
      EXPECT_FALSE(text.contains(QLatin1String("sourceComponent"))) << path.toStdString();
    }
  }
}

}  // namespace
