/*
 * Builds one dated line, passes it through the filtering writer and by default writes it to
 * standard error. StdLog and SetStdLogDestination share one log, created on first use, whose mutex
 * covers both the write and the swap, so a destination is not replaced in the middle of a line.
 */
#include "core/v2/sensitivelog/stdlog.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

namespace core::v2::sensitivelog {
namespace {

tarvex::Status WriteStandardError(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tarvex::Error::FromCode(std::error_code(errno, std::generic_category()));
    }
    // write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return tarvex::Ok();
}

struct StandardLog {
  std::mutex mu;
  Writer writer{WriteStandardError};
};

StandardLog& standard_log() {
  static StandardLog log;
  return log;
}

}  // namespace

void StdLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof(prefix), "%Y/%m/%d %H:%M:%S ", &local);
  std::string text(prefix, n);
  text.append(line);
  if (text.back() != '\n') text += '\n';
  auto& log = standard_log();
  // The destination runs with this lock held, so it must not call StdLog or SetStdLogDestination
  // itself.
  std::lock_guard lock(log.mu);
  // The filter looks at the whole line, date included, as the logger hands it over.
  (void)log.writer.Write(text);
}

void SetStdLogDestination(Writer::Destination destination) {
  auto& log = standard_log();
  std::lock_guard lock(log.mu);
  log.writer = Writer(destination ? std::move(destination) : Writer::Destination(WriteStandardError));
}

}  // namespace core::v2::sensitivelog
