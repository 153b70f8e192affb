#pragma once

// `LogParser`: a core log message as the logs screen keeps it.

#include "app/features/log/log_entity.h"
#include "v2/qcore/qcore.pb.h"

namespace app::features::log {

class LogParser {
 public:
  // The core's levels mapped (an unknown value is debug), the time stamp in UTC truncated to
  // microseconds, and the text after the display redaction.
  static LogEntity ParseLogProto(const qcore::LogMessage& message);
  static LogLevel MapLevel(int core_level);
};

}  // namespace app::features::log
