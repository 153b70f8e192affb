// The first lines of a subscription body come from its server. Collecting the header lines never
// fails, and keeps only the subscription keys with non-empty values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/features/profile/data/profile_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using app::features::profile::data::ProfileParser;
  static const std::set<std::string> kKeys = {
      "profile-title",   "content-disposition",  "subscription-userinfo", "profile-update-interval",
      "support-url",     "profile-web-page-url", "enable-warp",           "enable-fragment"};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto headers = ProfileParser::populateHeaders(text, nullptr);
  const auto* map = std::get_if<app::features::profile::model::Headers>(&headers);
  if (!map) std::abort();
  for (const auto& [key, value] : *map) {
    if (!kKeys.contains(key) || value.empty()) std::abort();
  }
  return 0;
}
