// The soft shadow's blurred image and the per-corner rounded rectangle's outline.
#include <gtest/gtest.h>

#include <QPainter>

#include "items/corner_rectangle.h"
#include "items/soft_shadow.h"

namespace qk::ui {
namespace {

TEST(SoftShadow, BlurredImageSpreadsPastTheShapeAndKeepsTheColour) {
  const QColor c(0, 0, 0, 102);  // black at 0.4
  const QImage img = SoftShadow::renderShadow(14, 14, 7, 4, c, 1.0);
  // The blur of 4 pads each side, so 14 + 2 * 4 = 22 and the shape covers pixels 4 to 17.
  ASSERT_EQ(img.size(), QSize(22, 22));
  const int centre = qAlpha(img.pixel(11, 11));
  EXPECT_GT(centre, 40);
  // Blurring may thin the colour's own alpha of 102 but must not exceed it.
  EXPECT_LE(centre, 102);
  EXPECT_GT(qAlpha(img.pixel(2, 11)), 0);  // reaches past the shape's edge at x 4
  EXPECT_LT(qAlpha(img.pixel(2, 11)), centre);
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
  // Mirrored columns pair up as 0 with 21 through 10 with 11; one alpha step of difference is
  // tolerated.
  for (int x = 0; x < 11; ++x) EXPECT_NEAR(qAlpha(img.pixel(x, 11)), qAlpha(img.pixel(21 - x, 11)), 1);

  const QImage hard = SoftShadow::renderShadow(20, 10, 0, 0, QColor(255, 0, 0, 128), 1.0);
  ASSERT_EQ(hard.size(), QSize(20, 10));
  EXPECT_EQ(qAlpha(hard.pixel(10, 5)), 128);
  // Undoing the alpha premultiplication brings red back to full 255 at alpha 128.
  EXPECT_EQ(qRed(qUnpremultiply(hard.pixel(10, 5))), 255);
  // A zero width gives a null image, even though the blur alone would add 8 pixels.
  EXPECT_TRUE(SoftShadow::renderShadow(0, 10, 0, 4, c, 1.0).isNull());
}

TEST(CornerRectangle, EachCornerTakesItsOwnRadius) {
  CornerRectangle r;
  r.setSize(QSizeF(40, 30));
  r.setColor(Qt::red);
  r.setTopLeftRadius(12);
  r.setBottomRightRadius(6);
  QImage img(40, 30, QImage::Format_ARGB32_Premultiplied);
  // A new QImage's pixels are uninitialised, so the alpha 0 checks need this fill.
  img.fill(Qt::transparent);
  {
    // The scope ends the painter before the pixels are read.
    QPainter p(&img);
    r.paint(&p);
  }
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);     // rounded top-left
  EXPECT_EQ(qAlpha(img.pixel(39, 0)), 255);  // square top-right
  EXPECT_EQ(qAlpha(img.pixel(0, 29)), 255);  // square bottom-left
  EXPECT_EQ(qAlpha(img.pixel(39, 29)), 0);   // rounded bottom-right
  EXPECT_EQ(qAlpha(img.pixel(20, 15)), 255);

  r.setBorderWidth(2);
  r.setBorderColor(Qt::blue);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    r.paint(&p);
  }
  // Row 0 at mid-width lies inside the 2 pixel border, clear of both rounded corners.
  EXPECT_EQ(QColor(img.pixel(20, 0)).rgb(), QColor(Qt::blue).rgb());
  EXPECT_EQ(QColor(img.pixel(20, 15)).rgb(), QColor(Qt::red).rgb());
}

}  // namespace
}  // namespace qk::ui
