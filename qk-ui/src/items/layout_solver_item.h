#pragma once
// The box-layout solver as a QML singleton, so bindings can place cells with the same rules
// the C++ layouts use: `BoxLayout.solve(size, padStart, padEnd, spacing, align, cells)`.
// A cell is a JS object {min, pref, max, stretch}; missing keys take 0, 0, unbounded and 0.
// The cell kinds every layout uses come from here too (`BoxLayout.fixed(34)`), so a page
// states what a cell is instead of spelling its numbers out.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>

namespace qk::ui {

class LayoutSolverItem : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(BoxLayout)
  QML_SINGLETON
  // Takes what is left: {min 0, pref 0, stretch 1}.
  Q_PROPERTY(QVariantMap filler READ filler CONSTANT)

 public:
  enum Align { Stretch = 0, Start = 1, Center = 2 };
  Q_ENUM(Align)

  using QObject::QObject;

  // [{pos, size}, ...] in cell order.
  Q_INVOKABLE QVariantList solve(double size, double padStart, double padEnd, double spacing, int align,
                                 const QVariantList& cells) const;
  // {min, pref, max, stretch} that the layout reports along its direction. The two reports are
  // handed to QML as plain JavaScript objects (a QVariant holding the map), whose members the
  // pages read by name.
  Q_INVOKABLE QVariant along(const QVariantList& cells, double padStart, double padEnd, double spacing,
                             int align = Stretch) const;
  // {min, pref, max, stretch} that the layout reports across its direction.
  Q_INVOKABLE QVariant across(const QVariantList& cells, double padStart = 0, double padEnd = 0) const;

  // Exactly `size`: {min, pref, max = size}.
  Q_INVOKABLE QVariantMap fixed(double size) const;
  // At least and preferably `size` (a text or a control at its natural size), growing no more.
  Q_INVOKABLE QVariantMap natural(double size) const;
  // Preferably `size`, shrinking to nothing (a text that elides).
  Q_INVOKABLE QVariantMap elided(double size) const;
  // A rule or gap: up to `size`, taking a share of what is left, asking for nothing.
  Q_INVOKABLE QVariantMap line(double size) const;
  // A nested layout's report as a cell: limits kept sane, the given stretch.
  Q_INVOKABLE QVariantMap boxed(const QVariantMap& report, double stretch) const;
  QVariantMap filler() const;
};

}  // namespace qk::ui
