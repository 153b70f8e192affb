#include "app/core/router/adaptive_layout/adaptive_menu_item.h"

#include <QHashFunctions>

namespace app::core::router::adaptive_layout {

size_t qHash(const AdaptiveMenuItem& item, size_t seed) {
  QtPrivate::QHashCombine combine;
  seed = combine(seed, item.title);
  seed = combine(seed, item.icon.value_or(QString()));
  seed = combine(seed, item.icon.has_value());
  seed = combine(seed, reinterpret_cast<quintptr>(item.action.get()));
  seed = combine(seed, item.sub_items.has_value());
  if (item.sub_items) {
    for (const AdaptiveMenuItem& sub : *item.sub_items) seed = combine(seed, qHash(sub, 0));
  }
  return seed;
}

}  // namespace app::core::router::adaptive_layout
