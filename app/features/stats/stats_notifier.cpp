/*
 * Keeps the latest traffic sample and swaps its source as the connection goes up or down. The
 * provider makes the notifier on the first Listen, passes connection changes on to it and destroys
 * it when the delay runs out, which also cancels the stream.
 */
#include "app/features/stats/stats_notifier.h"

#include <QPointer>

#include <utility>
#include <variant>

namespace app::features::stats {

StatsNotifier::StatsNotifier(StatsRepository& repository, bool service_running)
    : repository_(repository), service_running_(service_running) {
  Build();
}

StatsNotifier::~StatsNotifier() {
  if (subscription_) subscription_->Cancel();
}

void StatsNotifier::SetServiceRunning(bool running) {
  if (running == service_running_) return;
  service_running_ = running;
  Build();
}

void StatsNotifier::Build() {
  if (subscription_) std::exchange(subscription_, nullptr)->Cancel();
  // No signal goes out here and state_ still holds the old sample, so readers must check
  // has_value() first.
  has_value_ = false;
  if (!service_running_) {
    SetState(qcore::SystemInfo());
    return;
  }
  // The pointer turns null when the notifier is destroyed, so a late item is dropped.
  QPointer<StatsNotifier> self(this);
  subscription_ = repository_.WatchStats(
      [self](StatsItem item) {
        if (!self) return;
        if (auto* info = std::get_if<qcore::SystemInfo>(&item)) {
          self->SetState(*info);
        } else {
          self->SetState(qcore::SystemInfo());
        }
      },
      [] {});
}

void StatsNotifier::SetState(const qcore::SystemInfo& info) {
  state_ = info;
  has_value_ = true;
  emit stateChanged();
}

StatsProvider::StatsProvider(StatsRepository& repository, std::function<bool()> service_running,
                             utils::Clock& clock)
    : repository_(repository),
      service_running_(std::move(service_running)),
      dispose_delay_(kKeepAlive, [this] { notifier_.reset(); }, clock) {}

std::unique_ptr<StatsProvider::Listener> StatsProvider::Listen() {
  if (!notifier_) {
    // An empty function counts as not connected.
    notifier_ = std::make_unique<StatsNotifier>(repository_, service_running_ && service_running_());
  }
  dispose_delay_.ListenerAdded();
  return std::make_unique<Listener>(*this);
}

void StatsProvider::OnServiceRunningChanged(bool running) {
  // Without a notifier the change can be dropped: the next one asks service_running_ when it is
  // made.
  if (notifier_) notifier_->SetServiceRunning(running);
}

void StatsProvider::Remove() { dispose_delay_.ListenerRemoved(); }

}  // namespace app::features::stats
