// The web dashboard: its download at start into an empty folder, and its static serving.

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tarvex/adapter/outbound.h"
#include "tarvex/common/httpclient/client.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/experimental/clashapi/internal/api.h"
#include "tarvex/log/file_service.h"

#ifndef QUARN_DASHBOARD_URL
// The #ifndef lets the build supply its own address. It is used when the options name no download
// URL, and the digest macro below is the pin that goes with it.
#define QUARN_DASHBOARD_URL ""
#endif
#ifndef QUARN_DASHBOARD_SHA256
#define QUARN_DASHBOARD_SHA256 ""
#endif

namespace tarvex::experimental::clashapi {

namespace fs = std::filesystem;

namespace {

// Caps the downloaded body at 64 MiB (64 * 1048576 = 67108864 bytes); the HTTP client is given
// this limit.
constexpr size_t kMaxArchiveSize = 64 << 20;
constexpr uint64_t kMaxUnpackedSize = 256ull << 20;
constexpr uint64_t kMaxEntries = 20000;
// Dashboard reads a served file whole into memory, so this bounds what one request can take; a
// larger file is answered as not found.
constexpr uintmax_t kMaxServedFile = 64 << 20;

// Cuts at each slash and keeps empty parts: "a//b" gives "a", "", "b" and "/x" gives "", "x". The
// result has at least one part even for an empty name, which UnpackDashboard relies on when it
// calls front() and back().
std::vector<std::string> Split(std::string_view name) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    out.emplace_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Writes lower-case digits; the pin is lowered before it is compared with this text.
std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// Empties the folder but keeps the folder itself. Errors are ignored, so entries that cannot be
// removed stay behind.
void RemoveAllIn(const std::string& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

// Creates the file through the engine's file service when there is one, so that it gets the
// configured owner, as every other file the engine writes.
Status WriteFile(const std::string& path, zip_t* archive, zip_uint64_t index, uint64_t size,
                 const log::FileService* files) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so the data
  // cannot land in a file elsewhere. It says nothing about links in the folders above it.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  if (files != nullptr) {
    auto opened = files->OpenFile(path, kFlags, 0644);
    if (!opened.ok()) return opened.error();
    fd = *opened;
  } else {
    fd = ::open(path.c_str(), kFlags, 0644);
    if (fd < 0) return Error::New("open " + path + ": " + std::strerror(errno));
  }
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) {
    ::close(fd);
    return Error::New(std::string("open archive entry: ") + zip_strerror(archive));
  }
  std::vector<char> buf(64 * 1024);
  uint64_t total = 0;
  Status status = Ok();
  for (;;) {
    zip_int64_t n = zip_fread(file, buf.data(), buf.size());
    if (n < 0) {
      status = Error::New(std::string("read archive entry: ") + zip_file_strerror(file));
      break;
    }
    if (n == 0) break;
    // Counted before the write, so the block that would pass the stated size never reaches the
    // disk. An entry that ends early is accepted.
    total += static_cast<uint64_t>(n);
    // The stated size is checked, so an entry cannot unpack to more than it announced.
    if (total > size) {
      status = Error::New("archive entry larger than stated");
      break;
    }
    // A short write counts as a failure too. The partial file stays, and clearing the folder is
    // left to the caller.
    if (::write(fd, buf.data(), static_cast<size_t>(n)) != n) {
      status = Error::New("write " + path + ": " + std::strerror(errno));
      break;
    }
  }
  zip_fclose(file);
  ::close(fd);
  return status;
}

}  // namespace

namespace internal {

// Unpacks `archive` (bytes of a ZIP file) into `folder`, dropping one top folder when every
// file lies below the same one.
Status UnpackDashboard(const std::string& archive, const std::string& folder,
                       const log::FileService* file_service) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads from `archive` in place, so that string
  // must outlive the open archive, as it does within this call.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr)
    return Error::New(std::string("open archive: ") + zip_error_strerror(&error));
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip == nullptr) {
    // libzip takes over the source only when the open succeeds; after a failure it is still ours
    // to free.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Error::New("open archive: " + text);
  }
  // Ends the archive on each return path below. zip_discard drops the handle without writing
  // anything back.
  struct Closer {
    zip_t* z;
    ~Closer() { zip_discard(z); }
  } closer{zip};
  zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0 || static_cast<uint64_t>(count) > kMaxEntries) {
    return Error::New("archive has too many entries");
  }
  struct Entry {
    zip_uint64_t index;
    std::vector<std::string> parts;
    uint64_t size;
  };
  std::vector<Entry> files;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        (st.valid & ZIP_STAT_NAME) == 0) {
      return Error::New("read archive entry " + std::to_string(i));
    }
    std::string name = st.name;
    // Folder entries are skipped; the folders a file needs are made from its own path later, so an
    // empty folder in the archive does not appear on disk.
    if (!name.empty() && name.back() == '/') continue;
    zip_uint8_t os = 0;
    zip_uint32_t attributes = 0;
    // Archives made on Unix keep the file mode in the upper 16 bits of these attributes:
    // 0xA1FF0000 >> 16 is 0120777, a symbolic link.
    if (zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &os, &attributes) ==
            0 &&
        os == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16)) {
      return Error::New("archive entry " + name + " is a symbolic link");
    }
    // An entry without a stated size counts as 0, so WriteFile refuses it at its first byte.
    uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    total += size;
    if (total > kMaxUnpackedSize) return Error::New("archive unpacks to more than allowed");
    files.push_back({static_cast<zip_uint64_t>(i), Split(name), size});
  }
  // Holds only if each file has the same first part and something below it. "ui/index.html" and
  // "ui/js/a.js" lose "ui"; one more file "README" at the top keeps all paths as they are. This
  // pass must finish before the next one erases parts, because it compares against the first file.
  bool wrapped = true;
  for (const auto& f : files) {
    if (f.parts.front() != files.front().parts.front() || f.parts.size() < 2) wrapped = false;
  }
  for (auto& f : files) {
    if (wrapped) f.parts.erase(f.parts.begin());
    for (const auto& p : f.parts) {
      if (p == ".." || p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) {
        return Error::New("archive entry outside the dashboard folder");
      }
    }
    // An empty first part means an absolute path such as "/etc/x", and an empty last part leaves
    // no file name. The whole list passes these checks before the loop below writes its first
    // file.
    if (f.parts.empty() || f.parts.front().empty() || f.parts.back().empty()) {
      return Error::New("archive entry outside the dashboard folder");
    }
  }
  for (const auto& f : files) {
    fs::path target = folder;
    for (size_t i = 0; i + 1 < f.parts.size(); ++i) {
      // Empty and "." parts are dropped, so "a/./b//c" ends up as a/b/c.
      if (!f.parts[i].empty() && f.parts[i] != ".") target /= f.parts[i];
    }
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return Error::New("create folder " + target.string() + ": " + ec.message());
    TVX_RETURN_IF_ERROR(
        WriteFile((target / f.parts.back()).string(), zip, f.index, f.size, file_service));
  }
  return Ok();
}

}  // namespace internal

// Blocks the calling thread until the download and the unpacking are over. It returns nothing: an
// error goes to the log, if there is one, and the server runs on without a dashboard.
void Routes::CheckAndDownloadExternalUI(Server& server) {
  const std::string& folder = server.external_ui_;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0755);
  }
  // Anything already in the folder counts as an installed dashboard and is left alone, so a new
  // download needs the folder emptied first.
  if (fs::directory_iterator(folder, ec) != fs::directory_iterator()) return;
  auto log_error = [&](const Error& e) {
    if (server.logger_) server.logger_->Error("download external ui error: ", e.message());
  };
  if (server.logger_) server.logger_->Info("downloading external ui");
  std::string url = server.options_.external_ui_download_url;
  std::string pin;
  if (url.empty()) {
    url = QUARN_DASHBOARD_URL;
    pin = QUARN_DASHBOARD_SHA256;
    if (url.empty()) return log_error(Error::New("no default dashboard location in this build"));
  }
  // A pin travels as the URL's fragment, which is never sent: "...ui.zip#sha256=<hex>".
  if (auto hash = url.find('#'); hash != std::string::npos) {
    std::string fragment = url.substr(hash + 1);
    url.resize(hash);
    // The seven characters of "sha256=" are cut off, and this pin replaces the one from the build.
    // Any other fragment is dropped from the URL without effect.
    if (fragment.rfind("sha256=", 0) == 0) pin = fragment.substr(7);
  }
  for (auto& c : pin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (pin.empty() && url.rfind("http://", 0) == 0 && server.logger_) {
    server.logger_->Warn("external ui is downloaded over plain HTTP without a SHA-256 pin");
  }
  adapter::OutboundPtr detour;
  const std::string& tag = server.options_.external_ui_download_detour;
  if (!tag.empty()) {
    // A configured tag that does not resolve is an error and does not fall back to the default
    // outbound, so the download never takes a route other than the one asked for.
    detour = server.router_ ? server.router_->Outbound(tag) : nullptr;
    if (!detour) return log_error(Error::New("detour outbound not found: " + tag));
  } else {
    auto fallback = server.router_ ? server.router_->DefaultOutbound("tcp")
                                   : Result<adapter::OutboundPtr>(Error::New("no router"));
    if (!fallback.ok()) return log_error(fallback.error());
    detour = *fallback;
  }
  common::httpclient::Options options;
  options.dialer = detour;
  options.max_body_size = kMaxArchiveSize;
  options.timeout = std::chrono::minutes(2);
  // The captures live in this closure and not in the coroutine's frame, so `run` must stay in
  // scope until io.run() returns.
  auto run = [options, url]() -> asio::awaitable<Result<common::httpclient::Response>> {
    common::httpclient::Client client(options);
    common::httpclient::Request request;
    request.url = url;
    auto response = co_await client.Do(Context(), std::move(request));
    client.CloseIdleConnections();
    co_return response;
  };
  // On a loop of its own: the caller may be a thread of the engine's pool, which must not wait
  // for work queued behind it.
  asio::io_context io;
  auto future = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  // io.run() returns once the coroutine has ended, so the future is ready and get() does not wait.
  auto response = future.get();
  if (!response.ok()) return log_error(response.error());
  if (response->status != 200) {
    return log_error(Error::New("download external ui failed: " + response->Status()));
  }
  if (!pin.empty()) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The digest covers the archive exactly as received and is checked before any of it is
    // unpacked.
    SHA256(reinterpret_cast<const unsigned char*>(response->body.data()), response->body.size(),
           digest);
    if (Hex(digest, sizeof(digest)) != pin) {
      return log_error(Error::New("download external ui failed: SHA-256 mismatch"));
    }
  }
  auto files = ServiceFromContext<log::FileService>(server.ctx_);
  if (Status s = internal::UnpackDashboard(response->body, folder, files.get()); !s.ok()) {
    // A half-unpacked folder would pass for an installed dashboard at the next start. Emptying it
    // lets that start try again.
    RemoveAllIn(folder);
    return log_error(s.error());
  }
}

asio::awaitable<void> Routes::Dashboard() {
  const auto& seg = ex.Segments();
  fs::path path = s.external_ui_;
  // Starts at 1 because the first segment is the route's own and not part of the file path.
  for (size_t i = 1; i < seg.size(); ++i) {
    const std::string& p = seg[i];
    // Segments arrive percent-decoded, so one can hold a slash: "a%2Fb" is the single segment
    // "a/b", and it is refused rather than read as two levels.
    if (p == ".." || p.find('/') != std::string::npos || p.find('\0') != std::string::npos) {
      co_return co_await NotFound();
    }
    if (!p.empty() && p != ".") path /= p;
  }
  std::error_code ec;
  if (fs::is_directory(path, ec)) path /= "index.html";
  // Links inside the folder must not lead out of it either.
  auto real = fs::weakly_canonical(path, ec);
  auto root = fs::weakly_canonical(s.external_ui_, ec);
  // Compares whole path components: with root /srv/ui, the path /srv/ui2/x stops at "ui2", where a
  // comparison of plain text would accept it. Only if all of the root is matched does the file lie
  // below it.
  auto [end, unused] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (ec || end != root.end() || !fs::is_regular_file(real, ec)) co_return co_await NotFound();
  // On an error file_size returns the largest uintmax_t, which is above the limit too and so ends
  // in the same reply.
  if (fs::file_size(real, ec) > kMaxServedFile) co_return co_await NotFound();
  std::ifstream in(real, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".webmanifest", "application/manifest+json"}};
  std::string type = "application/octet-stream";
  for (const auto& [ext, mime] : kTypes) {
    // The match is exact and looks at the last extension only: "app.js.map" and "A.HTML" both keep
    // the binary default.
    if (real.extension() == ext) type = mime;
  }
  co_await ex.Reply(200, std::move(body), type);
}

}  // namespace tarvex::experimental::clashapi
