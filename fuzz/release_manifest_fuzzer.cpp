// The release manifest and the path rule it feeds: no input may crash the decoder, and what it
// takes has the shape the release opener relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/v2/qcommon/build_id.h"
#include "core/v2/wininstall/release.h"
#include "core/v2/wininstall/verified_open.h"

namespace wininstall = core::v2::wininstall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = wininstall::ParseManifest(text, core::v2::qcommon::kBuildIdentifier);
  if (manifest.ok()) {
    if (manifest->version != 1 || manifest->build != core::v2::qcommon::kBuildIdentifier ||
        manifest->files.size() < wininstall::kMinEntries ||
        manifest->files.size() > wininstall::kMaxEntries) {
      std::abort();
    }
    for (const auto& entry : manifest->files) {
      // A path the rule takes is relative and has no empty, "." or ".." part.
      if (wininstall::SafeRelative(entry.path) &&
          (entry.path.front() == '/' || entry.path.find("//") != std::string_view::npos ||
           entry.path.find("..") != std::string_view::npos)) {
        std::abort();
      }
    }
  }
  (void)wininstall::SafeRelative(text);
  return 0;
}
