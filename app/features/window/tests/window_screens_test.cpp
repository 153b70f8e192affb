// Window bounds on two configured displays: LEFT (0,0 1280x800) and RIGHT (1280,0 1024x768).

#include <QGuiApplication>
#include <QScreen>

#include "app/features/window/window_test_support.h"

namespace app::features::window {
namespace {

using testing::WindowFixture;

TEST(ScreensTest, TheConfiguredDisplaysAreTheOnesSeen) {
  // The order of the list matters here: index 0 is LEFT and index 1 is RIGHT.
  const auto displays = CurrentDisplays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(*displays[0].visible_position, QPointF(0, 0));
  EXPECT_EQ(*displays[0].visible_size, QSizeF(1280, 800));
  EXPECT_EQ(*displays[1].visible_position, QPointF(1280, 0));
  EXPECT_EQ(*displays[1].visible_size, QSizeF(1024, 768));
}

TEST_F(WindowFixture, StoredPositionsByTheirDistanceFromTheDisplays) {
  struct Case {
    QPointF stored;
    bool restored;
  };
  // The window is 868 wide. At x 1446 it ends at 2314, exactly 10 past RIGHT's edge of 2304, and
  // at 1447 it ends at 2315. At x 600 it ends at 1468, too far right for LEFT, and starts too far
  // left for RIGHT.
  const Case cases[] = {
      {{-5, 100}, true},       // 5 px left of LEFT: within the tolerance
      {{-11, 100}, false},     // 11 px: centred
      {{1300, 50}, true},      // on RIGHT
      {{1280 + 1024 - 858, 50}, true},
      {{1280 + 1024 - 857, 50}, false},  // 11 px past RIGHT's right edge
      {{600, 200}, false},     // across both displays: inside neither
  };
  for (const Case& c : cases) {
    prefs_->windowPosition().Notifier().Update(c.stored);
    Reload();
    // Cleared so that the log checks below see this case's lines and not those of the case before.
    log_.Clear();
    notifier_->initWindowState();
    Spin();
    if (c.restored) {
      EXPECT_EQ(QPointF(window_->framePosition()), c.stored) << c.stored.x();
      EXPECT_TRUE(log_.Has("WindowNotifier DEBUG restoring window to position: Offset(" +
                           QString::number(c.stored.x(), 'f', 1).toStdString() + ", " +
                           QString::number(c.stored.y(), 'f', 1).toStdString() + ")"));
    } else {
      EXPECT_TRUE(log_.Has("WindowNotifier DEBUG window state. position: centered"))
          << c.stored.x();
      // The expected centre adds no frame margins, so it holds where the platform reports none.
      const QRect area = window_->screen()->availableGeometry();
      EXPECT_EQ(window_->framePosition(), QPoint(area.x() + (area.width() - 868) / 2,
                                                 area.y() + (area.height() - 668) / 2))
          << c.stored.x();
    }
    // A rejected position does not cost the size: it is applied in both outcomes.
    EXPECT_EQ(window_->size(), QSize(868, 668));
  }
}

}  // namespace
}  // namespace app::features::window
