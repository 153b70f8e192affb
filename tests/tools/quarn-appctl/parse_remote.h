#pragma once

// quarn-appctl's subscription download without the profile repository (parse-remote), with the
// data folder set-up and command words it shares with the other profile commands. It needs only
// the parser, the HTTP client and the option set, so the program that runs it starts without the
// core facade and its RPC libraries.

#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/directories/app_directories.h"
#include "app/core/http_client/http_client.h"
#include "app/core/preferences/preferences_store.h"
#include "app/features/settings/data/config_options.h"
#include "tarvex/common/error.h"

namespace quarn_appctl {

// The user agent of the tool's downloads.
inline constexpr char kUserAgent[] = "QuarnVPNNext/appctl (linux)";

// Makes `dir` the XDG data folder; before the application object is made.
void UseDataFolder(const std::string& dir);

// The application's folders and its preferences store in the data folder.
struct DataFolder {
  app::core::directories::AppDirectories dirs;
  std::shared_ptr<app::core::preferences::PreferencesStore> store;
};
tarvex::Result<DataFolder> OpenDataFolder();

// The words of a profile command with its options taken out.
struct Command {
  std::string name;
  std::vector<std::string> operands;
  std::optional<std::string> core_library;
  std::optional<int> cancel_after_ms;
  bool print_time = false;
};
// None for an unknown option or a bad value.
std::optional<Command> ReadCommand(const std::vector<std::string>& args);

// A cancel token that fires `ms` after the start, or none.
std::shared_ptr<app::core::http_client::CancelToken> CancelAfter(std::optional<int> ms);

// Sends the application's log lines to the standard error (the standard output keeps results).
void LogToStandardError();

// Downloads a subscription as an add would and prints what the profile would hold, as one JSON
// object. Returns the exit code: 0 done, 1 refused, 2 usage.
int ParseRemote(app::features::settings::data::ConfigOptions& options, const Command& command);

// The usage line of parse-remote.
const char* ParseRemoteUsage();

}  // namespace quarn_appctl
