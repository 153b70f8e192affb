#pragma once

// `QuarnVPNCoreService`, the application's one facade over the core: setup, start and stop
// (serialised by `CoreLifecycle`), the one-shot calls, and the streams the screens follow (the
// status and log listeners the facade keeps alive, one session stream per consumer for groups
// and statistics, and the health check). Its view of the core is a `CoreStatus`, published on a
// channel that replays its latest value. UI thread only.

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/directories/app_directories.h"
#include "app/core/logger/logger.h"
#include "app/features/settings/model/tarvex_config_option.h"
#include "app/quarnvpncore/core_client.h"
#include "app/quarnvpncore/core_interface.h"
#include "app/quarnvpncore/core_lifecycle.h"
#include "app/quarnvpncore/model/core_status.h"
#include "app/utils/async_event.h"
#include "app/utils/clock.h"
#include "tarvex/common/error.h"

namespace app::quarnvpncore {

// The stream consumers' signal to subscribe anew: every increment follows a start or a setup.
class CoreRestartSignal : public QObject {
  Q_OBJECT

 public:
  int value() const { return value_; }
  void Restart() {
    ++value_;
    emit changed(value_);
  }

 signals:
  void changed(int value);

 private:
  int value_ = 0;
};

// A consumer's hold on a stream of the facade; destroying it cancels the stream.
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual void Cancel() = 0;
};

// The outcome of an operation that ends in success or in a text to show: none is success.
using FailureText = std::optional<std::string>;

// The configuration of `GenerateFullConfigByPath`, or the failure text.
struct ConfigText {
  FailureText failure;
  std::string content;
};

struct WarpConfig {
  std::string access_token;
  std::string account_id;
  std::string log;
  std::string wireguard_config;  // the canonical JSON form
};

// What the facade reads of the rest of the application.
struct CoreServiceDependencies {
  std::function<core::directories::AppDirectories()> folders;
  std::function<bool()> debug_mode;
  std::function<void(const std::string&)> show_error_toast;
  CoreRestartSignal* restart_signal = nullptr;
  utils::Clock* clock = nullptr;  // null: the system clock
};

class QuarnVPNCoreService : public core::logger::InfraLogger {
 public:
  static constexpr int kKeptLogs = 300;

  QuarnVPNCoreService(std::unique_ptr<CoreInterface> core, CoreServiceDependencies dependencies);
  ~QuarnVPNCoreService();

  // Start-up and resume: the setup, then the restart signal; a failure is logged, the plain
  // stopped status published and the text shown. Never fails.
  QCoro::Task<void> Init();
  // One setup at a time; concurrent callers share its result.
  QCoro::Task<FailureText> Setup();
  // A failure, or none on success; the lifecycle's busy error when a start or stop runs.
  QCoro::Task<tarvex::Result<std::optional<model::ConnectionFailure>>> Start(
      std::string config_path, std::string config_name, bool disable_memory_limit,
      uint64_t generation);
  // Concurrent stops share one run and one result.
  QCoro::Task<FailureText> Stop();
  QCoro::Task<FailureText> Restart(std::string config_path, std::string config_name,
                                   bool disable_memory_limit);
  // Errors other than an unreachable core are the call's error.
  QCoro::Task<tarvex::Result<FailureText>> ChangeOptions(
      features::settings::model::TarvexConfigOption options);
  QCoro::Task<tarvex::Result<WarpConfig>> GenerateWarpConfig(std::string license_key,
                                                             std::string access_token,
                                                             std::string account_id);
  QCoro::Task<tarvex::Result<FailureText>> SelectOutbound(std::string group_tag,
                                                          std::string outbound_tag);
  QCoro::Task<tarvex::Result<FailureText>> UrlTest(std::string group_tag);
  QCoro::Task<tarvex::Result<FailureText>> ValidateConfigByPath(std::string config_path,
                                                                std::string temp_path);
  QCoro::Task<tarvex::Result<ConfigText>> GenerateFullConfigByPath(std::string config_path);
  void ClearLogs();
  void PrepareForExit() { exit_ = true; }
  // Runs once; every later call gets the same result.
  QCoro::Task<tarvex::Status> CloseBridge();

  // The status channel, latest value first; each subscription also brings the status listener
  // back.
  std::unique_ptr<Subscription> WatchStatus(std::function<void(const model::CoreStatus&)> on_value);
  // The kept log list at once, then at every change (the list itself, not a copy: it is valid
  // during the call); ends at once (`on_end`) before the bridge is set up.
  std::unique_ptr<Subscription> WatchLogs(
      std::function<void(const std::deque<qcore::LogMessage>&)> on_value,
      std::function<void()> on_end);
  // Session streams: each list's first group (none for an empty list), the receiver's to move
  // from, who may leave there a group it no longer needs for the stream to read a later list
  // into; the chosen members (the last list first); the statistics. Errors arrive through
  // `on_error`, then the end.
  std::unique_ptr<Subscription> WatchGroup(
      std::function<void(std::optional<GroupRow>&)> on_value,
      std::function<void(const grpc::Status&)> on_error, std::function<void()> on_end);
  std::unique_ptr<Subscription> WatchActiveGroups(
      std::function<void(const std::vector<GroupRow>&)> on_value,
      std::function<void(const grpc::Status&)> on_error, std::function<void()> on_end);
  std::unique_ptr<Subscription> WatchStats(std::function<void(const qcore::SystemInfo&)> on_value,
                                           std::function<void(const grpc::Status&)> on_error,
                                           std::function<void()> on_end);

  const model::CoreStatus& status() const { return status_; }
  CoreLifecycle& lifecycle() { return lifecycle_; }
  CoreInterface& core() { return *core_; }
  const std::deque<qcore::LogMessage>& kept_logs() const { return logs_; }
  bool health_check_running() const { return health_timer_ != nullptr; }
  bool listening(const std::string& name) const { return named_.count(name) != 0; }

 private:
  class StatusChannel;
  class LogChannel;
  class SessionStream;
  template <class T>
  struct SharedResult {
    utils::AsyncEvent done;
    T result{};
  };

  QCoro::Task<FailureText> RunSetup();
  QCoro::Task<tarvex::Result<std::optional<model::ConnectionFailure>>> StartAction(
      std::string config_path, std::string config_name, bool disable_memory_limit);
  QCoro::Task<tarvex::Status> StopAction();
  QCoro::Task<tarvex::Status> RunCloseBridge();
  QCoro::Task<CallResult<qcore::ParseResponse>> ParseOnce(const std::string& config_path,
                                                          const std::optional<std::string>& temp);

  void SetStatus(model::CoreStatus status, bool publish);
  void PublishStatus(const model::CoreStatus& status);
  bool Stopped() const { return listeners_stopped_ || exit_; }

  // The named listeners.
  // Registers the stream `factory` makes (given its registration number) under `name`, after
  // cancelling the one held there; nothing while the listeners are stopped.
  void ListenSingle(const std::string& name,
                    std::function<std::unique_ptr<StreamSubscription>(uint64_t)> factory,
                    std::function<void()> on_cancel = {});
  // Cancels what is held under `name` (only registration `id` when given).
  void DropListener(const std::string& name, std::optional<uint64_t> id = std::nullopt);
  void StopListenSingle();
  void StartListeningStatus();
  void StartListeningLogs(const std::string& prefix);
  void OnStatusStreamError(const std::string& error);
  void RetryStatusListener(uint64_t generation);
  std::chrono::seconds NextBackoff(const std::string& name);
  void ResetBackoff(const std::string& name) { retries_.erase(name); }

  // Session streams.
  std::unique_ptr<Subscription> OpenSessionStream(
      std::function<std::unique_ptr<StreamSubscription>(SessionStream&)> open,
      std::function<void(const grpc::Status&)> on_error, std::function<void()> on_end);
  QCoro::Task<tarvex::Status> RunSessionCleanups();

  // The health check.
  void StartHealthCheck();
  void StopHealthCheck();
  void ArmHealthCheck();
  QCoro::Task<void> HealthCheckTick();

  CoreClient* fg() const { return core_->fg_client(); }
  CoreClient* bg() const { return core_->bg_client(); }
  utils::Clock& clock() const;

  std::unique_ptr<CoreInterface> core_;
  CoreServiceDependencies deps_;
  CoreLifecycle lifecycle_;

  bool exit_ = false;
  bool listeners_stopped_ = false;
  bool exit_stop_done_ = false;
  std::shared_ptr<SharedResult<FailureText>> setup_;
  std::shared_ptr<SharedResult<tarvex::Status>> close_;

  model::CoreStatus status_;
  std::unique_ptr<StatusChannel> status_channel_;
  std::unique_ptr<LogChannel> log_channel_;
  std::deque<qcore::LogMessage> logs_;
  std::vector<GroupRow> last_active_groups_;

  struct Named {
    uint64_t id = 0;
    std::unique_ptr<StreamSubscription> subscription;
    std::function<void()> on_cancel;
  };
  std::map<std::string, Named> named_;
  uint64_t next_registration_ = 0;
  std::map<std::string, int> retries_;
  uint64_t next_session_ = 0;
  std::map<uint64_t, std::function<void()>> session_cleanups_;

  std::unique_ptr<utils::Clock::Timer> health_timer_;
  std::unique_ptr<utils::Clock::Timer> retry_timer_;
  // Shared with callbacks that may run after the facade is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "OK", "CANCELLED", ... "UNAUTHENTICATED"; the number for a code outside the list.
std::string GrpcCodeName(grpc::StatusCode code);
// "gRPC Error (code: 2, codeName: UNKNOWN, message: ...)".
std::string GrpcErrorText(const grpc::Status& status);

}  // namespace app::quarnvpncore
