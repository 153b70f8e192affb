#pragma once

// The statistics as the application starts them: the repository over the core facade, the
// provider that follows the connection's running state, and the "show_all_sidebar_stats"
// preference, bound for the sidebar panels.

#include <QObject>

#include <functional>
#include <memory>

#include "app/core/preferences/preferences_store.h"
#include "app/features/stats/stats_notifier.h"
#include "app/features/stats/stats_panel_model.h"
#include "app/features/stats/stats_repository.h"

namespace app::features::stats {

class Statistics {
 public:
  // `running`: whether the connection is up now; its changes reach `provider()`.
  Statistics(quarnvpncore::QuarnVPNCoreService& service,
             std::shared_ptr<core::preferences::PreferencesStore> store,
             std::function<bool()> running, utils::Clock& clock = utils::Clock::System());
  ~Statistics();

  StatsProvider& provider() { return provider_; }

 private:
  StatsRepositoryImpl repository_;
  StatsProvider provider_;
  std::unique_ptr<ShowAllSidebarStats> show_all_;
};

}  // namespace app::features::stats
