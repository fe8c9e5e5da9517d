#pragma once
// A soft drop shadow of a rounded rectangle for the software scene graph, which draws no
// shader effects. The item is placed over the shape that casts the shadow; the blurred image
// reaches `blur` pixels past every edge (moved by the offset) and is rendered once per change
// of size, radius, blur or colour, then reused.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QQuickItem>

namespace qk::ui {

class SoftShadow : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY changed)
  Q_PROPERTY(double blur READ blur WRITE setBlur NOTIFY changed)
  Q_PROPERTY(double offsetX READ offsetX WRITE setOffsetX NOTIFY changed)
  Q_PROPERTY(double offsetY READ offsetY WRITE setOffsetY NOTIFY changed)
  Q_PROPERTY(int renderCount READ renderCount NOTIFY changed)

 public:
  explicit SoftShadow(QQuickItem* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& c);
  double radius() const { return radius_; }
  void setRadius(double r);
  double blur() const { return blur_; }
  void setBlur(double b);
  double offsetX() const { return offsetX_; }
  void setOffsetX(double v);
  double offsetY() const { return offsetY_; }
  void setOffsetY(double v);
  // How many times the blurred image was rendered (the cache is kept while nothing changes).
  int renderCount() const { return renderCount_; }

  // The blurred shadow image for a shape of w x h (logical pixels at `scale`), with `blur`
  // pixels of margin on each side. Exposed for tests.
  static QImage renderShadow(double w, double h, double radius, double blur, const QColor& color, double scale);

 signals:
  void changed();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void invalidate();

  QColor color_{0, 0, 0, 102};
  double radius_ = 0;
  double blur_ = 0;
  double offsetX_ = 0;
  double offsetY_ = 0;
  QImage cache_;
  bool dirty_ = true;
  int renderCount_ = 0;
};

}  // namespace qk::ui
