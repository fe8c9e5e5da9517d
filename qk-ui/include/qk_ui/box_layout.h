#pragma once
// Box-layout solver: a row or column of cells, each with a minimum, preferred and maximum
// extent and a stretch factor, placed inside a container with padding, spacing and an
// alignment. Spare room is shared by stretch factor; missing room is taken back from the cells
// above their minimum; when even the minimums do not fit, the last cells run past the end.
#include <limits>
#include <vector>

namespace qk::ui {

inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();

enum class BoxAlign { Stretch, Start, Center };

struct BoxCell {
  double min = 0;
  double pref = 0;
  double max = kUnbounded;
  double stretch = 0;
};

struct BoxPlacement {
  double pos = 0;
  double size = 0;
};

struct BoxContainer {
  double size = 0;  // length along the layout's direction
  double padStart = 0;
  double padEnd = 0;
  double spacing = 0;
  BoxAlign align = BoxAlign::Stretch;
};

// Positions and sizes of `cells` along the container's direction, in cell order.
std::vector<BoxPlacement> solveBox(const BoxContainer& box, const std::vector<BoxCell>& cells);

// What a layout reports to its parent along its own direction (sums of its cells plus
// padding and spacing).
BoxCell reportAlong(const std::vector<BoxCell>& cells, double padStart, double padEnd, double spacing,
                    BoxAlign align = BoxAlign::Stretch);

// What a layout reports across its direction (the merge of its cells, plus cross padding).
BoxCell reportAcross(const std::vector<BoxCell>& cells, double padStart = 0, double padEnd = 0);

}  // namespace qk::ui
