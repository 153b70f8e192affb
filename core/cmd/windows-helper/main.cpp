// QuarnVPNHelper: the privileged tunnel helper.
#include <string>
#include <vector>

#include "core/cmd/windows-helper/entry.h"
#include "core/v2/qcommon/build_id.h"
#include "core/v2/wininstall/release.h"

int main(int argc, char** argv) {
  core::cmd::windows_helper::EntryConfig config;
#ifdef QUARN_STAGING_PROGRAM_FILES
  // The acceptance tests' copy, whose releases are staged in the build tree.
  config.program_files_root = QUARN_STAGING_PROGRAM_FILES;
#else
  config.program_files_root = core::v2::wininstall::ProgramFilesRoot();
#endif
  config.build_id = core::v2::qcommon::kBuildIdentifier;
  return core::cmd::windows_helper::RunEntry(std::vector<std::string>(argv + 1, argv + argc),
                                             config);
}
