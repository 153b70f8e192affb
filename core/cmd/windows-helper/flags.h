#pragma once

// The helper's command line (flag set "windows-helper"): "-verify-install", or "-pipe",
// "-owner" and "-owner-start". A flag takes one or two leading dashes and its value after "="
// or as the next argument (the boolean flag only after "="); "--" ends the flags, and the
// first argument that is not a flag starts the positional ones. Numbers are plain decimal.
// The parser prints nothing; a request for help ("-help", "-h") is a failure like any other.

#include <cstdint>
#include <string>
#include <vector>

#include "tarvex/common/error.h"

namespace core::cmd::windows_helper {

struct HelperFlags {
  // "validate a staged protected release without activation"
  bool verify_install = false;
  // "local endpoint"
  std::string pipe;
  // "owning process" (wider than a process id, so the entry can refuse what does not fit)
  uint64_t owner = 0;
  // "owner creation identity"
  uint64_t owner_start = 0;
  std::vector<std::string> positional;
};

// Parses the arguments after the program name.
tarvex::Result<HelperFlags> ParseFlags(const std::vector<std::string>& args);

}  // namespace core::cmd::windows_helper
