#include "core/v2/wininstall/driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include "core/v2/wininstall/errors.h"

namespace core::v2::wininstall {

namespace {

using tarvex::Result;
using tarvex::Status;

constexpr size_t kMaxKeyFileBytes = 4096;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    size_t comma = s.find(',', pos);
    out.push_back(Trim(s.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

// Whether `path` exists, looked up without following a link at its end.
Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return ErrDriverIdentity();
}

// The plain decimal value of a key file entry.
std::optional<uint32_t> KeyNumber(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes every missing folder of `path` (below an existing root-owned one), mode 0755.
bool MakeFolders(const std::string& path) {
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string folder = pos == std::string::npos ? path : path.substr(0, pos);
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) return true;
  }
}

}  // namespace

DriverPlaces BuildDriverPlaces() { return DriverPlaces{QUARN_DRIVER_ROOT}; }

Status SystemDriverFile::Close() {
  Status result = tarvex::Ok();
  if (!file_.valid()) result = tarvex::Error::New("invalid argument");
  file_.Reset();
  ancestors_.clear();
  return result;
}

Result<SystemDriverFile> OpenSystemDriverFile(const std::string& path) {
  if (!IsCleanAbsolute(path) || path == "/") return ErrReleaseValidation();
  SystemDriverFile out;
  out.path_ = path;
  std::optional<dev_t> device;
  auto open = [&](const std::string& p, bool folder, bool drive_root) -> Result<UniqueFd> {
    FileInfo info;
    TVX_ASSIGN_OR_RETURN(UniqueFd fd, OpenVerifiedLinks(p, folder, drive_root, !folder, &info));
    if (device && *device != info.device) return ErrReleaseValidation();
    device = info.device;
    if (!folder) out.info_ = info;
    return fd;
  };
  TVX_ASSIGN_OR_RETURN(UniqueFd root, open("/", true, true));
  out.ancestors_.push_back(std::move(root));
  const size_t last = path.rfind('/');
  for (size_t pos = path.find('/', 1); pos != std::string::npos && pos <= last;
       pos = path.find('/', pos + 1)) {
    TVX_ASSIGN_OR_RETURN(UniqueFd folder, open(path.substr(0, pos), true, false));
    out.ancestors_.push_back(std::move(folder));
  }
  TVX_ASSIGN_OR_RETURN(out.file_, open(path, false, false));
  return out;
}

std::string_view ExpectedDigest(std::string_view name) {
  for (const DriverDigest& d : kDriverDigests) {
    if (d.name == name) return d.sha256;
  }
  return {};
}

Result<SystemDriverFile> VerifyDriverFile(const std::string& path, std::string_view digest) {
  auto file = OpenSystemDriverFile(path);
  if (!file.ok()) return ErrDriverIdentity();
  if (file->info().size > kMaxDriverFileBytes ||
      !VerifyContent(file->fd(), digest, file->info().size)) {
    (void)file->Close();
    return ErrDriverIdentity();
  }
  return file;
}

InfDetails ParseInf(std::string_view text) {
  InfDetails out;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
  std::string current;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    line = Trim(line);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      current = AsciiLower(Trim(line.substr(1, line.size() - 2)));
      continue;
    }
    size_t eq = line.find('=');
    std::string key = eq == std::string_view::npos ? std::string() : AsciiLower(Trim(line.substr(0, eq)));
    std::string value(Trim(eq == std::string_view::npos ? line : line.substr(eq + 1)));
    sections[current].emplace_back(std::move(key), std::move(value));
  }
  for (const auto& [key, value] : sections["version"]) {
    if (key == "driverver") {
      auto parts = SplitCommas(value);
      if (parts.size() == 2) out.version = std::string(parts[1]);
    }
  }
  // Each manufacturer line names its models section and the decorated ones beside it.
  for (const auto& [key, value] : sections["manufacturer"]) {
    auto parts = SplitCommas(value);
    std::string base = AsciiLower(parts[0]);
    std::vector<std::string> models = {base};
    for (size_t i = 1; i < parts.size(); ++i) models.push_back(base + "." + AsciiLower(parts[i]));
    for (const std::string& model : models) {
      for (const auto& [unused, device] : sections[model]) {
        auto ids = SplitCommas(device);
        for (size_t i = 1; i < ids.size(); ++i) out.hardware_ids.emplace_back(ids[i]);
      }
    }
  }
  return out;
}

Status VerifiedDriver::VerifyPackage(const std::string& folder) {
  for (const DriverDigest& d : kDriverDigests) {
    auto file = VerifyDriverFile(folder + "/" + std::string(d.name), d.sha256);
    if (!file.ok()) return ErrDriverIdentity();
    files_.push_back(std::move(*file));
  }
  return tarvex::Ok();
}

Result<size_t> VerifiedDriver::InstalledPackages() {
  const std::string store = places_.StoreDir();
  TVX_ASSIGN_OR_RETURN(bool present, Exists(store));
  if (!present) return size_t{0};
  // The store folder is listed through a descriptor of the verified opener.
  FileInfo info;
  auto store_fd = OpenVerifiedLinks(store, true, false, false, &info);
  if (!store_fd.ok()) return ErrDriverIdentity();
  int list_fd = ::openat(store_fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return ErrDriverIdentity();
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return ErrDriverIdentity();
  }
  std::vector<std::string> packages;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (packages.size() >= kMaxStorePackages) {
      ::closedir(dir);
      return ErrDriverIdentity();
    }
    packages.emplace_back(name);
  }
  ::closedir(dir);

  size_t count = 0;
  for (const std::string& package : packages) {
    const std::string folder = store + "/" + package;
    // Every INF of the package folder; the folder must be a plain folder of the store.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return ErrDriverIdentity();
    std::vector<std::string> infs;
    if (S_ISDIR(st.st_mode)) {
      DIR* pdir = ::opendir(folder.c_str());
      if (pdir == nullptr) return ErrDriverIdentity();
      while (dirent* e = ::readdir(pdir)) {
        std::string n = e->d_name;
        if (n.size() > 4 && AsciiLower(n.substr(n.size() - 4)) == ".inf") infs.push_back(n);
      }
      ::closedir(pdir);
    } else {
      // A link or other object standing in the store: refused when it points at a package.
      if (S_ISLNK(st.st_mode)) return ErrDriverIdentity();
      continue;
    }
    for (const std::string& inf : infs) {
      auto file = OpenSystemDriverFile(folder + "/" + inf);
      if (!file.ok()) return ErrDriverIdentity();
      auto text = ReadAtMost(file->fd(), static_cast<size_t>(kMaxDriverFileBytes) + 1);
      (void)file->Close();
      if (!text.ok() || text->size() > static_cast<size_t>(kMaxDriverFileBytes)) {
        return ErrDriverIdentity();
      }
      InfDetails details = ParseInf(*text);
      bool ours = false;
      for (const std::string& id : details.hardware_ids) ours = ours || EqualsNoCase(id, kDriverHardwareId);
      if (!ours) continue;
      if (details.version != kDriverVersion || !EqualsNoCase(inf, kDriverInf)) {
        return ErrDriverIdentity();
      }
      TVX_RETURN_IF_ERROR(VerifyPackage(folder));
      ++count;
    }
  }
  return count;
}

bool AcceptedImagePath(const DriverPlaces& places, std::string_view image_path) {
  return EqualsNoCase(image_path, places.Binary()) ||
         EqualsNoCase(image_path, "\\SystemRoot\\System32\\drivers\\wintun.sys") ||
         EqualsNoCase(image_path, "System32\\drivers\\wintun.sys");
}

Status VerifiedDriver::VerifyService(bool required) {
  const std::string key = places_.ServiceKey();
  TVX_ASSIGN_OR_RETURN(bool present, Exists(key));
  if (!present) {
    if (!required) return VerifyBinary(false);
    return ErrDriverIdentity();
  }
  // The key file: root's, writable by nobody else (the key's owner and access rule).
  auto file = OpenSystemDriverFile(key);
  if (!file.ok()) return ErrDriverIdentity();
  auto text = ReadAtMost(file->fd(), kMaxKeyFileBytes + 1);
  (void)file->Close();
  if (!text.ok() || text->size() > kMaxKeyFileBytes) return ErrDriverIdentity();
  std::map<std::string, std::string> values;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return ErrDriverIdentity();
    std::string name(line.substr(0, eq));
    if (!values.emplace(name, std::string(line.substr(eq + 1))).second) return ErrDriverIdentity();
  }
  auto type = values.count("Type") ? KeyNumber(values["Type"]) : std::nullopt;
  auto start = values.count("Start") ? KeyNumber(values["Start"]) : std::nullopt;
  if (type != 1u || start != 3u || values.count("ImagePath") == 0 ||
      !AcceptedImagePath(places_, values["ImagePath"])) {
    return ErrDriverIdentity();
  }
  return VerifyBinary(true);
}

Status VerifiedDriver::VerifyBinary(bool required) {
  const std::string binary = places_.Binary();
  TVX_ASSIGN_OR_RETURN(bool present, Exists(binary));
  if (!present) return required ? Status(ErrDriverIdentity()) : tarvex::Ok();
  auto file = VerifyDriverFile(binary, kWintunSysSha256);
  if (!file.ok()) return ErrDriverIdentity();
  files_.push_back(std::move(*file));
  return tarvex::Ok();
}

void VerifiedDriver::Close() {
  for (SystemDriverFile& f : files_) (void)f.Close();
  files_.clear();
}

Result<std::string> PrepareDriverPackage(const PackageSteps& steps) {
  auto count = steps.installed();
  if (!count.ok()) return ErrDriverIdentity();
  if (!steps.verify_service().ok()) return ErrDriverIdentity();
  if (*count > 0) return std::string(kOriginPreexisting);
  if (!steps.publish().ok()) return ErrDriverIdentity();
  count = steps.installed();
  if (!count.ok() || *count == 0) return ErrDriverIdentity();
  return std::string(kOriginInstalled);
}

Status PublishPackage(const DriverPlaces& places,
                      const std::vector<SystemDriverFile>& release_package) {
  if (release_package.size() < kDriverDigests.size()) return ErrDriverIdentity();
  const std::string store = places.StoreDir();
  if (!MakeFolders(store)) return ErrDriverIdentity();
  const std::string final_dir = store + "/wintun.inf_amd64_" +
                                std::string(ExpectedDigest(kDriverInf).substr(0, 16));
  const std::string temp_dir = store + "/.publishing-" + std::to_string(::getpid());
  ::mkdir(temp_dir.c_str(), 0755);
  bool ok = true;
  for (size_t i = 0; i < kDriverDigests.size() && ok; ++i) {
    const SystemDriverFile& src = release_package[i];
    const std::string name = src.path().substr(src.path().rfind('/') + 1);
    auto bytes = ReadAtMost(src.fd(), static_cast<size_t>(kMaxDriverFileBytes) + 1);
    // What is copied must be what was checked.
    ok = bytes.ok() && ExpectedDigest(name).size() == 64 &&
         static_cast<int64_t>(bytes->size()) == src.info().size;
    if (!ok) break;
    const std::string dst = temp_dir + "/" + name;
    int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    ok = fd >= 0 && ::fchmod(fd, 0644) == 0 && WriteAll(fd, *bytes) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
  }
  if (ok) ok = ::rename(temp_dir.c_str(), final_dir.c_str()) == 0;
  if (!ok) {
    for (const DriverDigest& d : kDriverDigests) {
      ::unlink((temp_dir + "/" + std::string(d.name)).c_str());
    }
    ::rmdir(temp_dir.c_str());
    return ErrDriverIdentity();
  }
  return tarvex::Ok();
}

Result<VerifiedDriver> PrepareVerifiedDriver(const std::string& release_dir,
                                             const DriverPlaces& places) {
  VerifiedDriver driver(places);
  auto fail = [&driver]() -> Result<VerifiedDriver> {
    driver.Close();
    return ErrDriverIdentity();
  };
  if (!driver.VerifyPackage(release_dir + "/" + std::string(kDriverFolder)).ok()) return fail();
  const size_t release_files = driver.held();
  PackageSteps steps;
  steps.installed = [&driver] { return driver.InstalledPackages(); };
  steps.verify_service = [&driver] { return driver.VerifyService(false); };
  steps.publish = [&driver, &places, release_files] {
    if (driver.held() < release_files) return Status(ErrDriverIdentity());
    return PublishPackage(places, driver.files());
  };
  auto origin = PrepareDriverPackage(steps);
  if (!origin.ok()) return fail();
  driver.set_origin(std::move(*origin));
  return driver;
}

}  // namespace core::v2::wininstall
