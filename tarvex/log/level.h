#pragma once

// Log levels. A smaller number is more severe; a message is written when its level number is less
// than or equal to the logger's level.

#include <cstdint>
#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex::log {

using Level = std::uint8_t;

inline constexpr Level kLevelPanic = 0;
inline constexpr Level kLevelFatal = 1;
inline constexpr Level kLevelError = 2;
inline constexpr Level kLevelWarn = 3;
inline constexpr Level kLevelInfo = 4;
inline constexpr Level kLevelDebug = 5;
inline constexpr Level kLevelTrace = 6;

// "panic", "fatal", "error", "warn", "info", "debug", "trace"; "unknown" for any other number.
std::string_view FormatLevel(Level level);

// The level named by `text` (exact, lower case; "warning" is accepted for warn). Fails with
// "unknown log level: " followed by the text.
Result<Level> ParseLevel(std::string_view text);

}  // namespace tarvex::log
