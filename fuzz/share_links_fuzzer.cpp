// The share-link converter reads profile texts from anywhere. Any bytes must give either an
// error or engine options that the engine's own reader takes back; never a crash. The first
// byte picks the xray preference. Texts naming the ssconf scheme are left out: those links
// fetch from the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/parlox/parlox.h"
#include "tarvex/option/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool use_xray = (data[0] & 1) != 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.find("ssconf") != std::string_view::npos) return 0;
  auto json = core::parlox::Ray2Tarvex(text, use_xray);
  if (json.ok() && !tarvex::option::ParseOptions(*json).ok()) std::abort();
  return 0;
}
