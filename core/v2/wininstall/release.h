#pragma once

// The protected release folder: <program files>/QuarnVPN/releases/<build identifier>, with the
// manifest "release.json", the files it lists and the ready marker "release.ready".
//
// `OpenRelease` opens every folder from "/" down to the release folder, the manifest, every
// listed file (checking its size and SHA-256) and, when asked, the ready marker, all through
// the verified opener, and keeps every descriptor in the returned `Locked` until `Close`, so
// the release stays pinned while its holder runs. The helper and the core library use the same
// code; every failure is `ErrReleaseValidation()` with no cause.
//
// Names on this system: the application "QuarnVPN", the helper "QuarnVPNHelper" and the core
// library "libquarnvpn-core.so"; each must be listed under exactly that name.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/v2/wininstall/verified_open.h"
#include "tarvex/common/error.h"

namespace core::v2::wininstall {

inline constexpr std::string_view kAppName = "QuarnVPN";
inline constexpr std::string_view kHelperName = "QuarnVPNHelper";
inline constexpr std::string_view kCoreLibraryName = "libquarnvpn-core.so";
inline constexpr std::string_view kManifestName = "release.json";
inline constexpr std::string_view kReadyName = "release.ready";
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;
inline constexpr size_t kMinEntries = 3;
inline constexpr size_t kMaxEntries = 2048;

// The root under which releases are installed (the build's program-files setting).
std::string_view ProgramFilesRoot();

struct Entry {
  std::string path;
  std::string sha256;
  int64_t size = 0;
};

struct Manifest {
  int64_t version = 0;
  std::string build;
  std::vector<Entry> files;
};

// Decodes "release.json": one JSON object with exactly the keys "version" (1), "build" (equal
// to `build_id`) and "files" (3 to 2048 objects with exactly "path", "sha256" and "size");
// nothing but white space after it. The per-entry rules are `OpenRelease`'s.
tarvex::Result<Manifest> ParseManifest(std::string_view text, std::string_view build_id);

// The release folder under `root`; fails unless `build_id` is 64 lower-case hexadecimal digits
// and `root` is an absolute path in clean form.
tarvex::Result<std::string> ReleaseDir(std::string_view root, std::string_view build_id);
// The release folder of this build.
tarvex::Result<std::string> ReleaseDir();

class OwnerProcess;

// An opened, verified release. Move-only; `Close` (also run by the destructor) releases every
// held descriptor and may be called more than once.
class Locked {
 public:
  Locked() = default;
  Locked(Locked&&) = default;
  Locked& operator=(Locked&&) = default;
  ~Locked() { Close(); }

  const std::string& Dir() const { return dir_; }
  // The listed "QuarnVPNHelper" and "QuarnVPN" files.
  const std::optional<FileInfo>& identity() const { return identity_; }
  const std::optional<FileInfo>& app_identity() const { return app_identity_; }
  // How many descriptors are held.
  size_t held() const { return files_.size(); }

  void Close() { files_.clear(); }

  // The image check: the running image of `process` is the release's file `name` and is the
  // very file recorded as `identity` (same device and inode). `ErrReleaseValidation()` on any
  // failure, also when the process has ended.
  tarvex::Status VerifyImage(const OwnerProcess& process, std::string_view name,
                             const std::optional<FileInfo>& identity) const;

 private:
  friend tarvex::Result<Locked> OpenReleaseIn(std::string_view, std::string_view, std::string_view,
                                              bool);
  std::string dir_;
  std::vector<UniqueFd> files_;
  std::optional<FileInfo> identity_;
  std::optional<FileInfo> app_identity_;
};

// Opens the release of `build_id` under `root` for the program image at `image_path` (which
// must be the release's "QuarnVPNHelper" or "QuarnVPN"), requiring "release.ready" when
// `require_ready` is set.
tarvex::Result<Locked> OpenReleaseIn(std::string_view root, std::string_view build_id,
                                     std::string_view image_path, bool require_ready);
// The same for this build's release folder.
tarvex::Result<Locked> OpenRelease(std::string_view image_path, bool require_ready);

}  // namespace core::v2::wininstall
