#include "app/core/router/adaptive_layout/adaptive_menu_item.h"

#include <gtest/gtest.h>

namespace app::core::router::adaptive_layout {
namespace {

TEST(AdaptiveMenuItem, EqualityAndHashOverAllFourValues) {
  auto share = std::make_shared<const std::function<void()>>([] {});
  auto other = std::make_shared<const std::function<void()>>([] {});
  const AdaptiveMenuItem base{"Share", QString("share"), share,
                              std::vector<AdaptiveMenuItem>{{"As link", std::nullopt, share, {}}}};
  AdaptiveMenuItem same = base;
  EXPECT_EQ(base, same);
  EXPECT_EQ(qHash(base), qHash(same));

  AdaptiveMenuItem retitled = base;
  retitled.title = "Export";
  AdaptiveMenuItem no_icon = base;
  no_icon.icon.reset();
  AdaptiveMenuItem other_action = base;
  other_action.action = other;
  AdaptiveMenuItem other_sub = base;
  (*other_sub.sub_items)[0].title = "As QR code";
  AdaptiveMenuItem no_sub = base;
  no_sub.sub_items.reset();
  for (const AdaptiveMenuItem& changed : {retitled, no_icon, other_action, other_sub, no_sub}) {
    EXPECT_FALSE(changed == base) << changed.title.toStdString();
    EXPECT_NE(qHash(changed), qHash(base)) << changed.title.toStdString();
  }
}

}  // namespace
}  // namespace app::core::router::adaptive_layout
