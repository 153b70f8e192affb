/*
 * Keeps the state of the logs screen and announces each change through stateChanged. An item from
 * the repository goes through OnItem, which throttles, then Pass, which holds it while the
 * subscription is paused, and Handle, which builds the new state. `kept_` is the unfiltered list,
 * newest first, so a filter change needs nothing from the source. Build drops filters, timers and
 * held items and subscribes anew, both at construction and at a core restart. LogsOverviewProvider
 * shares one notifier among listeners and drops it some time after the last has left.
 */
#include "app/features/log/logs_overview_notifier.h"

#include <algorithm>

namespace app::features::log {

std::string LogsOverviewState::ToString() const {
  std::string logs_text;
  switch (kind) {
    case Kind::kLoading:
      logs_text = "AsyncLoading()";
      break;
    case Kind::kData: {
      logs_text = "AsyncData(value: [";
      for (size_t i = 0; i < logs.size(); ++i) {
        if (i != 0) logs_text += ", ";
        logs_text += logs[i].ToString();
      }
      logs_text += "])";
      break;
    }
    case Kind::kError:
      logs_text = "AsyncError(error: " + (failure ? failure->ToString() : std::string()) + ")";
      break;
  }
  return "LogsOverviewState(logs: " + logs_text + ", paused: " + (paused ? "true" : "false") +
         ", filter: " + filter + ", levelFilter: " +
         (level_filter ? std::string(LogLevelName(*level_filter)) : std::string("null")) + ")";
}

std::vector<LogEntity> FilterLogs(const std::vector<LogEntity>& kept, const std::string& filter,
                                  std::optional<LogLevel> level) {
  if (!level && filter.empty()) return kept;
  std::vector<LogEntity> out;
  for (const LogEntity& entity : kept) {
    // Relies on LogLevel being declared in rising order: with warn chosen, info is dropped while
    // error and panic stay.
    if (level && entity.level < *level) continue;
    if (!filter.empty() && entity.message.find(filter) == std::string::npos) continue;
    out.push_back(entity);
  }
  return out;
}

LogsOverviewNotifier::LogsOverviewNotifier(LogRepository& repository,
                                           quarnvpncore::CoreRestartSignal* restart_signal,
                                           utils::Clock& clock)
    : AppLogger("LogsOverviewNotifier"),
      repository_(repository),
      clock_(clock),
      debouncer_(kFilterDebounce, clock) {
  if (restart_signal != nullptr) {
    restart_connection_ = QObject::connect(restart_signal, &quarnvpncore::CoreRestartSignal::changed,
                                           this, [this](int) { Build(); });
  }
  Build();
}

LogsOverviewNotifier::~LogsOverviewNotifier() {
  logger().Debug("disposing");
  // The signal, both timers and the subscription hold callbacks that use this object, so all are
  // cut off before its members are destroyed.
  QObject::disconnect(restart_connection_);
  debouncer_.Cancel();
  throttle_window_.reset();
  subscription_.reset();
}

void LogsOverviewNotifier::Build() {
  debouncer_.Cancel();
  kept_.clear();
  filter_.clear();
  level_filter_.reset();
  held_.reset();
  throttle_window_.reset();
  trailing_.reset();
  // The loading state must be set before Listen, because a source may deliver its first list
  // inside WatchLogs and this would overwrite it.
  SetState(LogsOverviewState());
  Listen();
}

void LogsOverviewNotifier::Listen() {
  logger().Debug("adding listeners");
  // The old subscription goes first, so two of them never feed the state together.
  subscription_.reset();
  subscription_paused_ = false;
  subscription_ = repository_.WatchLogs(
      [this](std::vector<LogEntity> logs) { OnItem(Item(std::move(logs))); },
      [this](LogFailure failure) { OnItem(Item(std::move(failure))); }, [] {});
}

void LogsOverviewNotifier::OnItem(Item item) {
  if (throttle_window_) {
    // Every list is complete, so the newest one replaces whatever was waiting.
    trailing_ = std::move(item);
    return;
  }
  Pass(std::move(item));
  throttle_window_ = clock_.Start(kThrottle, [this] { OnThrottleEnd(); });
}

void LogsOverviewNotifier::OnThrottleEnd() {
  throttle_window_.reset();
  // With nothing waiting the window stays closed, and the next item passes at once.
  if (!trailing_) return;
  Item item = std::move(*trailing_);
  trailing_.reset();
  Pass(std::move(item));
  // The delayed item opens a window of its own; otherwise the next one could follow it
  // immediately.
  throttle_window_ = clock_.Start(kThrottle, [this] { OnThrottleEnd(); });
}

void LogsOverviewNotifier::Pass(Item item) {
  if (subscription_paused_) {
    held_ = std::move(item);
  } else {
    Handle(std::move(item));
  }
}

void LogsOverviewNotifier::Handle(Item item) {
  // Starting from a copy keeps the pause and the filter values that an item does not touch.
  LogsOverviewState next = state_;
  if (auto* logs = std::get_if<std::vector<LogEntity>>(&item)) {
    kept_ = std::move(*logs);
    // The repository delivers the oldest entry first, and the page shows the newest first.
    std::reverse(kept_.begin(), kept_.end());
    next.kind = LogsOverviewState::Kind::kData;
    next.logs = FilterLogs(kept_, filter_, level_filter_);
    next.failure.reset();
  } else {
    kept_.clear();
    next.kind = LogsOverviewState::Kind::kError;
    next.logs.clear();
    next.failure = std::get<LogFailure>(std::move(item));
  }
  SetState(std::move(next));
}

void LogsOverviewNotifier::SetState(LogsOverviewState state) {
  state_ = std::move(state);
  emit stateChanged();
}

void LogsOverviewNotifier::FilterMessage(std::optional<std::string> text) {
  // Stored at once, so a list or level change that comes before the delay ends already uses the
  // new text. Only the recomputation waits.
  filter_ = text.value_or(std::string());
  debouncer_.Call([this] {
    // The kind is checked when the delay ends, since an error may have replaced the list in the
    // meantime.
    if (state_.kind != LogsOverviewState::Kind::kData) return;
    LogsOverviewState next = state_;
    next.logs = FilterLogs(kept_, filter_, level_filter_);
    next.filter = filter_;
    SetState(std::move(next));
  });
}

void LogsOverviewNotifier::FilterLevel(std::optional<LogLevel> level) {
  level_filter_ = level;
  if (state_.kind != LogsOverviewState::Kind::kData) return;
  LogsOverviewState next = state_;
  next.logs = FilterLogs(kept_, filter_, level_filter_);
  next.level_filter = level_filter_;
  SetState(std::move(next));
}

void LogsOverviewNotifier::Pause() {
  logger().Debug("pausing");
  PauseSubscription();
  LogsOverviewState next = state_;
  next.paused = true;
  SetState(std::move(next));
}

void LogsOverviewNotifier::Resume() {
  logger().Debug("resuming");
  LogsOverviewState next = state_;
  next.paused = false;
  SetState(std::move(next));
  // Comes after the state change, so listeners first see the pause end and then, if a list was
  // held, a second change with that list.
  ResumeSubscription();
}

void LogsOverviewNotifier::ResumeSubscription() {
  subscription_paused_ = false;
  if (!held_) return;
  Item item = std::move(*held_);
  held_.reset();
  Handle(std::move(item));
}

void LogsOverviewNotifier::Clear() {
  logger().Debug("clearing");
  std::optional<LogFailure> failure = repository_.ClearLogs();
  if (failure) {
    logger().Warning("error clearing logs", failure->ToString());
    return;
  }
  // A later filter change would bring the old lines back if the kept list were not emptied along
  // with the shown one.
  kept_.clear();
  LogsOverviewState next = state_;
  next.kind = LogsOverviewState::Kind::kData;
  next.logs.clear();
  next.failure.reset();
  SetState(std::move(next));
}

void LogsOverviewNotifier::OnLastListenerLeft() {
  // Already paused by the user, so there is nothing to stop.
  if (subscription_paused_) return;
  logger().Debug("pausing");
  PauseSubscription();
}

void LogsOverviewNotifier::OnListenerBack() {
  // The user's own pause outlasts the absence of listeners; only a pause made by
  // OnLastListenerLeft is lifted here.
  if (state_.paused || !subscription_paused_) return;
  logger().Debug("resuming");
  ResumeSubscription();
}

LogsOverviewProvider::LogsOverviewProvider(LogRepository& repository,
                                           quarnvpncore::CoreRestartSignal* restart_signal,
                                           utils::Clock& clock)
    : repository_(repository),
      restart_signal_(restart_signal),
      clock_(clock),
      dispose_delay_(
          kKeepAlive, [this] { notifier_.reset(); }, clock) {}

std::unique_ptr<LogsOverviewProvider::Listener> LogsOverviewProvider::Listen() {
  if (!notifier_) {
    notifier_ = std::make_unique<LogsOverviewNotifier>(repository_, restart_signal_, clock_);
  } else if (dispose_delay_.listeners() == 0) {
    // Must run before the new listener is counted, because a count of zero is what tells a return
    // from a further listener.
    notifier_->OnListenerBack();
  }
  dispose_delay_.ListenerAdded();
  return std::make_unique<Listener>(*this);
}

void LogsOverviewProvider::Remove() {
  dispose_delay_.ListenerRemoved();
  // The notifier stays alive for `kKeepAlive` but is paused meanwhile, so it holds the newest list
  // without updating its state.
  if (dispose_delay_.listeners() == 0 && notifier_) notifier_->OnLastListenerLeft();
}

}  // namespace app::features::log
