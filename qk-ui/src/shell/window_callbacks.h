// Binding a window's declared callbacks to C++ functions.
//
// `bind_callback(window, main_win::connect, context, fn)` finds the QML signal of the
// declaration (its name and parameter types must match; a mismatch is reported and nothing is
// bound) and calls `fn` with the signal's arguments, typed as declared, on every emission. The
// binding lives until `context` or the window is destroyed.
#pragma once

#include <QObject>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "shell/window_contract.h"

namespace qk_ui::shell {

// The signal index of `name` (a contract name) on `window` with exactly these parameter
// types; -1 when there is none.
int find_callback_signal(const QObject& window, const char* name, const std::vector<QMetaType>& parameters);

// Receives one signal and hands its raw arguments to a function. It has QObject's meta object
// and takes the emissions as the first method past QObject's own, as QSignalSpy does.
class CallbackRelay final : public QObject {
 public:
  CallbackRelay(QObject* context, std::function<void(void**)> call) : QObject(context), call_(std::move(call)) {}

  bool attach(QObject* window, int signal_index);
  int qt_metacall(QMetaObject::Call call, int id, void** args) override;

 private:
  std::function<void(void**)> call_;
};

template <class Window, class... Args, class Fn>
requires std::invocable<Fn&, const Args&...>
bool bind_callback(QObject* window, const Callback<Window, Args...>& cb, QObject* context, Fn fn) {
  if (!window) return false;
  int index = find_callback_signal(*window, cb.name, {QMetaType::fromType<Args>()...});
  if (index < 0) return false;
  auto call = [fn = std::move(fn)]<std::size_t... I>(void** args, std::index_sequence<I...>) mutable {
    // args[0] is the return value; the arguments follow, each of its declared type.
    fn(*static_cast<const std::remove_cvref_t<Args>*>(args[I + 1])...);
  };
  auto* relay = new CallbackRelay(
      context, [call = std::move(call)](void** args) mutable { call(args, std::index_sequence_for<Args...>{}); });
  return relay->attach(window, index);
}

}  // namespace qk_ui::shell
