#pragma once

// Rendering of log lines: the level text, the connection's log ID and elapsed time, the time
// stamp and the line break. These are pure functions of their arguments; the factory in
// factory.h calls them after the level test.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarvex/log/level.h"

namespace tarvex::log {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// The log identity of one connection: a random number and the time it was made.
struct ID {
  std::uint32_t id = 0;
  Time created_at;
};

// How one line is rendered.
struct Formatter {
  Time base_time;                  // origin of the short time stamp
  bool disable_colors = false;     // no colour sequences
  bool disable_timestamp = false;  // no time stamp at all
  bool full_timestamp = false;     // wall-clock time stamp in `timestamp_format`
  // strftime layout of the wall-clock stamp; the default gives "+0300 2024-05-01 13:45:07"
  // (local zone offset, date, 24-hour time).
  std::string timestamp_format = "%z %Y-%m-%d %H:%M:%S";
  bool disable_line_break = false;  // no trailing line feed

  // The line for a message of `level` from a logger with `tag` (may be empty), logged at `now`
  // with the connection identity `id` (null when the message is not about a connection).
  std::string Format(Level level, std::string_view tag, std::string_view message, const ID* id,
                     Time now) const;

  // The line as `Format` renders it, except that it always ends with a line feed, and the text
  // for subscribers: the tagged message behind the uncoloured "[ID elapsed] " prefix, without
  // level, time stamp or added line break. Both are rendered in one pass.
  struct Rendering {
    std::string line;
    std::string simple;
  };
  Rendering FormatWithSimple(Level level, std::string_view tag, std::string_view message,
                             const ID* id, Time now) const;
};

// Elapsed time as log lines show it: "999ms" under a second, "1.05s" under a minute (whole
// seconds and truncated hundredths), "2m5s" from a minute on. Negative durations count as zero.
std::string FormatDuration(std::chrono::nanoseconds duration);

// The 256-colour palette index that colours a connection ID: a colour of the 6x6x6 cube
// (16..231) picked by the ID's low 8 bits, mirrored when it would be too dark to read.
int IDColorIndex(std::uint32_t id);

}  // namespace tarvex::log
