// UiWindow: what the shell needs of a top-level window, seen from the UI thread.
//
// Window operations are on UiWindow; properties are written and read through the declarations
// of window_contract.h, on the window of their contract (MainUi, SessionUi). Records are
// QVariantMaps and list models are QVariantLists of QVariantMaps, so QML sees plain values,
// never core types. The fake used by the tests keeps the properties in a map and records the
// window operations.
#pragma once

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariant>
#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "session/picture.h"
#include "shell/window_contract.h"

namespace qk_ui::shell {

class UiWindow {
 public:
  virtual ~UiWindow() = default;

  // Window operations. `show` and `hide` report whether the window system took them.
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual void set_minimized(bool minimized) = 0;
  // Above the other windows, with the keyboard focus.
  virtual void raise() = 0;
  virtual bool maximized() const = 0;
  virtual void set_maximized(bool maximized) = 0;
  virtual bool fullscreen() const = 0;
  virtual void set_fullscreen(bool fullscreen) = 0;
  virtual double scale_factor() const = 0;
  // Physical pixels.
  virtual QPoint position() const = 0;
  virtual void set_position(QPoint physical) = 0;
  virtual QSize size() const = 0;
  virtual void set_size(QSize physical) = 0;
  // Logical pixels.
  virtual void set_logical_position(QPoint logical) = 0;
  virtual void set_logical_size(QSize logical) = 0;

 protected:
  // By contract name; only the typed accessors below call these.
  virtual QVariant read(const char* name) const = 0;
  virtual void write(const char* name, QVariant value) = 0;
};

// A value `V` may be written to a property of type `T`: the same type; any string for a
// QString; any number but a bool for a double.
template <class V, class T>
concept ContractValue = std::same_as<std::remove_cvref_t<V>, T> ||
                        (std::same_as<T, QString>&& std::is_convertible_v<V, QString>) ||
                        (std::same_as<T, double> && std::is_arithmetic_v<std::remove_cvref_t<V>> &&
                         !std::same_as<std::remove_cvref_t<V>, bool>);

// A window of one contract: its declared properties, typed.
template <class Window>
class ContractWindow : public UiWindow {
 public:
  using contract = Window;

  template <class T, class V>
  requires ContractValue<V, T>
  void set(const Property<Window, T>& p, V&& value) { write(p.name, QVariant::fromValue(T(std::forward<V>(value)))); }

  template <class T>
  T get(const Property<Window, T>& p) const {
    return read(p.name).template value<T>();
  }
};

using MainUi = ContractWindow<MainWindowContract>;

// The session window also shows the remote reri's picture: the frame pump hands it straight to
// the window's remote-screen item, outside the property system. A null image brings the
// placeholder back.
class SessionUi : public ContractWindow<SessionWindowContract> {
 public:
  virtual void show_picture(QImage picture) = 0;
  // A decoded picture with the image the frame pump made of it for this window.
  virtual void show_frame(qk::ui::session::PreparedPicture picture) {
    show_picture(qk::ui::session::wrapDecodedFrame(std::move(picture.source)));
  }
  // "Fit remote screens": 0 scale to fit, 1 actual size.
  virtual void set_view_mode(int /*mode*/) {}
};

}  // namespace qk_ui::shell
