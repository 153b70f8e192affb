/*
 * Stores the proxy settings as a small JSON file and converts between its text, the settings
 * structure and the snapshot map. Reading goes through `Query`, which loads the bounded text and
 * parses it; a change reads the present settings first, replaces the given fields and writes the
 * whole file anew. `Restore` turns a snapshot into such a change, so it takes the same path.
 * Nothing is cached between calls: the file is the only state. Failures come back as errors that
 * name the path or the member concerned.
 */
#include "tarvex/common/settings/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

namespace tarvex::common::settings {
namespace {

// These names serve both as JSON members and, except for `ProxyEnable`, as snapshot entries.
// Renaming one makes files and snapshots saved earlier unreadable or silently incomplete.
constexpr const char* kFlags = "Flags";
constexpr const char* kProxyEnable = "ProxyEnable";
constexpr const char* kProxyServer = "ProxyServer";
constexpr const char* kProxyOverride = "ProxyOverride";
constexpr const char* kAutoConfigUrl = "AutoConfigURL";

Error SystemError(std::string_view what, const std::string& path, int err) {
  std::error_code code(err, std::system_category());
  return Error::FromCode(code, std::string(what) + " " + path + ": " + code.message());
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Gives the descriptor up and leaves -1 behind, so the destructor does not close it again. A
  // second close could hit an unrelated file that got the same number meanwhile.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes `dir` and its missing parents with mode 0700.
Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::New("not a folder: " + dir);
  }
  // The recursion ends because "/" and "." are their own parents; parents are made before the
  // child.
  std::string parent = DirName(dir);
  if (parent != dir) TVX_RETURN_IF_ERROR(MakeDirs(parent));
  // EEXIST is accepted since another process may make the folder between the check above and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return SystemError("mkdir", dir, errno);
  }
  return Ok();
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // One write may take only part of the data, so the loop drops what was taken and goes on with
    // the rest. An interrupted call wrote nothing and is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<uint32_t> ParseFlagsText(const std::string& text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "3" passes, while "", "3x", "-1" and "4294967296" are
  // refused. `from_chars` skips no leading spaces.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Error::New("invalid flags value \"" + text + "\"");
  }
  return value;
}

}  // namespace

Result<std::string> DefaultSettingsFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative XDG_CONFIG_HOME counts as unset and HOME is tried instead.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.config";
  } else {
    return Error::New("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  }
  return base + "/quarnvpn/internet-settings.json";
}

Result<InternetSettings> ParseSettingsFile(std::string_view text) {
  // The last argument turns exceptions off; a syntax error yields a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return Error::New("proxy settings file: not valid JSON");
  if (!doc.is_object()) return Error::New("proxy settings file: not a JSON object");
  InternetSettings settings;
  // An absent member leaves `out` as it was, so the defaults of `settings` survive. A member of
  // the wrong type is an error and not a default; negative numbers and fractions fail the unsigned
  // test.
  auto number = [&](const char* name, uint32_t& out) -> Status {
    auto it = doc.find(name);
    if (it == doc.end()) return Ok();
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
      return Error::New(std::string("proxy settings file: ") + name + " is not a 32-bit number");
    }
    out = it->get<uint32_t>();
    return Ok();
  };
  auto text_value = [&](const char* name, std::string& out) -> Status {
    auto it = doc.find(name);
    if (it == doc.end()) return Ok();
    if (!it->is_string()) {
      return Error::New(std::string("proxy settings file: ") + name + " is not a text");
    }
    out = it->get<std::string>();
    return Ok();
  };
  // With "Flags" present, "ProxyEnable" is not even checked for its type. Without it, any nonzero
  // "ProxyEnable" adds the proxy bit to direct access.
  if (doc.contains(kFlags)) {
    TVX_RETURN_IF_ERROR(number(kFlags, settings.flags));
  } else {
    uint32_t enable = 0;
    TVX_RETURN_IF_ERROR(number(kProxyEnable, enable));
    settings.flags = kProxyTypeDirect | (enable != 0 ? kProxyTypeProxy : 0);
  }
  TVX_RETURN_IF_ERROR(text_value(kProxyServer, settings.proxy_server));
  TVX_RETURN_IF_ERROR(text_value(kProxyOverride, settings.proxy_override));
  TVX_RETURN_IF_ERROR(text_value(kAutoConfigUrl, settings.auto_config_url));
  return settings;
}

std::string FormatSettingsFile(const InternetSettings& settings) {
  // The ordered type keeps the members in the order they are added here; the plain one would sort
  // them by name.
  nlohmann::ordered_json doc;
  doc[kFlags] = settings.flags;
  doc[kProxyEnable] = settings.ProxyEnable();
  doc[kProxyServer] = settings.proxy_server;
  doc[kProxyOverride] = settings.proxy_override;
  doc[kAutoConfigUrl] = settings.auto_config_url;
  // Texts come from callers and the desktop; invalid UTF-8 is replaced, never thrown about.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<InternetSettings> FileSystemProxySettings::Query() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist means defaults. A file that cannot be opened for another
    // reason must fail, or a later change would overwrite it with defaults.
    if (errno == ENOENT) return InternetSettings();
    return SystemError("open", path_, errno);
  }
  FdCloser closer(fd);
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path_, errno);
    }
    if (n == 0) break;
    // Tested before appending, so `text` never grows past the limit: 65536 bytes are accepted, one
    // more is refused.
    if (text.size() + static_cast<size_t>(n) > kMaxSettingsFileSize) {
      return Error::New("proxy settings file " + path_ + " is too large");
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  auto settings = ParseSettingsFile(text);
  if (!settings.ok()) return Error::Wrap(path_, settings.error());
  return settings;
}

Status FileSystemProxySettings::Write(const InternetSettings& settings) {
  std::string dir = DirName(path_);
  TVX_RETURN_IF_ERROR(MakeDirs(dir));
  // The temporary file sits beside the target because a rename works only within one file system.
  // `mkostemp` replaces the six X in place, so `temp` then holds the real name.
  std::string temp = path_ + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return SystemError("create", temp, errno);
  FdCloser closer(fd);
  Status written = WriteAll(fd, FormatSettingsFile(settings), temp);
  // Each step runs only if those before it succeeded. The data is synced before the rename, so
  // that after a crash the new name does not stand for a file whose contents never reached the
  // disk.
  if (written.ok() && ::fsync(fd) != 0) written = SystemError("sync", temp, errno);
  // Closed by hand because close can report a write error, which the destructor would drop.
  if (written.ok() && ::close(closer.release()) != 0) written = SystemError("close", temp, errno);
  if (written.ok() && ::rename(temp.c_str(), path_.c_str()) != 0) {
    written = SystemError("rename", temp, errno);
  }
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename itself reaches the disk with the folder.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open the folder is not an error: the new settings are already in place, and only
  // their durability is less certain.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return Ok();
}

Status FileSystemProxySettings::SetPerConnectionOptions(const PerConnectionOptions& options) {
  // A file that cannot be read or parsed stops the change here, so it is left as it is and not
  // replaced.
  TVX_ASSIGN_OR_RETURN(InternetSettings settings, Query());
  if (options.flags) settings.flags = *options.flags;
  // An empty text that is set clears the field; an option that is not set keeps the file's value.
  if (options.proxy_server) settings.proxy_server = *options.proxy_server;
  if (options.proxy_bypass) settings.proxy_override = *options.proxy_bypass;
  if (options.auto_config_url) settings.auto_config_url = *options.auto_config_url;
  return Write(settings);
}

Status FileSystemProxySettings::Notify(SettingsNotice) { return Ok(); }

Result<SettingsSnapshot> FileSystemProxySettings::Snapshot() {
  TVX_ASSIGN_OR_RETURN(InternetSettings settings, Query());
  // "ProxyEnable" is left out because it is derived from the flags on every write.
  return SettingsSnapshot{
      {kFlags, std::to_string(settings.flags)},
      {kProxyServer, settings.proxy_server},
      {kProxyOverride, settings.proxy_override},
      {kAutoConfigUrl, settings.auto_config_url},
  };
}

Status FileSystemProxySettings::Restore(const SettingsSnapshot& snapshot) {
  // Entries are gathered first and written once at the end, so an unknown name or a bad number
  // leaves the file untouched. A setting the snapshot lacks keeps its present value.
  PerConnectionOptions options;
  for (const auto& [name, value] : snapshot) {
    if (name == kFlags) {
      TVX_ASSIGN_OR_RETURN(options.flags, ParseFlagsText(value));
    } else if (name == kProxyServer) {
      options.proxy_server = value;
    } else if (name == kProxyOverride) {
      options.proxy_bypass = value;
    } else if (name == kAutoConfigUrl) {
      options.auto_config_url = value;
    } else {
      return Error::New("unknown proxy setting " + name);
    }
  }
  return SetPerConnectionOptions(options);
}

}  // namespace tarvex::common::settings
