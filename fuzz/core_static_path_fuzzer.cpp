// Request targets as any client sends them to the extension test server's pages: whatever the
// target, a file that is found lies below the pages' folder.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/cmd/static_files.h"

namespace {

namespace fs = std::filesystem;

// A pages folder with a few files and links, next to files outside it; made once per process.
const fs::path& Pages() {
  static const fs::path root = [] {
    fs::path base = fs::temp_directory_path() / ("static_path_fuzz." + std::to_string(::getpid()));
    fs::create_directories(base / "html/a");
    std::ofstream(base / "html/index.html") << "index";
    std::ofstream(base / "html/a/b.js") << "b";
    std::ofstream(base / "secret") << "secret";
    std::error_code ec;
    fs::create_symlink("../secret", base / "html/out", ec);
    fs::create_symlink("a", base / "html/in", ec);
    static const fs::path* made = new fs::path(base);  // outlives the statics for atexit
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(*made, ignored);
    });
    return fs::canonical(base / "html");
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const fs::path& root = Pages();
  auto found = core::cmd::ResolveStaticFile(root.string() + "/", target);
  if (found.ok()) {
    auto [end, unused] = std::mismatch(root.begin(), root.end(), found->begin(), found->end());
    (void)unused;
    if (end != root.end()) std::abort();
  }
  return 0;
}
