#pragma once

// The TUN driver checks: the helper accepts exactly one driver build, the package whose three
// files are pinned by `kDriverDigests`, wherever the system could take it from.
//
// On this system the places are folders and files below one root set by the build
// (`QUARN_DRIVER_ROOT`), each of which only root may change:
//   - the driver store: "<root>/DriverStore/FileRepository", one folder per published package,
//     each with its INF file (hardware id and "DriverVer" as the store enumeration reads them);
//   - the driver service entry: the key file "<root>/Services/Wintun", lines "Name=Value" with
//     "Type" (1), "Start" (3) and "ImagePath";
//   - the system driver folder: "<root>/System32/drivers", with "wintun.sys".
// The release carries the package in its "driver" folder. Every file is opened with the
// verified opener together with all its ancestor folders and hashed through that descriptor;
// the signature step of the package files is that pin plus the opener's ownership rule.
// Publishing copies the release's verified files (read through the held descriptors) into a
// new store folder. Every failure is `ErrDriverIdentity()` except `OpenSystemDriverFile`'s.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/v2/wininstall/driver_digests.h"
#include "core/v2/wininstall/verified_open.h"
#include "tarvex/common/error.h"

namespace core::v2::wininstall {

inline constexpr std::string_view kDriverVersion = "0.14.0.0";
inline constexpr std::string_view kDriverHardwareId = "Wintun";
inline constexpr std::string_view kDriverInf = "wintun.inf";
inline constexpr std::string_view kDriverBinary = "wintun.sys";
// The release's folder holding the package.
inline constexpr std::string_view kDriverFolder = "driver";
inline constexpr int64_t kMaxDriverFileBytes = int64_t{1} << 20;
inline constexpr size_t kMaxStorePackages = 16384;

inline constexpr std::string_view kOriginPreexisting = "preexisting";
inline constexpr std::string_view kOriginInstalled = "installed";

// The driver places below one root (absolute, clean).
struct DriverPlaces {
  std::string root;

  std::string StoreDir() const { return root + "/DriverStore/FileRepository"; }
  std::string ServiceKey() const { return root + "/Services/Wintun"; }
  std::string SystemDir() const { return root + "/System32"; }
  std::string Binary() const { return root + "/System32/drivers/wintun.sys"; }
};

// The places of this build.
DriverPlaces BuildDriverPlaces();

// A driver file opened with the verified opener, with every folder from "/" down to its own.
// Move-only; reads go through `fd()`.
class SystemDriverFile {
 public:
  SystemDriverFile() = default;
  SystemDriverFile(SystemDriverFile&&) = default;
  SystemDriverFile& operator=(SystemDriverFile&&) = default;

  int fd() const { return file_.get(); }
  const FileInfo& info() const { return info_; }
  const std::string& path() const { return path_; }
  // Closes the file (an error when there is none) and every ancestor.
  tarvex::Status Close();

 private:
  friend tarvex::Result<SystemDriverFile> OpenSystemDriverFile(const std::string& path);
  std::string path_;
  UniqueFd file_;
  FileInfo info_;
  std::vector<UniqueFd> ancestors_;
};

// Opens `path` (absolute, clean) and all its ancestors, all on one device; the file may have
// several links. `ErrReleaseValidation()` on any failure.
tarvex::Result<SystemDriverFile> OpenSystemDriverFile(const std::string& path);

// Opens `path` and checks that it holds at most 1 MiB whose SHA-256 is `digest`.
tarvex::Result<SystemDriverFile> VerifyDriverFile(const std::string& path, std::string_view digest);

// The pinned digest of a package file name, or empty.
std::string_view ExpectedDigest(std::string_view name);

// What an INF file tells the store enumeration.
struct InfDetails {
  std::vector<std::string> hardware_ids;  // hardware and compatible ids of its models
  std::string version;                    // the version part of "DriverVer"
};
InfDetails ParseInf(std::string_view text);

// The verified driver of one start: its origin and every file it verified, held open until
// `Close`.
class VerifiedDriver {
 public:
  explicit VerifiedDriver(DriverPlaces places) : places_(std::move(places)) {}
  VerifiedDriver(VerifiedDriver&&) = default;
  VerifiedDriver& operator=(VerifiedDriver&&) = default;

  // Checks the three package files in `folder`; verified files are kept even when a later one
  // fails.
  tarvex::Status VerifyPackage(const std::string& folder);
  // The number of verified driver packages in the store. Any package with the driver's
  // hardware id but another version, or outside the store, fails the whole count.
  tarvex::Result<size_t> InstalledPackages();
  // The service entry; a missing key file passes when not `required` (then the binary is
  // checked without the requirement).
  tarvex::Status VerifyService(bool required);
  // The system folder's "wintun.sys"; a missing one passes when not `required`.
  tarvex::Status VerifyBinary(bool required);

  const std::string& origin() const { return origin_; }
  void set_origin(std::string origin) { origin_ = std::move(origin); }
  size_t held() const { return files_.size(); }
  const std::vector<SystemDriverFile>& files() const { return files_; }
  const DriverPlaces& places() const { return places_; }
  // Closes every held file.
  void Close();

 private:
  DriverPlaces places_;
  std::string origin_;
  std::vector<SystemDriverFile> files_;
};

// Whether a service entry's "ImagePath" names the system folder's "wintun.sys" (any letter
// case): the full path, "\SystemRoot\System32\drivers\wintun.sys" or
// "System32\drivers\wintun.sys".
bool AcceptedImagePath(const DriverPlaces& places, std::string_view image_path);

// Chooses the package: counts the store, checks the service entry without the requirement;
// "preexisting" when a package was counted, else publishes and counts again ("installed").
struct PackageSteps {
  std::function<tarvex::Result<size_t>()> installed;
  std::function<tarvex::Status()> verify_service;
  std::function<tarvex::Status()> publish;
};
tarvex::Result<std::string> PrepareDriverPackage(const PackageSteps& steps);

// Copies the verified package files of `release_package` (the first three files of a driver
// that verified the release's folder) into a new folder of the store.
tarvex::Status PublishPackage(const DriverPlaces& places,
                              const std::vector<SystemDriverFile>& release_package);

// Checks the release's "driver" folder, chooses the package and returns the driver holding
// every verified file, its origin set.
tarvex::Result<VerifiedDriver> PrepareVerifiedDriver(const std::string& release_dir,
                                                     const DriverPlaces& places);

}  // namespace core::v2::wininstall
