/*
 * Holds the chosen order and applies it to a group's members. The notifier reads the stored name
 * once at construction; an update then stores the new value, takes it as the state and signals it,
 * upon which listeners sort afresh. Sorting first computes an order of positions and then moves
 * the rows, so that large rows are not swapped about during comparisons.
 */
#include "app/features/proxy/proxies_sort.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace app::features::proxy {

std::string_view SortName(ProxiesSort sort) {
  switch (sort) {
    case ProxiesSort::kUnsorted: return "unsorted";
    case ProxiesSort::kName: return "name";
    case ProxiesSort::kDelay: return "delay";
    case ProxiesSort::kUsage: return "usage";
  }
  // Reached only by a number outside the enum; it gets the name of the default order.
  return "delay";
}

std::optional<ProxiesSort> SortByName(std::string_view name) {
  for (ProxiesSort sort : kProxiesSorts) {
    if (SortName(sort) == name) return sort;
  }
  return std::nullopt;
}

std::string SortToString(ProxiesSort sort) {
  return "ProxiesSort." + std::string(SortName(sort));
}

QString PresentSort(ProxiesSort sort, const core::localization::Translations& t) {
  const auto& options = t.pages().proxies().sortOptions();
  switch (sort) {
    case ProxiesSort::kUnsorted: return options.unsorted();
    case ProxiesSort::kName: return options.name();
    case ProxiesSort::kDelay: return options.delay();
    case ProxiesSort::kUsage: break;
  }
  // The translations are not asked for this one, so its text is fixed here.
  return QStringLiteral("By usage");
}

void SortMembers(quarnvpncore::GroupRow& group, ProxiesSort sort) {
  if (sort != ProxiesSort::kName && sort != ProxiesSort::kDelay) return;
  std::vector<quarnvpncore::OutboundRow>& items = group.items;
  const uint32_t size = static_cast<uint32_t>(items.size());
  // The new order is worked out on the members' positions; the rows then move once each.
  std::vector<uint32_t> order(size);
  if (sort == ProxiesSort::kName) {
    for (uint32_t i = 0; i < size; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&items](uint32_t a, uint32_t b) {
      const auto& x = items[a];
      const auto& y = items[b];
      if (x.is_group != y.is_group) return x.is_group;
      // Two groups compare as equal, which leaves them in the core's order under the stable sort.
      if (x.is_group) return false;
      return x.tag < y.tag;
    });
  } else {
    // Groups first (rank 0), then measured delays ascending (rank 1), then unmeasured ones
    // (rank 2); the position breaks ties, which keeps equal members in the core's order.
    std::vector<uint64_t> keys(size);
    for (uint32_t i = 0; i < size; ++i) {
      const auto& item = items[i];
      // A delay of zero or less counts as unmeasured.
      const uint64_t rank = item.is_group ? 0 : item.url_test_delay > 0 ? 1 : 2;
      const uint64_t delay = rank == 1 ? static_cast<uint32_t>(item.url_test_delay) : 0;
      // One integer compares all three criteria: rank in bits 62 and 63, delay in bits 31 to 61,
      // position in the low 31 bits. A positive 32-bit delay fits its field, and positions must
      // stay below 2^31. With delays 300 and 0, a group, then 120, the ranks are 1, 2, 0, 1 and
      // the sorted positions 2, 3, 0, 1.
      keys[i] = (rank << 62) | (delay << 31) | i;
    }
    std::sort(keys.begin(), keys.end());
    for (uint32_t i = 0; i < size; ++i) order[i] = static_cast<uint32_t>(keys[i] & 0x7FFFFFFF);
  }
  // Each cycle of the permutation is followed once: row `order[i]` comes to place `i`.
  std::vector<char> placed(size, 0);
  for (uint32_t i = 0; i < size; ++i) {
    if (placed[i] || order[i] == i) continue;
    // Lifting out the first row frees a place for the next. For the order 2, 3, 0, 1, row 2 moves
    // to place 0 and the held row 0 to place 2; the second cycle swaps 1 and 3 likewise.
    quarnvpncore::OutboundRow held = std::move(items[i]);
    uint32_t to = i;
    for (;;) {
      placed[to] = 1;
      const uint32_t from = order[to];
      if (from == i) {
        items[to] = std::move(held);
        break;
      }
      items[to] = std::move(items[from]);
      to = from;
    }
  }
}

ProxiesSortNotifier::ProxiesSortNotifier(std::shared_ptr<core::preferences::PreferencesStore> store,
                                         QObject* parent)
    : QObject(parent), AppLogger("ProxiesSortNotifier") {
  using Provider = core::preferences::PreferencesProvider<ProxiesSort, QString>;
  Provider::Options options;
  options.mapping.map_from = [](const QString& name) -> tarvex::Result<ProxiesSort> {
    if (auto sort = SortByName(name.toStdString())) return *sort;
    // An unknown name becomes an error rather than a guessed value, leaving the choice of the
    // default to the preference provider.
    return tarvex::Error::New("unknown sort: " + name.toStdString());
  };
  options.mapping.map_to = [](const ProxiesSort& sort) -> std::optional<QString> {
    return QString::fromUtf8(SortName(sort).data(), SortName(sort).size());
  };
  options.possible_values.assign(std::begin(kProxiesSorts), std::end(kProxiesSorts));
  provider_ = Provider::Create(std::move(store), kKey, ProxiesSort::kDelay, std::move(options));
  state_ = provider_->Read();
  logger().Info("sort proxies by: [" + SortToString(state_) + "]");
}

void ProxiesSortNotifier::Update(ProxiesSort sort) {
  provider_->Notifier().Update(sort);
  // The state is set before the signal because listeners read `state()` while they rebuild.
  // Updating to the same value signals as well.
  state_ = sort;
  emit changed(sort);
}

}  // namespace app::features::proxy
