// A window for the shell's table tests: properties in a map, operations recorded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "shell/ui_window.h"

namespace qk_ui::shell::testing {

class FakeWindow : public UiWindow {
 public:
  std::map<std::string, QVariant, std::less<>> props;
  std::vector<std::string> ops;
  bool show_ok = true;
  bool hide_ok = true;
  bool max = false;
  bool full = false;
  double scale = 1.0;
  QPoint pos{0, 0};
  QSize sz{900, 600};

  QVariant get(std::string_view name) const override {
    auto it = props.find(name);
    return it == props.end() ? QVariant() : it->second;
  }
  void set(std::string_view name, const QVariant& v) override { props[std::string(name)] = v; }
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
  void set_logical_position(QPoint p) override { pos = p; }
  void set_logical_size(QSize z) override { sz = z; }

  std::string str(const char* name) const { return text(name).toStdString(); }
};

}  // namespace qk_ui::shell::testing
