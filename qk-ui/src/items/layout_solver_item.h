#pragma once
// The box-layout solver as a QML singleton, so bindings can place cells with the same rules
// the C++ layouts use: `BoxLayout.solve(size, padStart, padEnd, spacing, align, cells)`.
// A cell is a JS object {min, pref, max, stretch}; missing keys take 0, 0, unbounded and 0.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>

namespace qk::ui {

class LayoutSolverItem : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(BoxLayout)
  QML_SINGLETON

 public:
  enum Align { Stretch = 0, Start = 1, Center = 2 };
  Q_ENUM(Align)

  using QObject::QObject;

  // [{pos, size}, ...] in cell order.
  Q_INVOKABLE QVariantList solve(double size, double padStart, double padEnd, double spacing, int align,
                                 const QVariantList& cells) const;
  // {min, pref, max, stretch} that the layout reports along its direction.
  Q_INVOKABLE QVariantMap along(const QVariantList& cells, double padStart, double padEnd, double spacing,
                                int align = Stretch) const;
  // {min, pref, max, stretch} that the layout reports across its direction.
  Q_INVOKABLE QVariantMap across(const QVariantList& cells, double padStart = 0, double padEnd = 0) const;
};

}  // namespace qk::ui
