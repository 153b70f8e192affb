/*
 * Feeds the logs screen from the core's service and empties the log files at start. Init asks the
 * application's logger whether it already writes "app.log" and hands the answer to PrepareFiles,
 * which makes the folder before it empties any file. WatchLogs wraps the caller's callbacks round
 * the service's subscription and parses the whole list anew at every delivery. Exceptions caught
 * on these paths leave as LogFailure values.
 */
#include "app/features/log/log_repository.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "app/core/directories/app_directories.h"
#include "app/core/logger/logger_controller.h"
#include "app/features/log/log_parser.h"

namespace app::features::log {

// O_TRUNC drops the content while the file itself stays in place, so a writer that already has it
// open keeps writing to the same file.
tarvex::Status EmptyLogFile(const QString& path) {
  const QByteArray native = path.toLocal8Bit();
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                        0600);
  if (fd < 0) {
    return tarvex::Error::New("can't empty [" + path.toStdString() + "]: " +
                              std::strerror(errno));
  }
  ::close(fd);
  return tarvex::Status();
}

std::optional<LogFailure> LogRepositoryImpl::Init() {
  auto controller = core::logger::LoggerController::Instance();
  const bool printed = controller && controller->WritesFile(paths_.AppFile().toStdString());
  return PrepareFiles(paths_, printed);
}

std::optional<LogFailure> LogRepositoryImpl::PrepareFiles(const LogPathResolver& paths,
                                                          bool keep_app_log) {
  try {
    tarvex::Status made = core::directories::MakeOwnerOnlyFolder(paths.directory());
    if (!made.ok()) return LogFailure::Unexpected(made.error().message());
    for (const QString& file : {paths.CoreFile(), paths.AppFile()}) {
      // Only "app.log" can be kept; "box.log" is emptied whatever the flag says.
      if (keep_app_log && file == paths.AppFile()) continue;
      tarvex::Status emptied = EmptyLogFile(file);
      // The first failure ends the loop, so "app.log" is left as it was when "box.log" can't be
      // emptied.
      if (!emptied.ok()) return LogFailure::Unexpected(emptied.error().message());
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return LogFailure::Unexpected(e.what());
  }
}

std::unique_ptr<LogSubscription> LogRepositoryImpl::WatchLogs(
    std::function<void(std::vector<LogEntity>)> on_value,
    std::function<void(LogFailure)> on_failure, std::function<void()> on_end) {
  auto convert = [this, on_value = std::move(on_value),
                  on_failure = std::move(on_failure)](const std::deque<qcore::LogMessage>& logs) {
    // The try also covers `on_value`, so an exception from the receiver is reported through
    // `on_failure` too and the subscription stays in place.
    try {
      std::vector<LogEntity> entities;
      entities.reserve(logs.size());
      for (const qcore::LogMessage& message : logs) {
        entities.push_back(LogParser::ParseLogProto(message));
      }
      on_value(std::move(entities));
    } catch (const std::exception& e) {
      logger().Warning("error watching logs", std::string(e.what()));
      on_failure(LogFailure::Unexpected(e.what()));
    }
  };
  return service_.WatchLogs(std::move(convert), std::move(on_end));
}

std::optional<LogFailure> LogRepositoryImpl::ClearLogs() {
  try {
    service_.ClearLogs();
    return std::nullopt;
  } catch (const std::exception& e) {
    return LogFailure::Unexpected(e.what());
  }
}

}  // namespace app::features::log
