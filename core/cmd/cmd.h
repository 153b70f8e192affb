#pragma once

// The command tree of the core library, run by the launcher QuarnVPNCli through the export
// parseCli:
//
//   Status s = ParseCli({"build", "-c", "profile.json", "--web-port", "7000"});
//
// The root QuarnVPNCli has the persistent flags -D/--directory and --disable-color and twelve
// commands (command, build, gen, extension, instance, parse, profile, run, warp, windows-helper,
// tunnel, gen-cert). A command the parser refuses, and a command that fails fatally, write the
// error as a fatal line and end the process with exit code 1; everything else returns OK.
// The tree and its options record live for the whole process; one call per process is the
// launcher's use.

#include <string>
#include <vector>

#include "tarvex/common/error.h"

namespace core::cmd {

// Runs one command on `args` (the arguments after the program name).
tarvex::Status ParseCli(const std::vector<std::string>& args);

}  // namespace core::cmd
