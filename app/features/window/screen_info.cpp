/*
 * Lists the screens by the area left free of task bars and docks, and tests whether a window
 * rectangle fits inside one of them. The test uses the list it is handed, so bounds can be checked
 * against displays other than the live ones.
 */
#include "app/features/window/screen_info.h"

#include <QGuiApplication>
#include <QScreen>

namespace app::features::window {

std::vector<Display> CurrentDisplays() {
  std::vector<Display> displays;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->availableGeometry();
    displays.push_back(Display{QPointF(area.topLeft()), QSizeF(area.size())});
  }
  return displays;
}

bool CheckWindowVisivility(const QPointF& position, const QSizeF& size,
                           const std::vector<Display>& displays) {
  const double left = position.x();
  const double top = position.y();
  const double right = left + size.width();
  const double bottom = top + size.height();
  for (const Display& display : displays) {
    if (!display.visible_position || !display.visible_size) continue;
    const QPointF origin = *display.visible_position;
    const QSizeF area = *display.visible_size;
    // On a display spanning 0 to 1920, an 868 wide window at x 1062 ends at 1930 and passes; at
    // 1063 it fails.
    if (left >= origin.x() - kVisibilityTolerance && top >= origin.y() - kVisibilityTolerance &&
        right <= origin.x() + area.width() + kVisibilityTolerance &&
        bottom <= origin.y() + area.height() + kVisibilityTolerance) {
      return true;
    }
  }
  return false;
}

}  // namespace app::features::window
