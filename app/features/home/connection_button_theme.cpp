/*
 * Blends two colour pairs channel by channel, alpha included, and hands out one shared, immutable
 * default pair.
 */
#include "app/features/home/connection_button_theme.h"

#include <algorithm>
#include <cmath>

namespace app::features::home {
namespace {

// Rounds to the nearest integer and clamps, so a t outside 0 to 1 still gives a valid channel: 77
// to 163 gives 120 at 0.5, while at 3 the 335 becomes 255.
int Channel(int from, int to, double t) {
  return std::clamp(static_cast<int>(std::lround(from + (to - from) * t)), 0, 255);
}

QColor LerpColor(const QColor& from, const QColor& to, double t) {
  return QColor(Channel(from.red(), to.red(), t), Channel(from.green(), to.green(), t),
                Channel(from.blue(), to.blue(), t), Channel(from.alpha(), to.alpha(), t));
}

}  // namespace

const ConnectionButtonTheme& ConnectionButtonTheme::Default() {
  static const ConnectionButtonTheme theme;
  return theme;
}

ConnectionButtonTheme ConnectionButtonTheme::Lerp(const ConnectionButtonTheme* other,
                                                  double t) const {
  if (other == nullptr) return *this;
  return {LerpColor(idle_color, other->idle_color, t),
          LerpColor(connected_color, other->connected_color, t)};
}

}  // namespace app::features::home
