// Clash profiles come from subscription servers. Any bytes must give an error, or proxies whose
// converted outbounds, placed into the skeleton configuration, the engine's own reader takes
// back; never a crash, and never unbounded work on nested aliases.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/v2/config/parse/clash.h"
#include "tarvex/option/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace parse = core::v2::config::parse;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse::ReadHttpUpgradeFlags(text);
  auto doc = parse::ReadClashDocument(text);
  if (!doc.ok() || !doc->proxies) return 0;
  parse::ConvertedProxies converted = parse::ConvertClashProxies(*doc->proxies);
  if (converted.outbounds.size() > doc->proxies->size()) std::abort();
  auto placed = parse::PlaceClashOutbounds(parse::kSkeletonConfig, converted.outbounds);
  if (!placed.ok()) std::abort();
  if (!tarvex::option::ParseOptions(*placed).ok()) std::abort();
  return 0;
}
