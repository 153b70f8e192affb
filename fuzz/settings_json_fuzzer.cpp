// Settings texts come from the app and from files a user may edit: any bytes must give either
// success or the decode error, never a crash. Texts that decode are built into a configuration
// (offline: fuzz/offline_build_settings.h) that must read back through the engine's strict
// reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/v2/config/build.h"
#include "core/v2/config/quarnvpn_options.h"
#include "fuzz/offline_build_settings.h"
#include "tarvex/option/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace core::v2::config;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  QuarnVPNOptions options = DefaultQuarnVPNOptions();
  auto applied = ApplyQuarnVPNOptionsJSON(&options, text);
  if (!applied.ok()) {
    if (!applied.error().message().starts_with("quarnvpn options: decode ")) std::abort();
    return 0;
  }
  auto built = BuildConfigJson(options, tarvex::option::Options{}, fuzz::OfflineBuildSettings());
  // A decoded record can still hold values the engine refuses (a domain strategy the reader
  // accepted is always one it writes, so writing never fails here).
  if (!built.ok()) std::abort();
  if (!tarvex::option::ParseOptions(*built).ok()) std::abort();
  return 0;
}
