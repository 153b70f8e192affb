#include "nimbat/uid_ranges.h"

#include <algorithm>
#include <cstdint>

namespace nimbat {

std::vector<UIDRange> MergeUIDRanges(std::vector<UIDRange> ranges) {
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const UIDRange& a, const UIDRange& b) { return a.start < b.start; });
  std::vector<UIDRange> out;
  out.reserve(ranges.size());
  for (const UIDRange& r : ranges) {
    // 64-bit, so that a range ending at the last ID takes everything after it.
    if (!out.empty() && uint64_t{r.start} <= uint64_t{out.back().end} + 1) {
      out.back().end = std::max(out.back().end, r.end);
      continue;
    }
    out.push_back(r);
  }
  return out;
}

namespace internal {

std::vector<UIDRange> SubtractUIDRanges(const std::vector<UIDRange>& from,
                                        const std::vector<UIDRange>& take) {
  std::vector<UIDRange> out;
  size_t t = 0;
  for (const UIDRange& r : from) {
    uint64_t start = r.start;  // the first ID of `r` not yet handled
    while (t < take.size() && take[t].end < r.start) ++t;
    for (size_t i = t; i < take.size() && take[i].start <= r.end; ++i) {
      if (take[i].start > start) {
        out.push_back({static_cast<uint32_t>(start), take[i].start - 1});
      }
      start = std::max<uint64_t>(start, uint64_t{take[i].end} + 1);
    }
    if (start <= r.end) out.push_back({static_cast<uint32_t>(start), r.end});
  }
  return out;
}

std::vector<UIDRange> ComplementUIDRanges(const std::vector<UIDRange>& ranges) {
  std::vector<UIDRange> out;
  uint64_t next = 0;  // the first ID not yet covered or handed out
  for (const UIDRange& r : ranges) {
    if (r.start > kMaxUID) break;
    if (r.start > next) out.push_back({static_cast<uint32_t>(next), r.start - 1});
    next = std::max<uint64_t>(next, uint64_t{r.end} + 1);
  }
  if (next <= kMaxUID) out.push_back({static_cast<uint32_t>(next), kMaxUID});
  return out;
}

}  // namespace internal

}  // namespace nimbat
