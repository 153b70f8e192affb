#include "app/features/proxy/proxies_sort.h"

#include <algorithm>
#include <string>

namespace app::features::proxy {

std::string_view SortName(ProxiesSort sort) {
  switch (sort) {
    case ProxiesSort::kUnsorted: return "unsorted";
    case ProxiesSort::kName: return "name";
    case ProxiesSort::kDelay: return "delay";
    case ProxiesSort::kUsage: return "usage";
  }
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
  return QStringLiteral("By usage");
}

void SortMembers(qcore::OutboundGroup& group, ProxiesSort sort) {
  if (sort != ProxiesSort::kName && sort != ProxiesSort::kDelay) return;
  // The members' pointers are reordered; the messages stay where they are.
  auto* items = group.mutable_items();
  using Info = const qcore::OutboundInfo*;
  if (sort == ProxiesSort::kName) {
    std::stable_sort(items->pointer_begin(), items->pointer_end(), [](Info a, Info b) {
      if (a->is_group() != b->is_group()) return a->is_group();
      if (a->is_group()) return false;
      return a->tag() < b->tag();
    });
    return;
  }
  // Groups first (rank 0), then measured delays (rank 1), then unmeasured ones (rank 2).
  auto rank = [](Info info) { return info->is_group() ? 0 : info->url_test_delay() > 0 ? 1 : 2; };
  std::stable_sort(items->pointer_begin(), items->pointer_end(), [&](Info a, Info b) {
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb;
    return ra == 1 && a->url_test_delay() < b->url_test_delay();
  });
}

ProxiesSortNotifier::ProxiesSortNotifier(std::shared_ptr<core::preferences::PreferencesStore> store,
                                         QObject* parent)
    : QObject(parent), AppLogger("ProxiesSortNotifier") {
  using Provider = core::preferences::PreferencesProvider<ProxiesSort, QString>;
  Provider::Options options;
  options.mapping.map_from = [](const QString& name) -> tarvex::Result<ProxiesSort> {
    if (auto sort = SortByName(name.toStdString())) return *sort;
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
  state_ = sort;
  emit changed(sort);
}

}  // namespace app::features::proxy
