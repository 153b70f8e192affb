#pragma once

// The logs screen's source: the core's kept log list through the core facade, and the start-up
// emptying of both log files.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/logger/logger.h"
#include "app/features/log/log_entity.h"
#include "app/features/log/log_path_resolver.h"
#include "app/quarnvpncore/core_service.h"

namespace app::features::log {

using LogSubscription = quarnvpncore::Subscription;

class LogRepository {
 public:
  virtual ~LogRepository() = default;
  // Creates the folder when missing and empties (or creates) "box.log" and "app.log".
  virtual std::optional<LogFailure> Init() = 0;
  // The whole kept list, oldest first, at once and at every change; a failure of the source
  // arrives through `on_failure` and the stream goes on; `on_end` when the source ends.
  virtual std::unique_ptr<LogSubscription> WatchLogs(
      std::function<void(std::vector<LogEntity>)> on_value,
      std::function<void(LogFailure)> on_failure, std::function<void()> on_end) = 0;
  // Empties the list the facade keeps; no file is touched.
  virtual std::optional<LogFailure> ClearLogs() = 0;
};

class LogRepositoryImpl : public LogRepository, public core::logger::InfraLogger {
 public:
  LogRepositoryImpl(quarnvpncore::QuarnVPNCoreService& service, LogPathResolver paths)
      : InfraLogger("LogRepositoryImpl"), service_(service), paths_(std::move(paths)) {}

  std::optional<LogFailure> Init() override;
  std::unique_ptr<LogSubscription> WatchLogs(std::function<void(std::vector<LogEntity>)> on_value,
                                             std::function<void(LogFailure)> on_failure,
                                             std::function<void()> on_end) override;
  std::optional<LogFailure> ClearLogs() override;

  // What `Init` does: the folder with its parents, then "box.log" and "app.log" emptied. An
  // "app.log" that the application's own printer writes is kept: the printer emptied it at its
  // first record of this run, so what it holds is this run's start-up.
  static std::optional<LogFailure> PrepareFiles(const LogPathResolver& paths,
                                                bool keep_app_log = false);

 private:
  quarnvpncore::QuarnVPNCoreService& service_;
  LogPathResolver paths_;
};

// Empties the file at `path`, creating it owner-only when missing. The file is opened for
// appending like the application's own log printer, so a printer writing to it at the same time
// goes on at the new end and leaves no hole.
tarvex::Status EmptyLogFile(const QString& path);

}  // namespace app::features::log
