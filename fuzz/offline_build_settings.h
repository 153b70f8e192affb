#pragma once

// Build settings for harnesses that run the configuration builder: no name counts as blocked
// (no look-ups), WARP devices come from an in-process stand-in (no network), and the process
// works in a temporary folder of its own, removed at exit, so the WARP credentials table
// ("data/WarpOptions.db" below the current folder) stays there.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/v2/config/build.h"
#include "core/v2/config/warp_test_support.h"

namespace fuzz {

inline const core::v2::config::BuildSettings& OfflineBuildSettings() {
  struct WorkFolder {
    WorkFolder() {
      path = (std::filesystem::temp_directory_path() / "fuzz-build-XXXXXX").string();
      if (::mkdtemp(path.data()) == nullptr || ::chdir(path.c_str()) != 0) std::abort();
    }
    ~WorkFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  };
  static const WorkFolder folder;
  static const core::v2::config::BuildSettings settings = [] {
    core::v2::config::BuildSettings s = core::v2::config::DefaultBuildSettings();
    s.is_blocked_domain = [](std::string_view) { return false; };
    s.warp_client = std::make_shared<core::v2::config::testing::FakeWarpClient>();
    return s;
  }();
  return settings;
}

}  // namespace fuzz
