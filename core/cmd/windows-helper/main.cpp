// QuarnVPNHelper: the privileged tunnel helper.
#include <string>
#include <vector>

#include "core/cmd/windows-helper/entry.h"
#include "core/v2/qcommon/build_id.h"
#include "core/v2/wininstall/driver.h"
#include "core/v2/wininstall/release.h"

int main(int argc, char** argv) {
  core::cmd::windows_helper::EntryConfig config;
#ifdef QUARN_STAGING_PROGRAM_FILES
  // The acceptance tests' copy, whose releases and driver places are staged for the tests.
  config.program_files_root = QUARN_STAGING_PROGRAM_FILES;
  config.service_factory = core::cmd::windows_helper::TunnelServiceFactory(
      std::string(core::v2::qcommon::kBuildIdentifier),
      core::v2::wininstall::DriverPlaces{QUARN_STAGING_DRIVER_ROOT});
#else
  config.program_files_root = core::v2::wininstall::ProgramFilesRoot();
#endif
  config.build_id = core::v2::qcommon::kBuildIdentifier;
  return core::cmd::windows_helper::RunEntry(std::vector<std::string>(argv + 1, argv + argc),
                                             config);
}
