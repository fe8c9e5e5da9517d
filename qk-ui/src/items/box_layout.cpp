#include "qk_ui/box_layout.h"

#include <algorithm>
#include <cmath>

namespace qk::ui {
namespace {

double clampCell(const BoxCell& c, double v) { return std::max(c.min, std::min(v, c.max)); }

// Shares `amount` (positive: grow, negative: shrink) among the cells that can still move in
// that direction, by stretch factor, or equally when every such cell has stretch 0. Repeats
// while room is left and some cell can still move, so a cell that hits its limit passes the
// rest on to the others. With `stretchOnly`, cells of stretch 0 never take part.
double distribute(std::vector<double>& sizes, const std::vector<BoxCell>& cells, double amount,
                  bool stretchOnly = false) {
  constexpr double kEps = 1e-9;
  const bool grow = amount > 0;
  double left = std::abs(amount);
  for (std::size_t round = 0; round <= cells.size() && left > kEps; ++round) {
    std::vector<std::size_t> movable;
    double stretchSum = 0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const bool canMove = grow ? sizes[i] < cells[i].max - kEps : sizes[i] > cells[i].min + kEps;
      if (!canMove || (stretchOnly && !(cells[i].stretch > 0))) continue;
      movable.push_back(i);
      stretchSum += std::max(0.0, cells[i].stretch);
    }
    if (movable.empty()) break;
    if (stretchSum > 0) {
      // Only stretching cells take part while one of them can still move.
      std::erase_if(movable, [&](std::size_t i) { return !(cells[i].stretch > 0); });
    }
    double used = 0;
    for (std::size_t i : movable) {
      const double share = stretchSum > 0 ? left * cells[i].stretch / stretchSum : left / double(movable.size());
      const double room = grow ? cells[i].max - sizes[i] : sizes[i] - cells[i].min;
      const double step = std::min(share, room);
      sizes[i] += grow ? step : -step;
      used += step;
    }
    left -= used;
  }
  return grow ? left : -left;
}

}  // namespace

std::vector<BoxPlacement> solveBox(const BoxContainer& box, const std::vector<BoxCell>& in) {
  std::vector<BoxCell> cells = in;
  for (BoxCell& c : cells) {
    // A cell is never larger than the whole layout, and its limits are ordered.
    c.min = std::max(0.0, c.min);
    c.max = std::max(c.min, std::min(c.max, std::max(box.size, c.min)));
  }
  std::vector<double> sizes;
  sizes.reserve(cells.size());
  double startSum = 0;
  for (const BoxCell& c : cells) {
    sizes.push_back(clampCell(c, c.pref));
    startSum += sizes.back();
  }
  const double gaps = cells.empty() ? 0 : box.spacing * double(cells.size() - 1);
  const double available = box.size - box.padStart - box.padEnd - gaps;
  double offset = 0;
  if (box.align == BoxAlign::Stretch || available < startSum) {
    distribute(sizes, cells, available - startSum);
  } else {
    // Start and centre: stretching cells still take the spare room up to their maximum; what
    // is left stays at the end, or is split before and after the group.
    const double spare = distribute(sizes, cells, available - startSum, true);
    if (box.align == BoxAlign::Center) offset = spare / 2;
  }
  std::vector<BoxPlacement> out;
  out.reserve(cells.size());
  double pos = box.padStart + offset;
  for (double s : sizes) {
    out.push_back({pos, s});
    pos += s + box.spacing;
  }
  return out;
}

BoxCell reportAlong(const std::vector<BoxCell>& cells, double padStart, double padEnd, double spacing, BoxAlign align) {
  BoxCell r{0, 0, 0, 0};
  for (const BoxCell& c : cells) {
    r.min += c.min;
    r.pref += clampCell(c, c.pref);
    r.max += c.max;
    r.stretch += c.stretch;
  }
  const double extra = padStart + padEnd + (cells.empty() ? 0 : spacing * double(cells.size() - 1));
  r.min += extra;
  r.pref += extra;
  r.max = align == BoxAlign::Stretch ? std::max(r.max + extra, r.min) : kUnbounded;
  return r;
}

BoxCell reportAcross(const std::vector<BoxCell>& cells, double padStart, double padEnd) {
  if (cells.empty()) return BoxCell{padStart + padEnd, padStart + padEnd, kUnbounded, 1};
  BoxCell r{0, 0, kUnbounded, kUnbounded};
  for (const BoxCell& c : cells) {
    r.min = std::max(r.min, c.min);
    r.max = std::min(r.max, c.max);
    r.pref = std::max(r.pref, c.pref);
    r.stretch = std::min(r.stretch, c.stretch);
  }
  r.max = std::max(r.max, r.min);
  r.pref = clampCell(r, r.pref);
  r.min += padStart + padEnd;
  r.pref += padStart + padEnd;
  r.max += padStart + padEnd;
  return r;
}

}  // namespace qk::ui
