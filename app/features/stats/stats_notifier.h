#pragma once

// The statistics' state holder: the latest traffic sample while the connection is up, an empty
// sample otherwise. Every change between connected and not connected rebuilds it: connected, it
// follows the repository's stream (a failure becomes an empty sample and is never shown); not
// connected, it holds one empty sample.
//
// `StatsProvider` makes the notifier for its first listener and keeps it 10 s after the last one
// has gone. UI thread only.

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

#include "app/features/stats/stats_repository.h"
#include "app/utils/clock.h"
#include "app/utils/dispose_delay.h"

namespace app::features::stats {

class StatsNotifier : public QObject {
  Q_OBJECT

 public:
  StatsNotifier(StatsRepository& repository, bool service_running);
  ~StatsNotifier() override;

  // False until the first value after a rebuild.
  bool has_value() const { return has_value_; }
  const qcore::SystemInfo& state() const { return state_; }

  void SetServiceRunning(bool running);

 signals:
  void stateChanged();

 private:
  void Build();
  void SetState(const qcore::SystemInfo& info);

  StatsRepository& repository_;
  bool service_running_;
  bool has_value_ = false;
  qcore::SystemInfo state_;
  std::unique_ptr<StatsSubscription> subscription_;
};

class StatsProvider {
 public:
  static constexpr std::chrono::seconds kKeepAlive{10};

  // A listener's hold on the notifier; dropping it removes the listener.
  class Listener {
   public:
    explicit Listener(StatsProvider& provider) : provider_(provider) {}
    ~Listener() { provider_.Remove(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    StatsNotifier& notifier() const { return *provider_.notifier_; }

   private:
    StatsProvider& provider_;
  };

  // `service_running` tells whether the connection is up when a notifier is made.
  StatsProvider(StatsRepository& repository, std::function<bool()> service_running,
                utils::Clock& clock = utils::Clock::System());

  std::unique_ptr<Listener> Listen();
  StatsNotifier* notifier() const { return notifier_.get(); }
  // A change between connected and not connected.
  void OnServiceRunningChanged(bool running);

 private:
  void Remove();

  StatsRepository& repository_;
  std::function<bool()> service_running_;
  std::unique_ptr<StatsNotifier> notifier_;
  utils::DisposeDelay dispose_delay_;
};

}  // namespace app::features::stats
