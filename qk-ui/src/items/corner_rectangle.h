/*
 * Declares a QML item whose fill, border and corner radii are bindable properties. The setters
 * pass through one private helper that stores the value, schedules a repaint and emits the change
 * signal, and paint later reads the stored fields. One signal serves all the properties, so
 * changing one also re-evaluates bindings that read the others.
 */
#pragma once
// A filled, optionally outlined rectangle whose four corners take their own radii; the
// software scene graph's Rectangle has only one radius for all corners.
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace qk::ui {

class CornerRectangle : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY appearanceChanged)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY appearanceChanged)
  Q_PROPERTY(double borderWidth READ borderWidth WRITE setBorderWidth NOTIFY appearanceChanged)
  Q_PROPERTY(double topLeftRadius READ topLeftRadius WRITE setTopLeftRadius NOTIFY appearanceChanged)
  Q_PROPERTY(double topRightRadius READ topRightRadius WRITE setTopRightRadius NOTIFY appearanceChanged)
  Q_PROPERTY(double bottomLeftRadius READ bottomLeftRadius WRITE setBottomLeftRadius NOTIFY appearanceChanged)
  Q_PROPERTY(double bottomRightRadius READ bottomRightRadius WRITE setBottomRightRadius NOTIFY appearanceChanged)

 public:
  explicit CornerRectangle(QQuickItem* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& c) { set(color_, c); }
  QColor borderColor() const { return borderColor_; }
  void setBorderColor(const QColor& c) { set(borderColor_, c); }
  double borderWidth() const { return borderWidth_; }
  // Stored as given and limited only in paint, so the getter returns what was set. The radii work
  // the same way: 50 on a 40 x 40 item is drawn as 20, and grows again if the item does.
  void setBorderWidth(double v) { set(borderWidth_, v); }
  double topLeftRadius() const { return radii_[0]; }
  void setTopLeftRadius(double v) { set(radii_[0], v); }
  double topRightRadius() const { return radii_[1]; }
  void setTopRightRadius(double v) { set(radii_[1], v); }
  // Indices run clockwise from the top left, so bottom right is 2 and bottom left 3, the reverse
  // of their property order above.
  double bottomRightRadius() const { return radii_[2]; }
  void setBottomRightRadius(double v) { set(radii_[2], v); }
  double bottomLeftRadius() const { return radii_[3]; }
  void setBottomLeftRadius(double v) { set(radii_[3], v); }

  void paint(QPainter* painter) override;

 signals:
  void appearanceChanged();

 private:
  template <typename T>
  void set(T& field, const T& v) {
    // An unchanged value neither repaints nor signals, which also lets bindings that feed each
    // other settle.
    if (field == v) return;
    field = v;
    update();
    emit appearanceChanged();
  }

  QColor color_{Qt::white};
  QColor borderColor_{Qt::black};
  double borderWidth_ = 0;
  double radii_[4] = {0, 0, 0, 0};  // top-left, top-right, bottom-right, bottom-left
};

}  // namespace qk::ui
