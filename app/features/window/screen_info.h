#pragma once

// The screen-information facility: the displays with their visible (available) areas, and the
// visibility rule of stored window bounds.

#include <QPointF>
#include <QSizeF>

#include <optional>
#include <vector>

namespace app::features::window {

struct Display {
  std::optional<QPointF> visible_position;
  std::optional<QSizeF> visible_size;
};

// The screens of the running application, by their available geometry.
std::vector<Display> CurrentDisplays();

// Tolerance on every side, in logical pixels.
inline constexpr double kVisibilityTolerance = 10;

// `checkWindowVisivility`: whether the rectangle at `position` with `size` lies inside one of the
// displays that report both a visible position and size, with the tolerance on every side.
bool CheckWindowVisivility(const QPointF& position, const QSizeF& size,
                           const std::vector<Display>& displays);

}  // namespace app::features::window
