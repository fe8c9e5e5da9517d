#pragma once
// The remote reri's picture and the capture of the local user's input over it.
//
// `image` is shown scaled to fit (contain) and centred; the same fitScale() gives the drawn
// rectangle and the normalised pointer positions, so what the user points at is what the
// remote reri sees. While enabled the item turns pointer, wheel and key events into its
// signals: positions normalised to 0..65535 across the picture, button codes 0..4 (-1 for a
// button without a name), wheel deltas in 53-pixel notch units, keys as the texts the shell's
// key table reads. Every pointer event gives the item keyboard focus first.
//
// A pointer move is reported only when the position on the remote picture changes: Qt Quick
// delivers hover events again to a pointer that rests while the picture under it changes,
// and those would keep putting the remote reri's pointer back where the viewer's rests. A
// press always reports where it happens.
//
// A grab that ends without a release (the window deactivated mid-drag, a popup took the
// pointer) reports the release of every button still down, so the remote reri is never left
// with a button held. X11's synthetic auto-repeat releases are dropped; a key's release
// repeats the text of its press, whatever the modifiers are by then.
#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QSet>
#include <optional>

namespace qk::ui {

class RemoteScreen : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QImage image READ image WRITE setImage RESET resetImage NOTIFY imageChanged)
  Q_PROPERTY(int imageWidth READ imageWidth NOTIFY imageChanged)
  Q_PROPERTY(int imageHeight READ imageHeight NOTIFY imageChanged)
  Q_PROPERTY(bool hasPicture READ hasPicture NOTIFY imageChanged)
  Q_PROPERTY(QRectF pictureRect READ pictureRect NOTIFY pictureRectChanged)
  Q_PROPERTY(int frameCount READ frameCount NOTIFY imageChanged)

 public:
  explicit RemoteScreen(QQuickItem* parent = nullptr);

  QImage image() const { return image_; }
  void setImage(const QImage& image);
  void resetImage() { setImage(QImage()); }
  int imageWidth() const { return image_.width(); }
  int imageHeight() const { return image_.height(); }
  bool hasPicture() const { return image_.width() > 0 && image_.height() > 0; }
  QRectF pictureRect() const;
  // How many pictures have been set (for tests and the frame-rate check).
  int frameCount() const { return frameCount_; }

  // The scale the picture is shown at inside an area of aw x ah.
  Q_INVOKABLE double fitScale(double aw, double ah) const;
  // A position in the item, normalised to the picture as shown (the values pointerMoved gives).
  Q_INVOKABLE QPoint mapPosition(double x, double y) const;

 Q_SIGNALS:
  void imageChanged();
  void pictureRectChanged();
  void pointerMoved(int x, int y);
  void pointerButton(int button, bool pressed);
  void wheelScrolled(int dx, int dy);
  void keyEvent(const QString& text, bool pressed, bool ctrl);
  void toggleFullscreen();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseUngrabEvent() override;
  void hoverEnterEvent(QHoverEvent* e) override;
  void hoverMoveEvent(QHoverEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;

 private:
  bool taking() const;
  void takeFocus();
  // `force`: also when the remote position is the one reported last (with a press).
  void reportPosition(QPointF p, bool force = false);
  void hovered(QHoverEvent* e);
  void press(QMouseEvent* e);
  void forgetHeld();

  QImage image_;
  bool textureDirty_ = true;
  int frameCount_ = 0;
  std::optional<QPoint> lastReported_;  // the remote position reported last
  QList<int> heldButtons_;              // codes in press order
  QHash<quint64, QString> pressText_;   // key identity -> text sent with its press
};

// The outside of a rounded rectangle filled with the surrounding colour, and its outline:
// drawn over the picture it gives the stream frame round corners, which the software scene
// graph cannot clip.
class FrameMask : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY changed)
  Q_PROPERTY(double borderWidth READ borderWidth WRITE setBorderWidth NOTIFY changed)
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY changed)

 public:
  explicit FrameMask(QQuickItem* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& c);
  QColor borderColor() const { return borderColor_; }
  void setBorderColor(const QColor& c);
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double w);
  double radius() const { return radius_; }
  void setRadius(double r);

  // The mask and outline for a w x h frame at `scale` device pixels per logical one.
  static QImage render(double w, double h, double radius, double borderWidth, const QColor& color, const QColor& border,
                       double scale);

 Q_SIGNALS:
  void changed();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void invalidate();
  QColor color_{Qt::black};
  QColor borderColor_{Qt::transparent};
  double borderWidth_ = 0;
  double radius_ = 0;
  bool dirty_ = true;
};

}  // namespace qk::ui
