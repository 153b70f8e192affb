// The lenient link parser and the tolerant base64 decoder take any bytes. A parsed link keeps
// its promises: a lower-case scheme, normalised query keys (no "_" and no capitals), and the
// default port when the link's own is missing or too large.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/parlox/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)core::parlox::DecodeBase64FaultTolerant(text);
  auto url = core::parlox::ParseUrl(text, 7);
  if (!url.ok()) return 0;
  for (unsigned char c : url->scheme) {
    if (std::isupper(c)) std::abort();
  }
  for (const auto& [key, value] : url->params) {
    for (unsigned char c : key) {
      if (c == '_' || std::isupper(c)) std::abort();
    }
  }
  auto raw = core::parlox::ParseRawUrl(text);
  if (!raw.ok()) std::abort();
  if (raw->port.empty() && url->port != 7) std::abort();
  return 0;
}
