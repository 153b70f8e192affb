#include "core/cmd/windows-helper/entry.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/cmd/windows-helper/flags.h"
#include "core/v2/wininstall/release.h"

namespace core::cmd::windows_helper {

namespace {

constexpr uint64_t kMaxOwnerId = 4294967295u;

// The program links system libraries only and loads nothing by a bare name; what is left is
// the environment, through which a library could be pointed at modules or configuration of
// the caller's choosing (OPENSSL_CONF, GCONV_PATH, GIO_EXTRA_MODULES, LD_*...). It is replaced
// by a fixed PATH before any library runs.
void RestrictLibraryLoading() {
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
}

bool ImagePath(std::string* out) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
  out->assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

int RunEntry(const std::vector<std::string>& args, const EntryConfig& config) {
  RestrictLibraryLoading();
  auto flags = ParseFlags(args);
  if (!flags.ok()) return 1;
  std::string image;
  if (!ImagePath(&image)) return 1;
  auto release = core::v2::wininstall::OpenReleaseIn(config.program_files_root, config.build_id,
                                                     image, !flags->verify_install);
  if (!release.ok()) return 1;
  if (::chdir(release->Dir().c_str()) != 0) return 1;

  if (flags->verify_install) {
    if (!flags->positional.empty() || flags->owner != 0 || flags->owner_start != 0 ||
        !flags->pipe.empty()) {
      return 1;
    }
    release->Close();
    return 0;
  }
  if (!flags->positional.empty() || flags->owner == 0 || flags->owner > kMaxOwnerId) return 1;
  tarvex::Status run =
      RunWindowsHelper(flags->pipe, static_cast<uint32_t>(flags->owner), flags->owner_start,
                       &*release, config.engine_factory, config.service_factory);
  if (!run.ok()) {
    std::fputs("Windows helper initialization failed\n", stderr);
    return 1;
  }
  release->Close();
  return 0;
}

}  // namespace core::cmd::windows_helper
