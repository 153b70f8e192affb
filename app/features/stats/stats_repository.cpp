/*
 * Merges the core's sample and error callbacks into one stream of items, giving failures no stack
 * trace.
 */
#include "app/features/stats/stats_repository.h"

#include <utility>

namespace app::features::stats {

std::string StatsUnexpectedFailure::ToString() const {
  return "StatsFailure.unexpected(error: " + error +
         ", stackTrace: " + stack_trace.value_or("null") + ")";
}

std::unique_ptr<StatsSubscription> StatsRepositoryImpl::WatchStats(
    std::function<void(StatsItem)> on_item, std::function<void()> on_end) {
  // Both callbacks deliver to the same on_item, which can be moved only once, so they share
  // ownership of it.
  auto shared = std::make_shared<std::function<void(StatsItem)>>(std::move(on_item));
  return service_.WatchStats(
      [shared](const qcore::SystemInfo& info) { (*shared)(StatsItem(info)); },
      [shared](const grpc::Status& status) {
        (*shared)(StatsItem(StatsFailure{quarnvpncore::GrpcErrorText(status), std::nullopt}));
      },
      std::move(on_end));
}

}  // namespace app::features::stats
