/*
 * Turns the embedded SVG logo into the raster forms the desktop needs. logoSvg() reads the bytes,
 * and the caller passes them to logoIcon() for a multi-size icon or to trayIconRaster() for one 32
 * x 32 image. On an unusable SVG the first reports to stderr and returns a null icon, while the
 * second quietly falls back to a drawn emblem.
 */
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QXmlStreamReader>
#include <cmath>
#include <cstdio>

#include "qk_ui/ui_assets.h"

// Kept outside the namespace because Q_INIT_RESOURCE cannot be used inside one. Resources in a
// static library may not be registered without this call.
static void initAssetResources() { Q_INIT_RESOURCE(qk_ui_assets); }

namespace qk::ui {
namespace {

// Why `svg` does not parse: the XML reader's error where the markup is broken, else a note
// that the document is not SVG.
QString svgError(const QByteArray& svg) {
  QXmlStreamReader xml(svg);
  while (!xml.atEnd()) xml.readNext();
  if (xml.hasError()) {
    return QStringLiteral("%1 at line %2, column %3")
        .arg(xml.errorString())
        .arg(xml.lineNumber())
        .arg(xml.columnNumber());
  }
  return QStringLiteral("not a valid SVG document");
}

QImage fallbackEmblem() {
  QImage img(32, 32, QImage::Format_RGBA8888);
  img.fill(Qt::transparent);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Pixel indices run 0 to 31, so the centre is 15.5. On row 15, x = 0 lies 15.51 away and
      // stays transparent, x = 1 is in the ring and x = 10, at 5.52, in the core.
      const double d = std::hypot(x - 15.5, y - 15.5);
      if (d > 15.04) continue;
      img.setPixelColor(x, y, d > 6.08 ? QColor(0x2a, 0xa8, 0xd4) : QColor(0x7d, 0x20, 0x28));
    }
  }
  return img;
}

}  // namespace

QByteArray logoSvg() {
  initAssetResources();
  QFile f(QStringLiteral(":/qk/assets/logo.svg"));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

QIcon logoIcon(const QByteArray& svg) {
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) {
    std::fprintf(stderr, "Error loading SVG: %s\n", qPrintable(svgError(svg)));
    return {};
  }
  QIcon icon;
  for (int side : {16, 24, 32, 48, 64, 128, 256}) {
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    renderer.render(&p, QRectF(0, 0, side, side));
    // Painting must be finished before the image is read into a pixmap.
    p.end();
    icon.addPixmap(QPixmap::fromImage(img));
  }
  return icon;
}

QImage trayIconRaster(const QByteArray& svg) {
  QSvgRenderer renderer(svg);
  const QSizeF size = renderer.defaultSize();
  if (!renderer.isValid() || size.isEmpty()) return fallbackEmblem();
  // The smaller ratio keeps the proportions: a 64 x 48 logo is scaled by 0.5 to 32 x 24 and
  // centred 4 pixels down.
  const double s = std::min(32.0 / size.width(), 32.0 / size.height());
  QImage pre(32, 32, QImage::Format_RGBA8888_Premultiplied);
  pre.fill(0);
  {
    QPainter p(&pre);
    p.setRenderHint(QPainter::Antialiasing);
    const QSizeF scaled = size * s;
    renderer.render(&p, QRectF((32 - scaled.width()) / 2, (32 - scaled.height()) / 2, scaled.width(), scaled.height()));
  }
  // Straight alpha, byte by byte: colour x 255 / alpha (integer division) where alpha is
  // neither 0 nor 255.
  QImage out(32, 32, QImage::Format_RGBA8888);
  for (int y = 0; y < 32; ++y) {
    const uchar* src = pre.constScanLine(y);
    uchar* dst = out.scanLine(y);
    for (int x = 0; x < 32; ++x) {
      const int a = src[4 * x + 3];
      for (int c = 0; c < 3; ++c) {
        const int v = src[4 * x + c];
        // Colour 100 at alpha 200 becomes 127. Alpha 0 is left out to avoid dividing by zero.
        dst[4 * x + c] = uchar((a == 0 || a == 255) ? v : std::min(255, v * 255 / a));
      }
      dst[4 * x + 3] = uchar(a);
    }
  }
  return out;
}

}  // namespace qk::ui
