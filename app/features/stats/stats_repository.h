#pragma once

// The statistics' source: the core's traffic samples through the core facade. A stream error
// becomes a failure value and the stream goes on.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/quarnvpncore/core_service.h"

namespace app::features::stats {

// `StatsFailure`: its one kind, an unexpected error.
struct StatsUnexpectedFailure {
  std::string error;
  std::optional<std::string> stack_trace;

  // "StatsFailure.unexpected(error: <error>, stackTrace: <trace>)".
  std::string ToString() const;
  friend bool operator==(const StatsUnexpectedFailure&, const StatsUnexpectedFailure&) = default;
};
using StatsFailure = StatsUnexpectedFailure;

using StatsItem = std::variant<StatsFailure, qcore::SystemInfo>;
using StatsSubscription = quarnvpncore::Subscription;

class StatsRepository {
 public:
  virtual ~StatsRepository() = default;
  // Each sample and each failure of the source as an item; `on_end` when the source ends.
  virtual std::unique_ptr<StatsSubscription> WatchStats(std::function<void(StatsItem)> on_item,
                                                        std::function<void()> on_end) = 0;
};

class StatsRepositoryImpl : public StatsRepository {
 public:
  explicit StatsRepositoryImpl(quarnvpncore::QuarnVPNCoreService& service) : service_(service) {}

  std::unique_ptr<StatsSubscription> WatchStats(std::function<void(StatsItem)> on_item,
                                                std::function<void()> on_end) override;

 private:
  quarnvpncore::QuarnVPNCoreService& service_;
};

}  // namespace app::features::stats
