/*
 * Turns a build identifier and an image path into a set of open descriptors for a fully checked
 * release. Text checks come first, then every folder from "/" downwards, the manifest, each listed
 * file and, on request, the ready marker; a step runs only when those before it passed. The
 * descriptors gather in one `Locked`, which also records the identities of the helper and
 * application files. `VerifyImage` later compares a running process with such a recorded identity,
 * so it depends on a successful open.
 */
#include "core/v2/wininstall/release.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/v2/qcommon/build_id.h"
#include "core/v2/wininstall/errors.h"
#include "core/v2/wininstall/owner.h"

namespace core::v2::wininstall {

namespace {

using tarvex::Result;
using tarvex::Status;

// Whether the object holds exactly `keys`, each once.
bool HasExactKeys(const nlohmann::json& object, std::initializer_list<const char*> keys) {
  // Equal counts rule out extra keys, so finding each of the distinct `keys` leaves nothing
  // unknown in the object.
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

// Takes JSON integers only: 1.0 and 4.0 are floating point to the parser and fail, as does a
// number too large for 64 bits. The unsigned branch must come first, because `is_number_integer`
// is also true for unsigned values and would let one above the int64 maximum turn negative.
bool ReadInteger(const nlohmann::json& value, int64_t* out) {
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    *out = value.get<int64_t>();
    return true;
  }
  return false;
}

// Adds a slash only where one is missing, so root "/" gives "/QuarnVPN" and not "//QuarnVPN". The
// opener compares paths byte for byte with the kernel's, so a doubled slash would fail there.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

std::string_view ProgramFilesRoot() { return QUARN_PROGRAM_FILES; }

Result<Manifest> ParseManifest(std::string_view text, std::string_view build_id) {
  // Without exceptions: a malformed document, or anything but white space after the object,
  // gives a discarded value.
  nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  // The key check must precede the lookups below: `operator[]` on a mutable object inserts a null
  // for a missing key, and throws on a value such as an array or a string.
  if (doc.is_discarded() || !HasExactKeys(doc, {"version", "build", "files"})) {
    return ErrReleaseValidation();
  }
  Manifest manifest;
  if (!ReadInteger(doc["version"], &manifest.version) || manifest.version != 1) {
    return ErrReleaseValidation();
  }
  if (!doc["build"].is_string() || doc["build"].get<std::string>() != build_id) {
    return ErrReleaseValidation();
  }
  manifest.build = doc["build"].get<std::string>();
  const nlohmann::json& files = doc["files"];
  // The count is bounded before `reserve`, so the document cannot ask for an arbitrarily large
  // list.
  if (!files.is_array() || files.size() < kMinEntries || files.size() > kMaxEntries) {
    return ErrReleaseValidation();
  }
  manifest.files.reserve(files.size());
  for (const auto& item : files) {
    // The types are tested before `get<std::string>()`, which throws on a mismatch.
    if (!HasExactKeys(item, {"path", "sha256", "size"}) || !item["path"].is_string() ||
        !item["sha256"].is_string()) {
      return ErrReleaseValidation();
    }
    Entry entry;
    entry.path = item["path"].get<std::string>();
    entry.sha256 = item["sha256"].get<std::string>();
    if (!ReadInteger(item["size"], &entry.size)) return ErrReleaseValidation();
    manifest.files.push_back(std::move(entry));
  }
  return manifest;
}

Result<std::string> ReleaseDir(std::string_view root, std::string_view build_id) {
  // Hexadecimal digits cannot contain "/" or "..", so the identifier adds exactly one folder name
  // to the path.
  if (!IsLowerHex64(build_id) || !IsCleanAbsolute(root)) return ErrReleaseValidation();
  return Join(Join(Join(root, kAppName), "releases"), build_id);
}

Result<std::string> ReleaseDir() {
  return ReleaseDir(ProgramFilesRoot(), qcommon::kBuildIdentifier);
}

Result<Locked> OpenReleaseIn(std::string_view root, std::string_view build_id,
                             std::string_view image_path, bool require_ready) {
  TVX_ASSIGN_OR_RETURN(std::string dir, ReleaseDir(root, build_id));
  size_t slash = image_path.rfind('/');
  // The image must lie directly in the release folder: for ".../sub/QuarnVPN" the part before the
  // last slash ends in "/sub" and differs from `dir`.
  if (slash == std::string_view::npos || image_path.substr(0, slash) != dir) {
    return ErrReleaseValidation();
  }
  std::string_view image_name = image_path.substr(slash + 1);
  if (image_name != kHelperName && image_name != kAppName) return ErrReleaseValidation();

  // Every descriptor opened below lands in `locked`, whose end closes them on any failure.
  Locked locked;
  locked.dir_ = dir;
  // Empty until "/" is opened; from then on every object must lie on the same device as "/".
  std::optional<dev_t> device;
  // Opens and checks one object and stores its descriptor in `locked`. The returned number is
  // borrowed: it stays valid while `locked` holds it, also when the vector grows, and callers must
  // not close it.
  auto hold = [&](const std::string& path, bool folder, bool drive_root,
                  FileInfo* info) -> Result<int> {
    FileInfo got;
    TVX_ASSIGN_OR_RETURN(UniqueFd fd, OpenVerifiedLinks(path, folder, drive_root, false, &got));
    if (device && *device != got.device) return ErrReleaseValidation();
    device = got.device;
    if (info != nullptr) *info = got;
    locked.files_.push_back(std::move(fd));
    return locked.files_.back().get();
  };

  // "/" and every folder down to the release folder, from the top.
  TVX_RETURN_IF_ERROR(hold("/", true, true, nullptr));
  // For "/opt/QuarnVPN/releases/<id>" this holds "/opt", "/opt/QuarnVPN", "/opt/QuarnVPN/releases"
  // and, once no slash is left, the whole path.
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    std::string folder = pos == std::string::npos ? dir : dir.substr(0, pos);
    TVX_RETURN_IF_ERROR(hold(folder, true, false, nullptr));
    if (pos == std::string::npos) break;
  }

  TVX_ASSIGN_OR_RETURN(int manifest_fd, hold(Join(dir, kManifestName), false, false, nullptr));
  // One byte more than allowed is requested, so an oversized manifest shows up as too long instead
  // of being cut to a length that passes.
  TVX_ASSIGN_OR_RETURN(std::string text, ReadAtMost(manifest_fd, kMaxManifestBytes + 1));
  if (text.size() > kMaxManifestBytes) return ErrReleaseValidation();
  TVX_ASSIGN_OR_RETURN(Manifest manifest, ParseManifest(text, build_id));

  // `seen_lower` refuses two paths that differ only in letter case, `seen_exact` serves the check
  // of required names after the loop, and `opened_folders` keeps a shared folder from being opened
  // twice.
  std::set<std::string> seen_lower;
  std::set<std::string> seen_exact;
  std::set<std::string> opened_folders;
  for (const Entry& entry : manifest.files) {
    std::string lower = AsciiLower(entry.path);
    if (!SafeRelative(entry.path) || seen_lower.count(lower) != 0 || !IsLowerHex64(entry.sha256) ||
        entry.size < 0 || entry.size > kMaxFileSize) {
      return ErrReleaseValidation();
    }
    seen_lower.insert(lower);
    seen_exact.insert(entry.path);
    // Parents come before the file: "a/b/c.so" holds "a", then "a/b".
    for (size_t pos = entry.path.find('/'); pos != std::string::npos;
         pos = entry.path.find('/', pos + 1)) {
      std::string sub = entry.path.substr(0, pos);
      if (opened_folders.insert(sub).second) {
        TVX_RETURN_IF_ERROR(hold(Join(dir, sub), true, false, nullptr));
      }
    }
    FileInfo info;
    TVX_ASSIGN_OR_RETURN(int fd, hold(Join(dir, entry.path), false, false, &info));
    if (!VerifyContent(fd, entry.sha256, entry.size)) return ErrReleaseValidation();
    // Recorded only after the content matched, so an identity stands for a file whose digest was
    // checked.
    if (entry.path == kHelperName) locked.identity_ = info;
    if (entry.path == kAppName) locked.app_identity_ = info;
  }
  // The required files under their exact names: a copy listed in another letter case would
  // pass a case-blind check yet leave its identity unrecorded, and the helper would then
  // refuse every owner.
  for (std::string_view required : {kAppName, kHelperName, kCoreLibraryName}) {
    if (seen_exact.count(std::string(required)) == 0) return ErrReleaseValidation();
  }

  if (require_ready) {
    TVX_ASSIGN_OR_RETURN(int ready_fd, hold(Join(dir, kReadyName), false, false, nullptr));
    // The marker must be the bare identifier. Reading past its 64 bytes reveals anything appended:
    // a final newline makes 65 bytes and fails.
    TVX_ASSIGN_OR_RETURN(std::string ready, ReadAtMost(ready_fd, build_id.size() + 2));
    if (ready != build_id) return ErrReleaseValidation();
  }
  return locked;
}

Result<Locked> OpenRelease(std::string_view image_path, bool require_ready) {
  return OpenReleaseIn(ProgramFilesRoot(), qcommon::kBuildIdentifier, image_path, require_ready);
}

Status Locked::VerifyImage(const OwnerProcess& process, std::string_view name,
                           const std::optional<FileInfo>& identity) const {
  // The process is checked here and again at the end, so the /proc answers in between belong to
  // this process and not to a later one with the same pid.
  if (!identity || !ProcessAlive(process)) return ErrReleaseValidation();
  std::string exe = "/proc/" + std::to_string(process.pid()) + "/exe";
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
  // `readlink` cuts silently, so a completely filled buffer may hold a partial path and counts as
  // failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return ErrReleaseValidation();
  std::string expected = Join(dir_, name);
  // Linux appends " (deleted)" to this link once the image is unlinked, so a removed image fails
  // here.
  if (std::string_view(buf, static_cast<size_t>(n)) != expected) return ErrReleaseValidation();
  // The running image itself (through the link, whatever its name is now) and the file at the
  // release's path must both be the recorded file.
  struct stat running {};
  if (::stat(exe.c_str(), &running) != 0) return ErrReleaseValidation();
  FileInfo on_disk;
  auto fd = OpenVerifiedLinks(expected, false, false, false, &on_disk);
  if (!fd.ok() || !on_disk.SameObject(*identity) || running.st_dev != identity->device ||
      running.st_ino != identity->inode || !ProcessAlive(process)) {
    return ErrReleaseValidation();
  }
  return tarvex::Ok();
}

}  // namespace core::v2::wininstall
