#pragma once

// The process standard log: plain lines of the core and its tools on standard error, each
// prefixed with the local date and time ("2026/12/19 17:04:05 ") and passed through the
// sensitive-text filter. The core's levelled log (qcore) is separate, as is the engine's.

#include <string_view>

#include "core/v2/sensitivelog/text.h"

namespace core::v2::sensitivelog {

// Writes one line (a final line break is added when missing). Safe from any thread.
void StdLog(std::string_view line);

// Sends the standard log to `destination` (standard error when empty), behind the filter.
// For tests and for the command line, which may send it elsewhere.
void SetStdLogDestination(Writer::Destination destination);

}  // namespace core::v2::sensitivelog
