/*
 * Carries a record from a named logger to the process-wide root printer. A call to `Log` first
 * checks the minimum level, then fetches the current printer, and only then builds the record and
 * passes it on in the caller's thread. The root state is shared by all loggers: a mutex guards the
 * printer, while the level is atomic and read without the lock.
 */
#include "app/core/logger/logger.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace app::core::logger {
namespace {

struct Root {
  std::mutex mutex;
  std::shared_ptr<Printer> printer;
  std::atomic<Level> level{Level::kDebug};
};

Root& TheRoot() {
  static Root* root = new Root();  // never destroyed: records may come until the very end
  return *root;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarning:
      return "WARNING";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string FormatLineTime(std::chrono::system_clock::time_point time) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  // Rounds down, not towards zero, so the fraction stays in 0..999999 before 1970 too: -1
  // microsecond gives second -1 and fraction 999999.
  auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
  int64_t fraction = (micros - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                        local.tm_sec, static_cast<int>(fraction / 1000));
  // A fraction of 123456 prints ".123" and then "456"; 123000 stops at ".123".
  if (fraction % 1000 != 0) {
    std::snprintf(buf + n, sizeof buf - n, "%03d", static_cast<int>(fraction % 1000));
  }
  return buf;
}

void SetRootPrinter(std::shared_ptr<Printer> printer) {
  std::lock_guard lock(TheRoot().mutex);
  TheRoot().printer = std::move(printer);
}

std::shared_ptr<Printer> RootPrinter() {
  std::lock_guard lock(TheRoot().mutex);
  return TheRoot().printer;
}

void SetMinimumLevel(Level level) { TheRoot().level.store(level); }

Level MinimumLevel() { return TheRoot().level.load(); }

void Logger::Log(Level level, std::string message, std::optional<ErrorValue> error,
                 std::optional<std::string> stack_trace) const {
  if (level < MinimumLevel()) return;
  // The copy keeps the printer alive if another thread replaces the root meanwhile. The lock is
  // already released when `OnLog` runs, so a printer may log too.
  std::shared_ptr<Printer> printer = RootPrinter();
  if (!printer) return;
  Record record{level,
                std::move(message),
                name_,
                std::chrono::system_clock::now(),
                std::move(error),
                std::move(stack_trace)};
  printer->OnLog(record);
}

}  // namespace app::core::logger
