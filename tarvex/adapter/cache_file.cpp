/*
 * Converts a saved rule set to and from one byte record. The two methods mirror each other field
 * by field, so a change of order or width must be made in both, and records already stored would
 * no longer read correctly.
 */
#include "tarvex/adapter/cache_file.h"

#include <algorithm>

#include "tarvex/common/binary.h"

namespace tarvex::adapter {

std::vector<uint8_t> SavedRuleSet::MarshalBinary() const {
  std::vector<uint8_t> out;
  // An upper bound, with both varints at their longest.
  out.reserve(1 + common::kMaxVarintLen + content.size() + 8 + common::kMaxVarintLen +
              last_etag.size());
  common::BinaryWriter w(std::move(out));
  w.WriteU8(1);
  w.WriteLengthPrefixed(content);
  // Floor differs from a plain cast before the epoch: -1.5 s becomes -2, not -1.
  auto seconds = std::chrono::floor<std::chrono::seconds>(last_updated.time_since_epoch()).count();
  w.WriteU64(static_cast<uint64_t>(static_cast<int64_t>(seconds)));
  w.WriteString(last_etag);
  return w.Take();
}

Status SavedRuleSet::UnmarshalBinary(std::span<const uint8_t> data) {
  common::BinaryReader r(data);
  // Every version reads as version 1.
  TVX_RETURN_IF_ERROR(r.ReadU8());
  TVX_ASSIGN_OR_RETURN(auto content_bytes, r.ReadLengthPrefixed());
  TVX_ASSIGN_OR_RETURN(uint64_t raw_seconds, r.ReadU64());
  TVX_ASSIGN_OR_RETURN(auto etag_bytes, r.ReadLengthPrefixed());
  auto seconds = static_cast<int64_t>(raw_seconds);

  // Seconds beyond what the clock can hold are clamped rather than overflowed.
  using Clock = std::chrono::system_clock;
  constexpr auto kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
  int64_t clamped = std::clamp<int64_t>(seconds, -kMaxSeconds, kMaxSeconds);

  // Members change only after the last read has succeeded, which keeps the object intact on
  // failure.
  content.assign(content_bytes.begin(), content_bytes.end());
  last_updated =
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(clamped)));
  last_etag.assign(etag_bytes.begin(), etag_bytes.end());
  return Ok();
}

}  // namespace tarvex::adapter
