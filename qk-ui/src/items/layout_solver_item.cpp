/*
 * Carries layout requests from QML to the C++ box solver: variant maps become BoxCell values, the
 * solver or a report function runs, and the result goes back as maps. Nothing is kept between
 * calls, so a result depends only on its arguments. The cell builders leave out keys and count on
 * the defaults filled in when cells are read, so the two have to change together.
 */
#include "items/layout_solver_item.h"

#include <QVariantMap>
#include <algorithm>

#include "qk_ui/box_layout.h"

namespace qk::ui {
namespace {

// An undefined, null or unconvertible entry counts as missing: "12" reads as 12, "abc" as the
// fallback.
double number(const QVariantMap& m, const char* key, double fallback) {
  const auto it = m.constFind(QLatin1String(key));
  if (it == m.cend() || !it->isValid() || it->isNull()) return fallback;
  bool ok = false;
  const double v = it->toDouble(&ok);
  return ok ? v : fallback;
}

// An entry that is not a map still yields a cell with the defaults, so results keep the same
// indices as the input list.
std::vector<BoxCell> toCells(const QVariantList& list) {
  std::vector<BoxCell> cells;
  cells.reserve(std::size_t(list.size()));
  for (const QVariant& v : list) {
    const QVariantMap m = v.toMap();
    cells.push_back({number(m, "min", 0), number(m, "pref", 0), number(m, "max", kUnbounded), number(m, "stretch", 0)});
  }
  return cells;
}

BoxAlign toAlign(int a) {
  switch (a) {
    case LayoutSolverItem::Start:
      return BoxAlign::Start;
    case LayoutSolverItem::Center:
      return BoxAlign::Center;
    default:
      return BoxAlign::Stretch;
  }
}

QVariantMap toMap(const BoxCell& c) {
  return {{"min", c.min}, {"pref", c.pref}, {"max", c.max}, {"stretch", c.stretch}};
}

}  // namespace

// For size 100, padding 10 and 10, spacing 5, Stretch, and the cells fixed(20) and filler, 75 is
// available and the filler takes the remaining 55. The result is {10, 20} and {35, 55}.
QVariantList LayoutSolverItem::solve(double size, double padStart, double padEnd, double spacing, int align,
                                     const QVariantList& cells) const {
  QVariantList out;
  for (const BoxPlacement& p : solveBox({size, padStart, padEnd, spacing, toAlign(align)}, toCells(cells))) {
    out.push_back(QVariantMap{{"pos", p.pos}, {"size", p.size}});
  }
  return out;
}

QVariant LayoutSolverItem::along(const QVariantList& cells, double padStart, double padEnd, double spacing,
                                 int align) const {
  return toMap(reportAlong(toCells(cells), padStart, padEnd, spacing, toAlign(align)));
}

QVariant LayoutSolverItem::across(const QVariantList& cells, double padStart, double padEnd) const {
  return toMap(reportAcross(toCells(cells), padStart, padEnd));
}

QVariantMap LayoutSolverItem::fixed(double size) const { return {{"min", size}, {"pref", size}, {"max", size}}; }

// With no max and no stretch key, the cell is unbounded with stretch 0. Under Stretch alignment it
// therefore grows only once no stretching cell can still move.
QVariantMap LayoutSolverItem::natural(double size) const { return {{"min", size}, {"pref", size}}; }

QVariantMap LayoutSolverItem::elided(double size) const { return {{"min", 0.0}, {"pref", size}}; }

QVariantMap LayoutSolverItem::line(double size) const {
  return {{"min", size}, {"pref", 0.0}, {"max", size}, {"stretch", 1.0}};
}

// The report's own stretch is ignored in favour of the argument. The cap turns an unbounded max,
// as along gives for Start or Center, into a finite number.
QVariantMap LayoutSolverItem::boxed(const QVariantMap& report, double stretch) const {
  return {{"min", std::max(0.0, number(report, "min", 0))},
          {"pref", std::max(0.0, number(report, "pref", 0))},
          {"max", std::min(number(report, "max", kUnbounded), 3.4028234663852886e38)},
          {"stretch", stretch}};
}

// Two fillers with 60 to spare get 30 each, since their stretch factors are equal.
QVariantMap LayoutSolverItem::filler() const { return {{"min", 0.0}, {"pref", 0.0}, {"stretch", 1.0}}; }

}  // namespace qk::ui
