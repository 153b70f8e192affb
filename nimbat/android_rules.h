#pragma once

// The user IDs of Android users and packages, turned into the include and exclude ranges of
// `Options`. An Android user U owns the IDs U×100000 to U×100000+99999; a package's ID within
// user U is its ID plus U×100000 (unsigned 32-bit arithmetic).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbat/options.h"
#include "tarvex/adapter/handlers.h"
#include "tarvex/common/error.h"

namespace nimbat {

// The package table of an Android host. Nothing implements it on this platform.
class PackageManager {
 public:
  virtual ~PackageManager() = default;

  virtual tarvex::Status Close() = 0;
  virtual std::optional<uint32_t> IDByPackage(std::string_view package) = 0;
  virtual std::optional<uint32_t> IDBySharedPackage(std::string_view package) = 0;
  virtual std::optional<std::string> PackageByID(uint32_t id) = 0;
  virtual std::optional<std::string> SharedPackageByID(uint32_t id) = 0;
  virtual tarvex::Status Start() = 0;
};

// Rewrites, in place, `include_android_user` (repeats dropped, sorted), `include_package` and
// `exclude_package` (repeats dropped, first occurrence kept), and appends to `include_uid` and
// `exclude_uid`:
// - with Android users given, everything outside the users' IDs to `exclude_uid`;
// - for each package, its ID in every user (the given users; else the numbered entries of
//   "/data/user"; else user 0): to `include_uid` for an included package (its shared ID when
//   it has one, else its own), to `exclude_uid` for an excluded one (its shared ID and its own).
// A package that is not found is reported to `error_handler` (with the background context) as
// "package to include not found: " or "package to exclude not found: " and the name; it never
// stops the rest. Meant to run once per record: a second run appends the same ranges again.
void BuildAndroidRules(Options& options, PackageManager& package_manager,
                       const tarvex::adapter::ErrorHandlerFunc& error_handler);

namespace internal {

// The same with the users' folder `users_dir` in place of "/data/user".
void BuildAndroidRules(Options& options, PackageManager& package_manager,
                       const tarvex::adapter::ErrorHandlerFunc& error_handler,
                       const std::string& users_dir);

}  // namespace internal

}  // namespace nimbat
