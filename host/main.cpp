// QuarnVPN: the GUI host program's launcher. A later start hands its arguments to the running
// instance with nothing but the C and C++ runtimes loaded; otherwise the host library
// (libquarnvpn-host.so beside this program, with Qt and the application) takes over.

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/handover_client.h"

namespace {

std::string ProgramFolder() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string program(path, static_cast<size_t>(n));
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? "." : program.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto folder = host::PrivateRuntimeFolderFromEnvironment()) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
      arguments.emplace_back(host::IsStrictUtf8(argv[i]) ? argv[i] : "");
    }
    if (host::HandOverTo(*folder + "/" + host::kSocketName, arguments) ==
        host::HandOverResult::kDelivered) {
      return 0;
    }
  }
  const std::string library = ProgramFolder() + "/libquarnvpn-host.so";
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "QuarnVPN: %s\n", ::dlerror());
    return 127;
  }
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "quarnvpn_host_main"));
  if (!entry) {
    std::fprintf(stderr, "QuarnVPN: %s\n", ::dlerror());
    return 127;
  }
  return entry(argc, argv);
}
