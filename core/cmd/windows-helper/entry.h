#pragma once

// The helper program's entry: flags, the release, then the install check or the helper run.
// Exit code 0 after a sound install check and whenever the helper has run and ended; 1 for
// every failure before that. The only text written is "Windows helper initialization failed"
// on standard error, when `RunWindowsHelper` fails.
//
// The program links system libraries only (no run path) and loads nothing at run time; the
// entry first replaces the environment by a fixed PATH, so no variable can make a library load
// modules or configuration from a folder an ordinary user controls.

#include <string>
#include <string_view>
#include <vector>

#include "core/cmd/windows-helper/engine.h"
#include "core/cmd/windows-helper/helper.h"

namespace core::cmd::windows_helper {

struct EntryConfig {
  // Where releases are installed, and the build identifier that names this one.
  std::string_view program_files_root;
  std::string_view build_id;
  EngineFactory engine_factory = NewEngine;
  ServiceFactory service_factory = NewTunnelService;
};

// Runs the entry on the arguments after the program name; returns the exit code.
int RunEntry(const std::vector<std::string>& args, const EntryConfig& config);

}  // namespace core::cmd::windows_helper
