// A subscription's usage header comes from its server. Reading it gives figures or a failure,
// and an expiry it accepts is within the range of dates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/features/profile/data/profile_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using app::features::profile::data::ProfileParser;
  auto info = ProfileParser::parseSubscriptionInfo(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info.ok() || !info->has_value()) return 0;
  const int64_t seconds = (*info)->expire.toSecsSinceEpoch();
  if (!(*info)->expire.isValid() || seconds > ProfileParser::kMaxExpireSeconds ||
      seconds < -ProfileParser::kMaxExpireSeconds || (*info)->total == 0) {
    std::abort();
  }
  return 0;
}
