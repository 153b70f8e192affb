/*
 * Turns a finished log text into an echoed line and a published entry, and owns the two
 * process-wide channels for core info and log entries. Engine lines enter through
 * LogInterface::WriteMessage, which maps the level and goes through Log to Emit. Emit masks the
 * text, echoes it if the level and the debug flag allow, stamps it with the current time and
 * publishes it.
 */
#include "core/v2/qcore/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "core/v2/qcore/observer.h"
#include "core/v2/sensitivelog/text.h"
#include "tarvex/log/level.h"
#include "tarvex/log/std_logger.h"

namespace core::v2::qcore {
namespace {

std::atomic<bool> debug_flag{false};

// Continues after short writes: if 4 of 10 bytes go out, the next call starts at the fifth. EINTR
// is retried; another error or a result of 0 drops the rest without a report.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetDebug(bool on) { debug_flag.store(on, std::memory_order_relaxed); }
bool Debug() { return debug_flag.load(std::memory_order_relaxed); }

// The channel is allocated on first use and never destroyed, so code running during process exit
// can still reach it.
ObserverChannel<::qcore::CoreInfoResponse>& CoreInfoObserver() {
  static auto* channel = new ObserverChannel<::qcore::CoreInfoResponse>(1);
  return *channel;
}

ObserverChannel<::qcore::LogMessage>& LogObserver() {
  static auto* channel = new ObserverChannel<::qcore::LogMessage>(1);
  return *channel;
}

namespace internal {

void Emit(::qcore::LogLevel level, ::qcore::LogType type, std::string text) {
  // Masking comes first because the engine logger, both streams and the channel all take this same
  // string.
  text = sensitivelog::Text(text);
  if (Debug() || level != ::qcore::DEBUG) {
    tarvex::log::Debug(EnumText(level), " ", EnumText(type), " ", text);
    std::string line = EnumText(level) + " " + EnumText(type) + " " + text + "\n";
    WriteAll(STDOUT_FILENO, line);
    WriteAll(STDERR_FILENO, line);
  }
  ::qcore::LogMessage entry;
  entry.set_level(level);
  entry.set_type(type);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Whole seconds are split off and the remainder becomes nanos: 12.345 s since the epoch gives
  // seconds 12 and nanos 345000000.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  entry.mutable_time()->set_seconds(seconds.count());
  entry.mutable_time()->set_nanos(
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count()));
  entry.set_message(std::move(text));
  LogObserver().Publish(std::move(entry));
}

}  // namespace internal

::qcore::LogLevel LogInterface::MapLevel(tarvex::log::Level level) {
  switch (level) {
    case tarvex::log::kLevelFatal:
      return ::qcore::FATAL;
    case tarvex::log::kLevelError:
      return ::qcore::ERROR;
    case tarvex::log::kLevelWarn:
      return ::qcore::WARNING;
    case tarvex::log::kLevelInfo:
      return ::qcore::INFO;
    case tarvex::log::kLevelDebug:
      return ::qcore::DEBUG;
    default:
      // Panic and trace have no name on the core's side.
      return static_cast<::qcore::LogLevel>(5);
  }
}

void LogInterface::WriteMessage(tarvex::log::Level level, std::string message) {
  Log(MapLevel(level), ::qcore::SERVICE, message);
}

}  // namespace core::v2::qcore
