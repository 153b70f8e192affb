#pragma once

// The logs screen's values: the seven log levels, one core log line as the screen keeps it, and
// the screen's one failure.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace app::features::log {

// In severity order: the level filter admits a level and every level after it.
enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// "trace", "debug", "info", "warn", "error", "fatal", "panic".
std::string_view LogLevelName(LogLevel level);
// The levels a user picks from (the level filter, the core's log-level option).
inline constexpr std::array<LogLevel, 4> kLogLevelChoices = {LogLevel::kTrace, LogLevel::kDebug,
                                                             LogLevel::kInfo, LogLevel::kWarn};

using LogTime = std::chrono::sys_time<std::chrono::microseconds>;

// The time of an entry as the page shows it, in UTC: "2025-01-05 14:07:03.123Z", with three more
// digits after the milliseconds when the microseconds are not zero.
std::string FormatLogTime(LogTime time);

struct LogEntity {
  LogLevel level = LogLevel::kDebug;
  LogTime time;
  std::string message;

  // "LogEntity(level: <level>, time: <time>, message: <message>)".
  std::string ToString() const;
  friend bool operator==(const LogEntity&, const LogEntity&) = default;
};

// The single failure of the log repository: an unexpected error, with its stack trace when
// known.
struct LogFailure {
  std::optional<std::string> error;
  std::optional<std::string> stack_trace;

  static LogFailure Unexpected(std::optional<std::string> error,
                               std::optional<std::string> stack_trace = std::nullopt) {
    return LogFailure{std::move(error), std::move(stack_trace)};
  }
  // The short text shown on the page: "Unexpected error".
  std::string ShortText() const { return "Unexpected error"; }
  // "LogFailure.unexpected(error: <error>, stackTrace: <trace>)".
  std::string ToString() const;
  friend bool operator==(const LogFailure&, const LogFailure&) = default;
};

// The text a list entry shows of a core line: past the line's first two words when it has more
// than two (the core's own time and level), else its last word.
std::string ExtractMessage(std::string_view text);

}  // namespace app::features::log
