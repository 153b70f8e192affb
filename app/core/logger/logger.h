#pragma once

// Named loggers and the process-wide root printer they publish to.
//
// A `Logger` makes records (level, message, logger name, local time, optional error and stack
// trace) and hands them, synchronously and in order, to the one root printer when the record's
// level is at least the minimum level. Until a root printer is set records are dropped. The
// `AppLogger`, `InfraLogger` and `PresLogger` roles give a class a logger named after it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/logger/sensitive_log.h"

namespace app::core::logger {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

// "DEBUG", "INFO", "WARNING", "ERROR".
std::string_view LevelName(Level level);

struct Record {
  Level level = Level::kInfo;
  std::string message;
  std::string logger_name;
  std::chrono::system_clock::time_point time;
  std::optional<ErrorValue> error;
  std::optional<std::string> stack_trace;
};

// The time of a record's line: local "HH:MM:SS.mmm", with microseconds after the milliseconds
// when they are not zero.
std::string FormatLineTime(std::chrono::system_clock::time_point time);

class Printer {
 public:
  virtual ~Printer() = default;
  virtual void OnLog(const Record& record) = 0;
};

// The root printer and the minimum level, for the whole process.
void SetRootPrinter(std::shared_ptr<Printer> printer);
std::shared_ptr<Printer> RootPrinter();
void SetMinimumLevel(Level level);
Level MinimumLevel();

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  void Log(Level level, std::string message, std::optional<ErrorValue> error = std::nullopt,
           std::optional<std::string> stack_trace = std::nullopt) const;
  void Debug(std::string message, std::optional<ErrorValue> error = std::nullopt,
             std::optional<std::string> stack_trace = std::nullopt) const {
    Log(Level::kDebug, std::move(message), std::move(error), std::move(stack_trace));
  }
  void Info(std::string message, std::optional<ErrorValue> error = std::nullopt,
            std::optional<std::string> stack_trace = std::nullopt) const {
    Log(Level::kInfo, std::move(message), std::move(error), std::move(stack_trace));
  }
  void Warning(std::string message, std::optional<ErrorValue> error = std::nullopt,
               std::optional<std::string> stack_trace = std::nullopt) const {
    Log(Level::kWarning, std::move(message), std::move(error), std::move(stack_trace));
  }
  void Error(std::string message, std::optional<ErrorValue> error = std::nullopt,
             std::optional<std::string> stack_trace = std::nullopt) const {
    Log(Level::kError, std::move(message), std::move(error), std::move(stack_trace));
  }

 private:
  std::string name_;
};

// The three logging roles: a class takes one and logs through `logger()`, named after the class
// name it passes in. They differ only in their type.
class NamedLogger {
 public:
  const Logger& logger() const { return logger_; }

 protected:
  explicit NamedLogger(std::string class_name) : logger_(std::move(class_name)) {}

 private:
  Logger logger_;
};

// The application layer (state holders).
class AppLogger : public NamedLogger {
 protected:
  using NamedLogger::NamedLogger;
};
// The infrastructure layer (repositories, the core facade, the bridge, the logger controller).
class InfraLogger : public NamedLogger {
 protected:
  using NamedLogger::NamedLogger;
};
// The presentation layer (screens and their controllers).
class PresLogger : public NamedLogger {
 protected:
  using NamedLogger::NamedLogger;
};

}  // namespace app::core::logger
