/*
 * Converts a core log message into the screen's `LogEntity`: level, time and text, the text
 * passing through `SensitiveLog::UiText` first.
 */
#include "app/features/log/log_parser.h"

#include "app/core/logger/sensitive_log.h"

namespace app::features::log {

// Takes a plain number so that unknown levels can arrive; they become debug. Trace and panic never
// result.
LogLevel LogParser::MapLevel(int core_level) {
  switch (core_level) {
    case qcore::DEBUG: return LogLevel::kDebug;
    case qcore::INFO: return LogLevel::kInfo;
    case qcore::WARNING: return LogLevel::kWarn;
    case qcore::ERROR: return LogLevel::kError;
    case qcore::FATAL: return LogLevel::kFatal;
    default: return LogLevel::kDebug;
  }
}

LogEntity LogParser::ParseLogProto(const qcore::LogMessage& message) {
  using namespace std::chrono;
  const auto& stamp = message.time();
  // Nanoseconds are cut to whole microseconds: 1500 become 1.
  const LogTime time{seconds(stamp.seconds()) +
                     duration_cast<microseconds>(nanoseconds(stamp.nanos()))};
  return LogEntity{MapLevel(message.level()), time,
                   core::logger::SensitiveLog::UiText(message.message())};
}

}  // namespace app::features::log
