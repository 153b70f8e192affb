/*
 * Turns log values into text: level names, UTC times, the printed forms of an entry and a failure,
 * and the part of a core line worth showing. `LogEntity::ToString` is built from the level and
 * time formatters, so a change to either shows there too.
 */
#include "app/features/log/log_entity.h"

#include <cstdio>

namespace app::features::log {

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "trace";
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warn";
    case LogLevel::kError: return "error";
    case LogLevel::kFatal: return "fatal";
    case LogLevel::kPanic: return "panic";
  }
  // Reached only by a value outside the enumeration.
  return "debug";
}

std::string FormatLogTime(LogTime time) {
  using namespace std::chrono;
  // `floor` rounds towards the past, so the time of day stays non-negative even before 1970: one
  // microsecond before the epoch is 23:59:59.999999 of the previous day.
  const sys_days day = floor<days>(time);
  const year_month_day ymd(day);
  const hh_mm_ss<microseconds> clock(time - day);
  const long long micros = clock.subseconds().count();
  char out[48];
  int n = std::snprintf(out, sizeof(out), "%04d-%02u-%02u %02lld:%02lld:%02lld.%03lld",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(clock.hours().count()),
                        static_cast<long long>(clock.minutes().count()),
                        static_cast<long long>(clock.seconds().count()), micros / 1000);
  // `n` is where the next piece is appended. 123456 microseconds print as ".123" and then "456";
  // 123000 stop after ".123".
  if (micros % 1000 != 0) {
    n += std::snprintf(out + n, sizeof(out) - n, "%03lld", micros % 1000);
  }
  std::snprintf(out + n, sizeof(out) - n, "Z");
  return out;
}

std::string LogEntity::ToString() const {
  return "LogEntity(level: " + std::string(LogLevelName(level)) + ", time: " +
         FormatLogTime(time) + ", message: " + message + ")";
}

std::string LogFailure::ToString() const {
  // An absent part prints as the word "null".
  return "LogFailure.unexpected(error: " + error.value_or("null") +
         ", stackTrace: " + stack_trace.value_or("null") + ")";
}

// "+0000 2025 dial tcp" gives "dial tcp", "+0000 started" gives "started", and a text without a
// blank comes back whole.
std::string ExtractMessage(std::string_view text) {
  const size_t first = text.find(' ');
  if (first == std::string_view::npos) return std::string(text);
  const size_t second = text.find(' ', first + 1);
  // Two parts: the last one; more: everything after the second separator, as written.
  if (second == std::string_view::npos) return std::string(text.substr(first + 1));
  return std::string(text.substr(second + 1));
}

}  // namespace app::features::log
