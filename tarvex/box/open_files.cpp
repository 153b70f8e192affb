/*
 * Raises the process's soft limit of open files as far as the hard limit and the kernel's ceiling
 * allow, and builds a warning when the hard limit is below what a configuration needs.
 */
#include "tarvex/box/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace tarvex::box {

namespace {

// Reads errno, so it must be called straight after the failed system call.
Error ErrnoError(const char* step) {
  return Error::Wrap(step, Error::FromCode(std::error_code(errno, std::system_category())));
}

// fs.nr_open: no limit of open files may be set above it.
uint64_t KernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t value = 0;
  if (in >> value && value > 0) return value;
  return 1 << 20;  // the kernel's default
}

}  // namespace

Result<OpenFileLimit> RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return ErrnoError("get open file limit");
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY || target > KernelCeiling()) target = KernelCeiling();
  // Already high enough: the limits are returned unchanged, and a soft limit is never lowered.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) {
    return OpenFileLimit{limit.rlim_cur, limit.rlim_max};
  }
  rlimit raised = limit;
  // Only the soft value changes, which needs no privilege.
  raised.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return ErrnoError("raise open file limit");
  return OpenFileLimit{raised.rlim_cur, raised.rlim_max};
}

uint64_t DescriptorsNeeded(size_t listeners) {
  // With 3 listeners this is the base amount plus 6 times kConnectionsPerListener.
  return kEngineDescriptors + 2 * kConnectionsPerListener * listeners;
}

std::string OpenFileLimitWarning(const OpenFileLimit& limit, uint64_t needed) {
  // Judged by the hard limit, the most the soft one can reach; an empty string means nothing to
  // warn about.
  if (limit.hard == RLIM_INFINITY || limit.hard >= needed) return "";
  return "open file limit " + std::to_string(limit.hard) + " is below the " +
         std::to_string(needed) +
         " descriptors this configuration needs; connections beyond it will fail (raise the "
         "hard limit, ulimit -Hn)";
}

}  // namespace tarvex::box
