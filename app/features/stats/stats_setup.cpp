/*
 * Builds the statistics objects and publishes them to the panels for as long as it lives.
 */
#include "app/features/stats/stats_setup.h"

#include <utility>

namespace app::features::stats {

Statistics::Statistics(quarnvpncore::QuarnVPNCoreService& service,
                       std::shared_ptr<core::preferences::PreferencesStore> store,
                       std::function<bool()> running, utils::Clock& clock)
    : repository_(service),
      provider_(repository_, std::move(running), clock),
      show_all_(ShowAllSidebarStats::Create(std::move(store), kShowAllSidebarStatsKey, false)) {
  StatsPanelModel::Bind(&provider_, show_all_.get());
}

// Runs before the members are destroyed, so a panel made later finds null instead of a dangling
// pointer.
Statistics::~Statistics() { StatsPanelModel::Bind(nullptr, nullptr); }

}  // namespace app::features::stats
