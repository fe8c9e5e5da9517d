// UiWindow: what the shell needs of a top-level window, seen from the UI thread.
//
// Properties are addressed by their contract names in kebab-case ("in-session"); the QML
// implementation maps them to lowerCamelCase ("inSession"). Records are QVariantMaps and list
// models are QVariantLists of QVariantMaps, so QML sees plain values, never core types.
// The fake used by the tests keeps the properties in a map and records the window operations.
#pragma once

#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariant>
#include <memory>
#include <string>
#include <string_view>

namespace qk_ui::shell {

// "in-session" -> "inSession".
std::string kebab_to_camel(std::string_view kebab);

class UiWindow {
 public:
  virtual ~UiWindow() = default;

  virtual QVariant get(std::string_view name) const = 0;
  virtual void set(std::string_view name, const QVariant& value) = 0;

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

  QString text(std::string_view name) const { return get(name).toString(); }
  bool flag(std::string_view name) const { return get(name).toBool(); }
  int number(std::string_view name) const { return get(name).toInt(); }
};

// A handle that yields the window only while it exists (the windows are owned by main).
using WeakWindow = std::weak_ptr<UiWindow>;

}  // namespace qk_ui::shell
