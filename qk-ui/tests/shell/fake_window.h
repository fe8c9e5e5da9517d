// A window for the shell's table tests: the declared properties in a map, operations recorded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "shell/ui_window.h"

namespace qk_ui::shell::testing {

// `Interface` is MainUi or SessionUi.
template <class Interface>
class FakeWindow : public Interface {
 public:
  using Window = typename Interface::contract;

  // The transparent std::less<> lets read() look a name up by string_view without building a
  // std::string.
  std::map<std::string, QVariant, std::less<>> props;
  // Only show, hide, minimize and raise calls land here, in call order; size, position, maximized
  // and fullscreen setters just change their fields.
  std::vector<std::string> ops;
  // Result show() reports; the call is recorded in ops even when this is false.
  bool show_ok = true;
  bool hide_ok = true;
  bool max = false;
  bool full = false;
  double scale = 1.0;
  QPoint pos{0, 0};
  QSize sz{900, 600};

  bool show() override {
    ops.push_back("show");
    return show_ok;
  }
  bool hide() override {
    ops.push_back("hide");
    return hide_ok;
  }
  void set_minimized(bool m) override { ops.push_back(m ? "minimize" : "unminimize"); }
  void raise() override { ops.push_back("raise"); }
  bool maximized() const override { return max; }
  void set_maximized(bool m) override { max = m; }
  bool fullscreen() const override { return full; }
  void set_fullscreen(bool f) override { full = f; }
  double scale_factor() const override { return scale; }
  QPoint position() const override { return pos; }
  void set_position(QPoint p) override { pos = p; }
  QSize size() const override { return sz; }
  void set_size(QSize z) override { sz = z; }
  // Stored unscaled in the same field as set_position(): at scale 1.5, a logical (100, 50) still
  // reads back as (100, 50).
  void set_logical_position(QPoint p) override { pos = p; }
  void set_logical_size(QSize z) override { sz = z; }

  // Whether the shell has written the property at all.
  template <class T>
  bool has(const Property<Window, T>& p) const {
    // Asks the map itself, because read() returns an invalid QVariant for a missing name and for a
    // stored invalid one alike.
    return props.count(p.name) != 0;
  }
  // The base class depends on the template parameter, so get() is found only through this->.
  std::string str(const Property<Window, QString>& p) const { return this->get(p).toStdString(); }

 private:
  QVariant read(const char* name) const override {
    auto it = props.find(std::string_view(name));
    return it == props.end() ? QVariant() : it->second;
  }
  // A repeated write replaces the earlier value, so props keeps no history.
  void write(const char* name, QVariant v) override { props[std::string(name)] = std::move(v); }
};

using FakeMainWindow = FakeWindow<MainUi>;

class FakeSessionWindow : public FakeWindow<SessionUi> {
 public:
  // Kept apart from ops, so the order between a picture and a show or hide is not recorded.
  std::vector<QImage> pictures;  // as shown, in order
  void show_picture(QImage picture) override { pictures.push_back(std::move(picture)); }
};

}  // namespace qk_ui::shell::testing
