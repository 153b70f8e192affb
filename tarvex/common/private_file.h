#pragma once

// Files that hold user data or secrets: written whole or not at all, readable by their owner
// only.
//
//   Status s = WritePrivateFile("data/current-config.json", text);
//
// The text goes to a new temporary file in the target's folder (mode 0600), reaches the disk
// (fsync) and is then renamed over the target, so a reader sees the old file or the new one,
// never a part. Missing folders on the way are created with mode 0700. A target that is a
// symbolic link is replaced by the file, never followed.

#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex::common {

// Failures name the step and the path: "create folder data: Permission denied", "write ...",
// "rename ...". On failure the target is unchanged and no temporary file is left behind.
Status WritePrivateFile(const std::string& path, std::string_view data);

// Creates `dir` and its missing parents with mode 0700; folders that exist are left as they are.
Status MakePrivateDirs(const std::string& dir);

}  // namespace tarvex::common
