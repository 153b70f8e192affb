#pragma once

// The order of the proxies list, its stored preference "proxies_sort_mode" (the value's name;
// a missing or unknown name reads as `kDelay`) and the sorting of a group's members. UI thread
// only.

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <string_view>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/core/preferences/preferences_notifier.h"
#include "app/core/preferences/preferences_store.h"
#include "app/quarnvpncore/group_list.h"

namespace app::features::proxy {

enum class ProxiesSort { kUnsorted, kName, kDelay, kUsage };

inline constexpr ProxiesSort kProxiesSorts[] = {ProxiesSort::kUnsorted, ProxiesSort::kName,
                                                ProxiesSort::kDelay, ProxiesSort::kUsage};

// "unsorted", "name", "delay", "usage".
std::string_view SortName(ProxiesSort sort);
std::optional<ProxiesSort> SortByName(std::string_view name);
// "ProxiesSort.delay".
std::string SortToString(ProxiesSort sort);
// The menu's text: "Default", "Alphabetically", "By delay", and "By usage" in every language.
QString PresentSort(ProxiesSort sort, const core::localization::Translations& t);

// Reorders the group's members in place. `kName`: groups first, then by tag in character-code
// order; `kDelay`: groups first, then measured delays ascending, then the unmeasured ones.
// Equal members keep the core's order; `kUnsorted` and `kUsage` keep it all.
void SortMembers(quarnvpncore::GroupRow& group, ProxiesSort sort);

}  // namespace app::features::proxy

// The stored type name of the sort, for the preference's log lines.
template <>
struct app::core::preferences::PreferenceTypeName<app::features::proxy::ProxiesSort> {
  static constexpr const char* kName = "ProxiesSort";
};

namespace app::features::proxy {

class ProxiesSortNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT

 public:
  static constexpr char kKey[] = "proxies_sort_mode";

  explicit ProxiesSortNotifier(std::shared_ptr<core::preferences::PreferencesStore> store,
                               QObject* parent = nullptr);

  ProxiesSort state() const { return state_; }
  // Sets the state and stores it.
  void Update(ProxiesSort sort);

 signals:
  void changed(ProxiesSort sort);

 private:
  std::unique_ptr<core::preferences::PreferencesProvider<ProxiesSort, QString>> provider_;
  ProxiesSort state_;
};

}  // namespace app::features::proxy
