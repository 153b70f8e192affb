#pragma once

// The engine's file service, as far as logging needs it: the engine facade registers one in the
// engine's context so that relative paths resolve against the working directory it was set up
// with and new files get the owner configured there.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex::log {

class FileService {
 public:
  virtual ~FileService() = default;

  // `path` unchanged when it begins with "/", otherwise joined to the base folder.
  virtual std::string ResolvePath(std::string_view path) const = 0;

  // Opens `path`, resolved as by `ResolvePath`, with the open(2) `flags` and, for a file it
  // creates, `mode`; a created file gets the configured owner. Returns the descriptor, which the
  // caller owns, or the open error ("open <path>: <reason>").
  virtual Result<int> OpenFile(std::string_view path, int flags, mode_t mode) const = 0;
};

}  // namespace tarvex::log
