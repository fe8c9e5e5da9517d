#pragma once
// The remote reri's picture and the capture of the local user's input over it.
//
// `image` (the remote picture at its own size) is shown centred: scaled to fit (contain) or, in
// `viewMode` 1, at its actual size, one picture pixel on each device pixel (what overhangs the
// area is cut off evenly on both sides). The same layout gives the drawn rectangle and the
// normalised pointer positions, so what the user points at is what the remote reri sees.
//
// The scene graph is handed `shownImage`: the picture already in the renderer's byte order and
// at the size it is drawn in device pixels (session/picture.h), so that drawing it is a copy.
// The frame pump makes it off the UI thread from what pictureTarget() last published; when the
// area, the device pixel ratio or the view mode changed since, the item makes it again itself
// before the next frame is drawn, so no picture is ever drawn at a stale size.
//
// While enabled the item turns pointer, wheel and key events into its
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
#include <atomic>
#include <memory>
#include <optional>

#include "session/picture.h"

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
  Q_PROPERTY(QImage shownImage READ shownImage NOTIFY shownImageChanged)
  Q_PROPERTY(int viewMode READ viewMode WRITE setViewMode NOTIFY viewModeChanged)

 public:
  explicit RemoteScreen(QQuickItem* parent = nullptr);

  // The remote picture at its own size (over the decoded frame's buffer when it is RGBA; a
  // picture held as planes is converted into an image of its own: for tests, not for drawing).
  QImage image() const { return session::wrapDecodedFrame(source_); }
  // A picture that comes as an image (tests, previews): copied, then made for the window here.
  void setImage(const QImage& image);
  void resetImage() { setImage(QImage()); }
  // A picture from the frame pump; its image is shown as it is when it was made for what the
  // item shows now, else the item makes it again. A picture without a source clears the view.
  void setPicture(session::PreparedPicture picture);
  int imageWidth() const { return source_ ? int(source_->width) : 0; }
  int imageHeight() const { return source_ ? int(source_->height) : 0; }
  bool hasPicture() const { return imageWidth() > 0 && imageHeight() > 0; }
  QRectF pictureRect() const;
  // How many pictures have been set (for tests and the frame-rate check).
  int frameCount() const { return frameCount_; }
  // What the scene graph is handed (null while there is no picture).
  QImage shownImage() const { return shown_.image; }
  int viewMode() const { return int(mode_); }
  void setViewMode(int mode);

  // What pictures are made for now, and where the frame pump reads it from.
  session::PictureSpec spec() const;
  std::shared_ptr<session::PictureTarget> pictureTarget() const { return target_; }
  // Pictures this item made itself on the UI thread: for an image set directly, or when a
  // change of the area, the scale or the view mode overtook the frame pump (tests, benchmark).
  int madeHereCount() const { return madeHere_; }

  // The scale the picture is shown at inside an area of aw x ah (the fit, or 1 / device pixel
  // ratio at actual size).
  Q_INVOKABLE double fitScale(double aw, double ah) const;
  // A position in the item, normalised to the picture as shown (the values pointerMoved gives).
  Q_INVOKABLE QPoint mapPosition(double x, double y) const;

 Q_SIGNALS:
  void imageChanged();
  void shownImageChanged();
  void viewModeChanged();
  void pictureRectChanged();
  void pointerMoved(int x, int y);
  void pointerButton(int button, bool pressed);
  void wheelScrolled(int dx, int dy);
  void keyEvent(const QString& text, bool pressed, bool ctrl);
  void toggleFullscreen();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void updatePolish() override;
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
  // What pictures are made for changed (area, device pixel ratio, view mode, renderer):
  // publish it, and have the shown picture made again when it no longer fits.
  void respec();
  float shownScale() const;
  // Draws the window at the next turn of the event loop instead of after the platform's wait.
  void renderPromptly();

  qk_encode::DecodedFrameHandle source_;
  session::PreparedPicture shown_;
  session::ViewMode mode_ = session::ViewMode::ScaleToFit;
  std::shared_ptr<session::PictureTarget> target_ = std::make_shared<session::PictureTarget>();
  session::PicturePreparer preparer_;  // for the pictures made again here, on the UI thread
  bool textureDirty_ = true;
  int frameCount_ = 0;
  int madeHere_ = 0;
  std::atomic<bool> renderAsked_ = false;  // cleared where the scene graph takes the picture
  QMetaObject::Connection windowWatch_[2];
  std::optional<QPoint> lastReported_;  // the remote position reported last
  QList<int> heldButtons_;              // codes in press order
  QHash<quint64, QString> pressText_;   // key identity -> text sent with its press
};

// The outside of a rounded rectangle filled with the surrounding colour, and its outline:
// drawn over the picture it gives the stream frame round corners, which the software scene
// graph cannot clip. Only its rim is in the scene (four corners and four edges), so a new
// picture under it repaints no more than that.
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
