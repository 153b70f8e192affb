/*
 * Installs or removes the engine's URL-test record sink according to one environment variable.
 * Configuration first proves that the path opens as a regular file, closes it again, and then
 * hands the engine a closure that shares ownership of the path and a lock. A record passes the
 * size and JSON checks before the file is opened anew, measured and appended to under that lock. A
 * record that fails on the way is dropped without a report.
 */
#include "core/v2/qcore/urltest_diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarvex/common/private_file.h"
#include "tarvex/outbound/group/diagnostics.h"

namespace core::v2::qcore {
namespace {

struct Sink {
  std::string path;
  std::mutex mu;
};

// Opens the path for appending without following a link; -1 unless it is a regular file.
// Non-blocking, so that a pipe put in its place cannot hold the caller.
int OpenRegular(const std::string& path, int extra_flags, struct stat* st) {
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, 0600);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    // Set after close, which may change errno itself; the configuration below picks its message
    // from this value.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

void Append(Sink& sink, std::string_view record) {
  if (record.size() > kMaxDiagnosticRecord) return;
  if (!nlohmann::json::accept(record)) return;
  std::lock_guard lock(sink.mu);
  struct stat st {};
  int fd = OpenRegular(sink.path, 0, &st);
  if (fd < 0) return;
  if (static_cast<size_t>(st.st_size) + record.size() + 1 > kMaxDiagnosticFile) {
    ::close(fd);
    return;
  }
  std::string line;
  line.reserve(record.size() + 1);
  line.append(record);
  line += '\n';
  (void)!::write(fd, line.data(), line.size());
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

tarvex::Status ConfigureURLTestDiagnostics(const std::string& folder, const std::string& level) {
  const char* value = std::getenv(kURLTestDiagnosticsVariable);
  if (value == nullptr || std::string_view(value) != "1") {
    tarvex::outbound::group::SetURLTestDiagnosticSink(nullptr, level);
    return tarvex::Ok();
  }
  if (!tarvex::common::MakePrivateDirs(folder).ok()) {
    return tarvex::Error::New("URLTest diagnostic directory unavailable");
  }
  const std::string path = folder + "/" + kURLTestDiagnosticsFile;
  const tarvex::Error not_regular =
      tarvex::Error::New("URLTest diagnostic path is not a regular file");
  struct stat st {};
  // lstat looks at a link itself, not at its target. A path that does not exist passes on to the
  // open below, which creates it.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return not_regular;
  int fd = OpenRegular(path, O_CREAT, &st);
  if (fd < 0) {
    // A link or folder put there since the look above.
    if (errno == ELOOP || errno == EISDIR || errno == EINVAL || errno == ENXIO) return not_regular;
    return tarvex::Error::New("URLTest diagnostic sink unavailable");
  }
  if (::close(fd) != 0) return tarvex::Error::New("URLTest diagnostic sink close failed");

  // The closure holds this shared pointer, so the path and the lock live as long as a copy of the
  // sink does.
  auto sink = std::make_shared<Sink>();
  sink->path = path;
  tarvex::outbound::group::SetURLTestDiagnosticSink(
      [sink](std::string_view record) { Append(*sink, record); }, level);
  return tarvex::Ok();
}

}  // namespace core::v2::qcore
