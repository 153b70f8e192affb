/*
 * Turns level numbers into names and names back into numbers through one table, indexed by the
 * level number itself.
 */
#include "tarvex/log/level.h"

#include <array>
#include <string>

namespace tarvex::log {

namespace {

// The order must follow the constants in level.h: index 3 is kLevelWarn and reads "warn".
constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warn",
                                                         "info",  "debug", "trace"};

}  // namespace

std::string_view FormatLevel(Level level) {
  if (level < kLevelNames.size()) return kLevelNames[level];
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  for (Level level = 0; level < kLevelNames.size(); ++level) {
    if (text == kLevelNames[level]) return level;
  }
  if (text == "warning") return kLevelWarn;
  return Error::New("unknown log level: " + std::string(text));
}

}  // namespace tarvex::log
