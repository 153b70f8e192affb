#pragma once

// quarn-appctl's profile commands: the subscription download alone (parse-remote), and the
// profile repository's adds, refreshes and deletion over the core library, whose server the tool
// sets up for the run in the data folder.

#include <string>
#include <vector>

#include "app/core/directories/app_directories.h"
#include "app/features/settings/data/config_options.h"

namespace quarn_appctl {

// `args` are the words after "profile". Returns the exit code: 0 done, 1 refused, 2 usage.
int ProfileCommands(const app::core::directories::AppDirectories& dirs,
                    app::features::settings::data::ConfigOptions& options,
                    std::vector<std::string> args);

// The usage lines of the profile commands.
const char* ProfileUsage();

}  // namespace quarn_appctl
