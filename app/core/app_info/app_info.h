#pragma once

// The identity of the running application: its run environment, release channel, name,
// version and the operating system, and the texts made from them (the user agent of the
// application's own downloads, the display version, the start-up summary).

#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace app::core::app_info {

enum class Environment { kProd, kDev };
// "prod", "dev".
std::string_view EnvironmentName(Environment environment);

enum class Release { kGeneral, kGooglePlay };
// "general", "googlePlay".
std::string_view ReleaseName(Release release);
// The key text a build of the release is made with.
std::string_view ReleaseKey(Release release);
// The first release whose key equals `build_key`; general when none does.
Release ReadRelease(std::string_view build_key);
// The key this build was made with (empty: general).
std::string_view BuildReleaseKey();

struct AppInfoEntity {
  std::string name;
  std::string version;
  std::string build_number;
  Release release = Release::kGeneral;
  std::string operating_system = "windows";
  std::string operating_system_version;
  Environment environment = Environment::kProd;

  // "QuarnVPNNext/<version> (<operating system>) like ClashMeta v2ray tarvex".
  std::string UserAgent() const;
  // The version in prod; else the version, a blank and the environment's name.
  std::string PresentVersion() const;
  // Three lines: "<name> v<version> (<build>) [<environment>]", "<release> release",
  // "<operating system> [<its version>]".
  std::string Format() const;

  friend bool operator==(const AppInfoEntity&, const AppInfoEntity&) = default;
};

// Reads the running program's name and version (the application object's), this build's
// number and release, and the operating system's version.
AppInfoEntity BuildAppInfo(Environment environment);

}  // namespace app::core::app_info
