/*
 * Lets cards read a script array and a list model through the same two calls, and resets the
 * connect animation before it starts. An object with a length property is treated as an array;
 * otherwise count and get are used.
 */
#include "dashboard_view_base.h"

#include <QJSValueList>

namespace qk::ui {

DashboardViewBase::DashboardViewBase(QQuickItem* parent) : QQuickItem(parent) {}

int DashboardViewBase::rows(const QJSValue& model) const {
  if (!model.toBool()) return 0;
  const QJSValue length = model.property(QStringLiteral("length"));
  if (!length.isUndefined()) return length.toInt();
  const QJSValue count = model.property(QStringLiteral("count"));
  return count.isUndefined() ? 0 : count.toInt();
}

QJSValue DashboardViewBase::row(const QJSValue& model, int i) const {
  if (!model.toBool() || i >= rows(model)) return QJSValue(QJSValue::UndefinedValue);
  if (!model.property(QStringLiteral("length")).isUndefined()) return model.property(QString::number(i));
  QJSValue get = model.property(QStringLiteral("get"));
  return get.callWithInstance(model, QJSValueList{QJSValue(i)});
}

// The counters and the fired flag are reset before connecting turns true, so handlers of
// connectingChanged see them at their starting values.
void DashboardViewBase::startConnect() {
  if (connecting_) return;
  if (enteredPin_.isEmpty()) return;
  set(connectFrame_, 0, &DashboardViewBase::connectFrameChanged);
  set(connectTicks_, 0, &DashboardViewBase::connectTicksChanged);
  set(connectFired_, false, &DashboardViewBase::connectFiredChanged);
  set(connecting_, true, &DashboardViewBase::connectingChanged);
}

}  // namespace qk::ui
