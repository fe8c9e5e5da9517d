// Embedded fonts (registration, lookup by family and weight, glyph coverage), the logo and
// the tray raster.
#include <gtest/gtest.h>

#include <algorithm>

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QRawFont>
#include <QRegularExpression>
#include <QResource>

#include "qk_ui/ui_assets.h"

namespace qk::ui {
namespace {

TEST(EmbeddedFonts, RegisterAndResolveByFamilyAndWeight) {
  ASSERT_TRUE(registerEmbeddedFonts().has_value());
  ASSERT_TRUE(registerEmbeddedFonts().has_value());  // a second window registers again
  for (const EmbeddedFace& face : embeddedFaces()) {
    SCOPED_TRACE(face.resource);
    QFont f(QString::fromLatin1(face.family));
    f.setWeight(QFont::Weight(face.weight));
    f.setPixelSize(13);
    // QFontInfo reports the font that was matched, not the one asked for, so a face that failed to
    // register shows up here as a substitute family or weight.
    const QFontInfo info(f);
    EXPECT_EQ(info.family(), QString::fromLatin1(face.family));
    EXPECT_EQ(info.weight(), face.weight);
    EXPECT_FALSE(info.italic());
    // "SemiBold" is spelled "Semi Bold" by some faces.
    EXPECT_EQ(info.styleName().remove(QLatin1Char(' ')), QString::fromLatin1(face.style));
  }
}

TEST(EmbeddedFonts, FacesComeFromTheProgramsOwnData) {
  for (const EmbeddedFace& face : embeddedFaces()) {
    SCOPED_TRACE(face.resource);
    const QResource res(QString::fromLatin1(face.resource));
    ASSERT_TRUE(res.isValid());
    // Uncompressed resource bytes can be read in place, without unpacking a copy first.
    EXPECT_EQ(res.compressionAlgorithm(), QResource::NoCompression);
    EXPECT_GT(res.size(), 10000);
  }
}

TEST(EmbeddedFonts, EveryGlyphOfTheGlyphsSingletonIsInTheIconFont) {
  QFile glyphs(QStringLiteral(":/Quelmark/Ui/Glyphs.qml"));
  ASSERT_TRUE(glyphs.open(QIODevice::ReadOnly));
  const QString qml = QString::fromUtf8(glyphs.readAll());
  QFile file(QStringLiteral(":/qk/fonts/tabler-icons.ttf"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // QRawFont reads this one file and has no fallback fonts, so a glyph missing from it cannot be
  // hidden by another installed font.
  const QRawFont raw(file.readAll(), 13);
  ASSERT_TRUE(raw.isValid());
  EXPECT_EQ(raw.familyName(), QStringLiteral("tabler-icons"));
  int count = 0;
  const QRegularExpression re(QStringLiteral(R"(\\u([0-9a-fA-F]{4}))"));
  for (auto it = re.globalMatch(qml); it.hasNext();) {
    const uint cp = it.next().captured(1).toUInt(nullptr, 16);
    EXPECT_TRUE(raw.supportsCharacter(cp)) << std::hex << cp;
    ++count;
  }
  // Counts each escape, repeats included, so adding or removing one in Glyphs.qml means changing
  // this number. It also fails if the pattern finds nothing and the loop checks no glyph.
  EXPECT_EQ(count, 45);
  // The named code points the screens rely on.
  for (uint cp : {0xeaf2u, 0xea28u, 0xea29u, 0xeb55u, 0xf004u, 0xf005u, 0xf02cu, 0xea89u, 0xef51u, 0xea24u, 0xea13u})
    EXPECT_TRUE(qml.contains(QStringLiteral("\\u%1").arg(cp, 4, 16, QLatin1Char('0'))));
}

TEST(Logo, DocumentParsesIntoAnIcon) {
  const QByteArray svg = logoSvg();
  ASSERT_FALSE(svg.isEmpty());
  EXPECT_TRUE(svg.contains("viewBox=\"0 0 200 200\""));
  EXPECT_FALSE(svg.contains("<text"));
  EXPECT_FALSE(svg.contains("href"));
  // The loader reports parse errors on stderr, as the next test shows, so an empty capture means
  // the logo parsed without one.
  testing::internal::CaptureStderr();
  const QIcon icon = logoIcon(svg);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(icon.isNull());
  EXPECT_FALSE(icon.availableSizes().isEmpty());
}

TEST(Logo, UnparsableDocumentGivesAnEmptyIconAndOneErrorLine) {
  testing::internal::CaptureStderr();
  // The unclosed <g> makes this malformed XML.
  const QIcon icon = logoIcon(QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"><g></svg>"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(icon.isNull());
  // rfind with start position 0 can match just at the beginning, so this tests the prefix.
  EXPECT_EQ(err.rfind("Error loading SVG: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

QColor px(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

TEST(TrayRaster, LogoIsCentredInStraightAlpha) {
  const QImage img = trayIconRaster();
  ASSERT_EQ(img.size(), QSize(32, 32));
  EXPECT_EQ(img.format(), QImage::Format_RGBA8888);
  EXPECT_EQ(px(img, 0, 0).alpha(), 0);
  EXPECT_EQ(px(img, 31, 31).alpha(), 0);
  const QColor centre = px(img, 16, 16);
  EXPECT_EQ(centre.alpha(), 255);
  EXPECT_NEAR(centre.red(), 0x2a, 2);
  EXPECT_NEAR(centre.blue(), 0xd4, 2);
}

TEST(TrayRaster, ScaleOffsetsAndUnpremultiply) {
  // A 2:1 document at half opacity: scaled to 32 x 16, centred vertically, colour bytes
  // restored from the premultiplied buffer.
  const QByteArray wide =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 200 100\" width=\"200\" "
      "height=\"100\"><rect width=\"200\" height=\"100\" fill=\"#ff0000\" "
      "fill-opacity=\"0.5\"/></svg>";
  const QImage img = trayIconRaster(wide);
  ASSERT_EQ(img.size(), QSize(32, 32));
  // The scale is 32 / 200 = 0.16, giving 32 x 16, and the offset is (32 - 16) / 2 = 8. The
  // rectangle covers rows 8 to 23, so rows 7 and 24 are the nearest ones that must stay clear.
  EXPECT_EQ(px(img, 16, 7).alpha(), 0);
  EXPECT_EQ(px(img, 16, 24).alpha(), 0);
  const QColor mid = px(img, 16, 16);
  EXPECT_NEAR(mid.alpha(), 128, 1);
  // At half opacity the premultiplied red is about 128; dividing by the alpha brings it back to
  // about 255. A raster that skipped that step would fail here with a red near 128.
  EXPECT_GE(mid.red(), 253);
  EXPECT_EQ(mid.green(), 0);
}

TEST(TrayRaster, UnparsableDocumentGivesTheFallbackEmblem) {
  const QImage img = trayIconRaster(QByteArray("not svg at all"));
  ASSERT_EQ(img.size(), QSize(32, 32));
  struct Probe {
    int x, y;
    QColor expect;
  };
  // Distances run from (15.5, 15.5), the middle of pixel indexes 0 to 31. The probe at (15, 5) is
  // about 10.5 away, and the pair at x = 1 and x = 0 brackets the outer edge between 14.5 and
  // 15.5.
  const Probe probes[] = {
      {15, 15, QColor(0x7d, 0x20, 0x28)},  // within 6.08 of the centre
      {15, 5, QColor(0x2a, 0xa8, 0xd4)},   // in the ring
      {1, 15, QColor(0x2a, 0xa8, 0xd4)},   // 14.5 from the centre
      {0, 15, QColor(0, 0, 0, 0)},         // 15.5: outside
      {0, 0, QColor(0, 0, 0, 0)},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
    const QColor c = px(img, p.x, p.y);
    EXPECT_EQ(c.alpha(), p.expect.alpha());
    // A fully transparent pixel shows no colour, so its colour bytes are left unchecked.
    if (p.expect.alpha()) {
      EXPECT_EQ(c.rgb(), p.expect.rgb());
    }
  }
}

}  // namespace
}  // namespace qk::ui
