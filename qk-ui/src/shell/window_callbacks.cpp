/*
 * Ties a QML signal to a C++ function through Qt's meta object system, without a moc-made slot.
 * The lookup yields a signal index, attach connects that index to a method number just past
 * QObject's own, and an emission then arrives in qt_metacall, which runs the stored function.
 */
#include "shell/window_callbacks.h"

#include <QMetaMethod>

#include <qk_runtime/log.h>

namespace qk_ui::shell {

int find_callback_signal(const QObject& window, const char* name, const std::vector<QMetaType>& parameters) {
  const QMetaObject* mo = window.metaObject();
  const std::string camel = kebab_to_camel(name);
  for (int i = 0; i < mo->methodCount(); ++i) {
    QMetaMethod m = mo->method(i);
    if (m.methodType() != QMetaMethod::Signal || m.name() != QByteArrayView(camel)) continue;
    if (m.parameterCount() != static_cast<int>(parameters.size())) continue;
    bool same = true;
    for (int k = 0; k < m.parameterCount(); ++k) same = same && m.parameterMetaType(k) == parameters[k];
    if (same) return i;
  }
  QK_LOG_ERROR("quelmark", "window callback missing or of another type", {{"callback", std::string(name)}});
  return -1;
}

bool CallbackRelay::attach(QObject* window, int signal_index) {
  const int slot = QObject::staticMetaObject.methodCount();
  if (QMetaObject::connect(window, signal_index, this, slot, Qt::DirectConnection, nullptr)) return true;
  QK_LOG_ERROR("quelmark", "could not bind a window callback", {{"signal", signal_index}});
  deleteLater();
  return false;
}

int CallbackRelay::qt_metacall(QMetaObject::Call call, int id, void** args) {
  // QObject takes its own method numbers and subtracts their count, so the number used in attach
  // arrives here as 0.
  id = QObject::qt_metacall(call, id, args);
  if (id < 0) return id;
  if (call == QMetaObject::InvokeMetaMethod) {
    if (id == 0) call_(args);
    --id;
  }
  return id;
}

}  // namespace qk_ui::shell
