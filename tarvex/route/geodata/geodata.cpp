/*
 * Gets a GeoIP or geosite database onto the disk and opens it. Both preparations share one path:
 * FindOrDownload settles where the file is, calls Download up to three times when it is absent,
 * and hands back a path that the caller then opens as a reader. What differs sits in a Kind value
 * and in a `check` callback, which opens the temporary file before it may take the target's name.
 * File paths, the open call and the executor come from services in the context when registered,
 * with plain fallbacks. The work is synchronous and blocks the calling thread.
 */
#include "tarvex/route/geodata/geodata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tarvex/adapter/outbound.h"
#include "tarvex/common/context_asio.h"
#include "tarvex/common/httpclient/client.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/constant/path.h"
#include "tarvex/experimental/deprecated/manager.h"
#include "tarvex/experimental/deprecated/note.h"
#include "tarvex/log/file_service.h"
#include "tarvex/route/rule/rule.h"

namespace tarvex::route::geodata {
namespace {

namespace asio = boost::asio;
constexpr int kDownloadAttempts = 3;

// The registered pool runs the download; without one, a single-thread pool is created on first use
// and shared by later calls.
asio::any_io_executor ExecutorFrom(const Context& ctx) {
  if (auto pool = ServiceFromContext<common::IoPool>(ctx)) return pool->executor();
  // Never deleted, so its thread is not torn down among the static objects at process exit.
  static auto* pool = new common::IoPool(1);
  return pool->executor();
}

std::string Resolve(const Context& ctx, const std::string& path) {
  if (auto files = ServiceFromContext<log::FileService>(ctx)) return files->ResolvePath(path);
  return path;
}

// What the two databases differ in.
struct Kind {
  const char* name;  // "geoip"
  const char* file;  // "geoip.db"
  const char* default_url;
  size_t max_bytes;
  const char* env;
  const char* link;
};

constexpr Kind kGeoIP = {"geoip", "geoip.db", kDefaultGeoIPURL, kMaxGeoIPBytes, "GEOIP", ""};
constexpr Kind kGeosite = {
    "geosite", "geosite.db", kDefaultGeositeURL, common::geosite::kMaxFileBytes, "GEOSITE", ""};

// Steps 1-5 of the preparation: the path of a present database file, downloaded when missing.
Result<std::string> FindOrDownload(const Context& ctx, adapter::Router* router,
                                   log::ContextLogger* logger,
                                   const option::GeoResourceOptions& options, const Kind& kind,
                                   const std::function<Status(const std::string&)>& check) {
  experimental::deprecated::Note note;
  note.name = kind.name;
  note.description = std::string(kind.name) + " database";
  note.deprecated_version = "1.8.0";
  note.scheduled_version = "1.12.0";
  note.env_name = kind.env;
  note.migration_link = kind.link;
  experimental::deprecated::Report(ctx, note);

  std::string path = options.path;
  if (path.empty()) {
    auto found = constant::FindPath(kind.file);
    // A name that was not found stays bare, and Resolve below places it.
    path = found.found ? found.path : kind.file;
  }
  std::error_code ec;
  // A file reachable as written wins; otherwise the path is resolved against the base directory,
  // and the later steps and the download use that result.
  if (!std::filesystem::is_regular_file(path, ec)) path = Resolve(ctx, path);
  auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status)) {
    if (std::filesystem::is_directory(status)) {
      return Error::New(std::string(kind.name) + " path is a directory: " + path);
    }
    // Removing an empty file makes the regular-file test below fail, which leads on to the
    // download.
    if (std::filesystem::is_regular_file(status) && std::filesystem::file_size(path, ec) == 0) {
      std::filesystem::remove(path, ec);
    }
  }
  if (std::filesystem::is_regular_file(path, ec)) return path;

  if (logger) logger->Warn(kind.name, " database not exists: ", path);
  const std::string url = options.download_url.empty() ? kind.default_url : options.download_url;
  Error last;
  // Any failure is retried, with no pause. Each attempt has its own 120 second limit, so three
  // stalled downloads hold the caller for about six minutes.
  for (int i = 0; i < kDownloadAttempts; ++i) {
    if (logger) logger->Info("downloading ", kind.name, " database");
    Status s = Download(ctx, router, url, options.download_detour, path, kind.max_bytes, check);
    if (s.ok()) return path;
    last = s.error();
    if (logger) logger->Error("download ", kind.name, " database: ", last);
  }
  return last;
}

// The caller owns the returned descriptor. O_TRUNC clears what an interrupted download left under
// the same name.
Result<int> CreateFile(const Context& ctx, const std::string& path) {
  if (auto files = ServiceFromContext<log::FileService>(ctx)) {
    return files->OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  return fd;
}

// write may take part of the data: if 4096 of 10000 bytes go through, the next round starts at
// offset 4096. A signal before any byte was written just repeats the call.
Status WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(std::string("write: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // Flushed before the caller renames the file, so that the final name does not point at data
  // still unwritten after a crash.
  if (::fsync(fd) != 0) return Error::New(std::string("fsync: ") + std::strerror(errno));
  return Ok();
}

}  // namespace

// `path` must already be resolved: the directory, the check and the rename use it as given.
Status Download(const Context& ctx, adapter::Router* router, const std::string& url,
                const std::string& detour, const std::string& path, size_t max_bytes,
                const std::function<Status(const std::string& path)>& check) {
  std::shared_ptr<adapter::Dialer> dialer;
  if (!detour.empty()) {
    auto outbound = router ? router->Outbound(detour) : nullptr;
    if (!outbound) return Error::New("detour outbound not found: " + detour);
    dialer = outbound;
  } else {
    if (!router) return Error::New("missing router");
    TVX_ASSIGN_OR_RETURN(auto outbound, router->DefaultOutbound("tcp"));
    dialer = outbound;
  }
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // The error is dropped here, since a directory that could not be made shows up when the
    // temporary file is opened.
    std::filesystem::create_directories(parent, ec);
  }

  common::httpclient::Options options;
  options.dialer = dialer;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout);
  options.max_body_size = max_bytes;
  auto client = std::make_shared<common::httpclient::Client>(std::move(options));
  common::httpclient::Request request;
  request.url = url;
  auto [request_ctx, cancel] = WithTimeout(ctx, kDownloadTimeout);
  auto task = [client, request_ctx = request_ctx,
               request]() -> asio::awaitable<Result<common::httpclient::Response>> {
    co_return co_await client->Do(request_ctx, request);
  };
  // The calling thread waits on the future, so the coroutine needs a different thread of the
  // executor to run on.
  auto response = asio::co_spawn(ExecutorFrom(ctx), task, asio::use_future).get();
  cancel();
  client->CloseIdleConnections();
  if (!response.ok()) return response.error();
  // Only a complete answer of the file is written: an error page never becomes the database.
  if (response->status != 200) return Error::New("unexpected status: " + response->Status());

  // Beside the target, hence on the same file system, where rename replaces the target in one
  // step.
  const std::string temp = path + ".download";
  auto fd = CreateFile(ctx, temp);
  if (!fd.ok()) return Error::Wrap("open output file: " + url, fd.error());
  Status written = WriteAll(*fd, response->body);
  ::close(*fd);
  // From here an error in any step skips the later ones and ends in the removal of the temporary
  // file; the target stays untouched.
  if (written.ok() && check) written = check(temp);
  if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = Error::New("rename " + temp + ": " + std::strerror(errno));
  }
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  return Ok();
}

// The check covers downloads alone: a file already present that does not open yields "open geoip
// database" and is not replaced.
Result<GeoIPDatabase> PrepareGeoIP(const Context& ctx, adapter::Router* router,
                                   log::ContextLogger* logger,
                                   const option::GeoResourceOptions& options) {
  auto check = [](const std::string& p) -> Status {
    auto opened = common::geoip::Reader::Open(p);
    if (!opened.ok()) return opened.error();
    // The checking reader is closed before the rename; the one returned is opened anew from the
    // final path.
    return opened->reader->Close();
  };
  TVX_ASSIGN_OR_RETURN(auto path, FindOrDownload(ctx, router, logger, options, kGeoIP, check));
  auto opened = common::geoip::Reader::Open(path);
  if (!opened.ok()) return Error::Wrap("open geoip database", opened.error());
  if (logger) logger->Info("loaded geoip database: ", opened->codes.size(), " codes");
  return GeoIPDatabase{opened->reader, opened->codes.size()};
}

Result<common::geosite::Reader::Opened> PrepareGeosite(const Context& ctx, adapter::Router* router,
                                                       log::ContextLogger* logger,
                                                       const option::GeoResourceOptions& options) {
  auto check = [](const std::string& p) -> Status {
    auto opened = common::geosite::Reader::Open(p);
    if (!opened.ok()) return opened.error();
    return Ok();
  };
  TVX_ASSIGN_OR_RETURN(auto path, FindOrDownload(ctx, router, logger, options, kGeosite, check));
  auto opened = common::geosite::Reader::Open(path);
  if (!opened.ok()) return Error::Wrap("open geosite database", opened.error());
  if (logger) logger->Info("loaded geosite database: ", opened->codes.size(), " codes");
  return opened;
}

Result<std::shared_ptr<adapter::Rule>> LoadGeositeRule(const Context& ctx, adapter::Router* router,
                                                       const common::geosite::Reader& reader,
                                                       std::string_view code) {
  TVX_ASSIGN_OR_RETURN(auto items, reader.Read(std::string(code)));
  auto rule = rule::NewDefaultRule(ctx, router, nullptr, common::geosite::Compile(items));
  if (!rule.ok()) return rule.error();
  return std::shared_ptr<adapter::Rule>(*rule);
}

std::string LookupCountry(common::geoip::Reader& reader, const IPAddr& addr) {
  return reader.Lookup(addr);
}

}  // namespace tarvex::route::geodata
