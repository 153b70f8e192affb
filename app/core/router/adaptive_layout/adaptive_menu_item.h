#pragma once

// One entry of an adaptive menu: a title, an optional icon, an optional action and optional
// sub-items (a submenu). Two items are equal when title, icon, action (the same action object)
// and sub-items are; the hash is taken over the same four.

#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace app::core::router::adaptive_layout {

struct AdaptiveMenuItem {
  using Action = std::shared_ptr<const std::function<void()>>;

  QString title;
  std::optional<QString> icon;
  Action action;
  std::optional<std::vector<AdaptiveMenuItem>> sub_items;

  friend bool operator==(const AdaptiveMenuItem& a, const AdaptiveMenuItem& b) {
    return a.title == b.title && a.icon == b.icon && a.action == b.action &&
           a.sub_items == b.sub_items;
  }
};

size_t qHash(const AdaptiveMenuItem& item, size_t seed = 0);

}  // namespace app::core::router::adaptive_layout
