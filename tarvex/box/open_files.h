#pragma once

// The process's limit of open files. Every held connection costs descriptors (two for a
// relayed TCP connection), and the usual soft limit of 1,024 would stop a busy proxy at a few
// hundred connections; the hard limit is what the administrator actually allows.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarvex/common/error.h"

namespace tarvex::box {

struct OpenFileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;  // RLIM_INFINITY when unlimited
};

// Raises the soft limit of open files to the hard limit (or, when the hard limit is unlimited,
// to the kernel's ceiling, fs.nr_open). Returns the limits in force afterwards.
Result<OpenFileLimit> RaiseOpenFileLimit();

// Descriptors a configuration with `listeners` accepting inbounds plainly needs: a fixed
// reserve for the engine itself and room for kConnectionsPerListener relayed connections on
// each listener.
inline constexpr uint64_t kEngineDescriptors = 64;
inline constexpr uint64_t kConnectionsPerListener = 512;
uint64_t DescriptorsNeeded(size_t listeners);

// The warning to log when `limit.hard` is below `needed`, or an empty string.
std::string OpenFileLimitWarning(const OpenFileLimit& limit, uint64_t needed);

}  // namespace tarvex::box
