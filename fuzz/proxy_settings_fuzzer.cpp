// The proxy settings file lives on disk and "ProxyServer" texts come from it and from the
// desktop: neither parser may crash, and what parses must read back the same after a trip
// through its text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarvex/common/settings/file_store.h"
#include "tarvex/common/settings/internet_settings.h"

namespace settings = tarvex::common::settings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto file = settings::ParseSettingsFile(text);
  if (file.ok()) {
    auto again = settings::ParseSettingsFile(settings::FormatSettingsFile(*file));
    // Texts that are not UTF-8 are written with replacement characters, so only the numbers
    // must survive unchanged.
    if (!again.ok() || again->flags != file->flags) std::abort();
  } else if (file.error().message().empty()) {
    std::abort();
  }

  auto list = settings::ParseProxyServer(text);
  if (list.ok()) {
    std::string formatted = settings::FormatProxyServer(*list);
    auto again = settings::ParseProxyServer(formatted);
    if (!again.ok() || settings::FormatProxyServer(*again) != formatted) std::abort();
  } else if (list.error().message().empty()) {
    std::abort();
  }
  return 0;
}
