#pragma once

// The logs screen's state holder: the core's kept log list, newest first, with the text and
// level filters, pause and resume, and clear. Updates reach it at most once every 250 ms; the
// text filter recomputes 200 ms after the last keystroke of a burst. It subscribes anew, from a
// fresh state, at every core restart signal. The throttle passes the first item after a quiet
// time at once and the latest of those that arrive within the next 250 ms when they are over, so
// the last lines of a burst are shown too.
//
// `LogsOverviewProvider` makes the notifier for its first listener and keeps it 20 s after the
// last one has gone; while no one listens the subscription is paused, and it is resumed when a
// listener comes back unless the user paused it. UI thread only.

#include <QMetaObject>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/features/log/log_entity.h"
#include "app/features/log/log_repository.h"
#include "app/quarnvpncore/core_service.h"
#include "app/utils/clock.h"
#include "app/utils/dispose_delay.h"
#include "app/utils/rate_limit.h"

namespace app::features::log {

struct LogsOverviewState {
  enum class Kind { kLoading, kData, kError };

  Kind kind = Kind::kLoading;
  // With data: the filtered list, newest first.
  std::vector<LogEntity> logs;
  // With an error: the failure.
  std::optional<LogFailure> failure;
  bool paused = false;
  std::string filter;
  std::optional<LogLevel> level_filter;

  // "LogsOverviewState(logs: ..., paused: ..., filter: ..., levelFilter: ...)".
  std::string ToString() const;
  friend bool operator==(const LogsOverviewState&, const LogsOverviewState&) = default;
};

// The entries of `kept` (newest first) that hold `filter` exactly and whose level is at or after
// `level`; with neither, the whole list.
std::vector<LogEntity> FilterLogs(const std::vector<LogEntity>& kept, const std::string& filter,
                                  std::optional<LogLevel> level);

class LogsOverviewNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kThrottle{250};
  static constexpr std::chrono::milliseconds kFilterDebounce{200};

  LogsOverviewNotifier(LogRepository& repository, quarnvpncore::CoreRestartSignal* restart_signal,
                       utils::Clock& clock = utils::Clock::System());
  ~LogsOverviewNotifier() override;

  const LogsOverviewState& state() const { return state_; }

  void FilterMessage(std::optional<std::string> text);
  void FilterLevel(std::optional<LogLevel> level);
  void Pause();
  void Resume();
  void Clear();

  // The provider's lifecycle reactions.
  void OnLastListenerLeft();
  void OnListenerBack();
  bool subscription_paused() const { return subscription_paused_; }

 signals:
  void stateChanged();

 private:
  using Item = std::variant<std::vector<LogEntity>, LogFailure>;

  void Build();
  void Listen();
  void OnItem(Item item);
  void OnThrottleEnd();
  void Pass(Item item);
  void Handle(Item item);
  void SetState(LogsOverviewState state);
  void PauseSubscription() { subscription_paused_ = true; }
  void ResumeSubscription();

  LogRepository& repository_;
  utils::Clock& clock_;
  LogsOverviewState state_;
  std::vector<LogEntity> kept_;
  std::string filter_;
  std::optional<LogLevel> level_filter_;
  std::unique_ptr<LogSubscription> subscription_;
  bool subscription_paused_ = false;
  // The latest item that passed the throttle while the subscription was paused.
  std::optional<Item> held_;
  // The throttle's window after an item passed, and the latest item that arrived inside it,
  // which passes when the window ends.
  std::unique_ptr<utils::Clock::Timer> throttle_window_;
  std::optional<Item> trailing_;
  utils::CallbackDebouncer debouncer_;
  QMetaObject::Connection restart_connection_;
};

class LogsOverviewProvider {
 public:
  static constexpr std::chrono::seconds kKeepAlive{20};

  // A listener's hold on the notifier; dropping it removes the listener.
  class Listener {
   public:
    explicit Listener(LogsOverviewProvider& provider) : provider_(provider) {}
    ~Listener() { provider_.Remove(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    LogsOverviewNotifier& notifier() const { return *provider_.notifier_; }

   private:
    LogsOverviewProvider& provider_;
  };

  LogsOverviewProvider(LogRepository& repository, quarnvpncore::CoreRestartSignal* restart_signal,
                       utils::Clock& clock = utils::Clock::System());

  // Makes the notifier when there is none.
  std::unique_ptr<Listener> Listen();
  // The notifier, while it lives.
  LogsOverviewNotifier* notifier() const { return notifier_.get(); }

 private:
  void Remove();

  LogRepository& repository_;
  quarnvpncore::CoreRestartSignal* restart_signal_;
  utils::Clock& clock_;
  std::unique_ptr<LogsOverviewNotifier> notifier_;
  utils::DisposeDelay dispose_delay_;
};

}  // namespace app::features::log
