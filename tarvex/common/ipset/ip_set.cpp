/*
 * Stores IP ranges as plain integers, one vector per family, and answers membership by bisection.
 * Additions go unsorted into the builder's pending set and removals cut that set at once; `Build`
 * then sorts and merges a copy. `FromRanges` skips that step and only checks each range by itself,
 * so its callers need `RangesAreNormalized` before they rely on `Contains`. Going back out, ranges
 * are turned into addresses again or split into prefixes.
 */
#include "tarvex/common/ipset/ip_set.h"

#include <algorithm>
#include <string>

namespace tarvex::common::ipset {

namespace {

__extension__ typedef unsigned __int128 U128;

uint32_t ToU32(const IPAddr& a) {
  const uint8_t* b = a.data();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Reads 16 bytes, so the caller must have settled that the address is IPv6.
U128 ToU128(const IPAddr& a) {
  const uint8_t* b = a.data();
  U128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | b[i];
  return v;
}

IPAddr FromU32(uint32_t v) {
  return IPAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
}

// Filled from the last byte backwards, as the low eight bits of `v` belong there.
IPAddr FromU128(U128 v) {
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return IPAddr::V6(b);
}

bool WellFormed(const IPRange& r) {
  // Validity and family are settled before any conversion, since the integers of two families
  // cannot be compared.
  if (!r.first.IsValid() || r.first.Is4() != r.last.Is4() || !r.last.IsValid()) return false;
  return r.first.Is4() ? ToU32(r.first) <= ToU32(r.last) : ToU128(r.first) <= ToU128(r.last);
}

// Sorts and merges ranges that overlap or touch.
template <class Range>
void Normalize(std::vector<Range>* ranges) {
  // Ordering by `first` alone is enough: ranges with equal starts may come in any order, as the
  // merge keeps the larger end.
  std::sort(ranges->begin(), ranges->end(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  using T = decltype(Range::first);
  constexpr T kMax = static_cast<T>(~T{0});
  size_t out = 0;
  // Compacts in place; `out` never passes the range being read, so nothing unread is overwritten.
  // For example [0,5] [3,9] [10,12] [20,21] becomes [0,12] [20,21]: 10 touches 9 + 1, while 20
  // lies beyond 13.
  for (const Range& r : *ranges) {
    if (out > 0) {
      Range& prev = (*ranges)[out - 1];
      // A range that reaches the family's last address absorbs everything after it; checking
      // that first keeps `prev.last + 1` from wrapping.
      if (prev.last == kMax || r.first <= prev.last + 1) {
        // The maximum matters when `r` lies wholly inside `prev`; taking `r.last` would shrink the
        // range.
        prev.last = std::max(prev.last, r.last);
        continue;
      }
    }
    (*ranges)[out++] = r;
  }
  ranges->resize(out);
  ranges->shrink_to_fit();
}

template <class Range, class T>
bool RangeContains(const std::vector<Range>& ranges, T v) {
  // Besides guarding the empty vector, this makes `base->first <= v` true from the start, so the
  // last line has only the upper end to test.
  if (ranges.empty() || v < ranges.front().first) return false;
  // Bisection without data-dependent branches: `base` stays the last range starting at or
  // before v.
  const Range* base = ranges.data();
  size_t n = ranges.size();
  while (n > 1) {
    // The step count depends on `n` alone: five ranges shrink to 3, 2 and 1 whichever way the
    // comparisons go. Subtracting `half` rather than halving keeps the middle element of an odd
    // count in play.
    size_t half = n / 2;
    base = base[half].first <= v ? base + half : base;
    n -= half;
  }
  return v <= base->last;
}

template <class T>
int TrailingZeros(T v, int width) {
  int n = 0;
  // The bound on `n` ends the loop for zero, which has no set bit; the result is then `width`.
  while (n < width && (v & 1) == 0) {
    v >>= 1;
    ++n;
  }
  return n;
}

// Appends the fewest prefixes that cover [first, last] exactly.
template <class T, class MakeAddr>
void AppendPrefixes(T first, T last, int width, MakeAddr make, std::vector<IPPrefix>* out) {
  for (;;) {
    int host = TrailingZeros(first, width);  // the widest block that starts at `first`
    T mask;
    for (;;) {
      // Shifting by the full width is undefined, so the block that spans the family gets its mask
      // separately.
      mask = host == width ? ~T{0} : (T{1} << host) - 1;
      // Reached at the latest with `host` 0, where the mask is 0, because `first <= last` holds.
      if ((first | mask) <= last) break;
      --host;
    }
    out->emplace_back(make(first), width - host);
    // Must come before the step to the next block: after the family's last address, the addition
    // would wrap to 0 and the loop would start over.
    if ((first | mask) == last) return;
    first = (first | mask) + 1;
  }
}

// The first and last address of a valid prefix whose address is `v` in a family of `width` bits.
template <class Range, class T>
Range Bounds(const IPPrefix& prefix, T v, int width) {
  int host = width - prefix.Bits();
  T mask = host == width ? ~T{0} : (T{1} << host) - 1;
  return {v & ~mask, v | mask};
}

// Takes `gone` out of every range. The ranges need not be sorted or disjoint: each is cut on
// its own, which removes the addresses whatever the others hold.
template <class Range>
void Cut(std::vector<Range>* ranges, const Range& gone) {
  std::vector<Range> out;
  out.reserve(ranges->size() + 1);
  for (const Range& r : *ranges) {
    if (r.last < gone.first || r.first > gone.last) {
      out.push_back(r);
      continue;
    }
    // Neither end wraps: r.first < gone.first means gone.first > 0, and r.last > gone.last
    // means gone.last is below the family's last address.
    if (r.first < gone.first) out.push_back({r.first, gone.first - 1});
    if (r.last > gone.last) out.push_back({gone.last + 1, r.last});
  }
  *ranges = std::move(out);
}

}  // namespace

bool RangesAreNormalized(std::span<const IPRange> ranges) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!WellFormed(ranges[i])) return false;
    if (i == 0) continue;
    const IPRange& prev = ranges[i - 1];
    const IPRange& cur = ranges[i];
    if (prev.last.Is4() != cur.first.Is4()) {
      if (!prev.last.Is4()) return false;  // IPv6 before IPv4
      continue;
    }
    // Strictly less, so a shared address is refused but touching ranges pass.
    bool after = prev.last.Is4() ? ToU32(prev.last) < ToU32(cur.first)
                                 : ToU128(prev.last) < ToU128(cur.first);
    if (!after) return false;
  }
  return true;
}

Result<IPSet> IPSet::FromRanges(std::span<const IPRange> ranges) {
  IPSet set;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const IPRange& r = ranges[i];
    // The index counts positions in the input, across both families.
    if (!WellFormed(r)) return Error::New("invalid IP range [" + std::to_string(i) + "]");
    if (r.first.Is4()) {
      set.v4_.push_back({ToU32(r.first), ToU32(r.last)});
    } else {
      set.v6_.push_back({ToU128(r.first), ToU128(r.last)});
    }
  }
  set.v4_.shrink_to_fit();
  set.v6_.shrink_to_fit();
  return set;
}

bool IPSet::Contains(const IPAddr& addr) const {
  if (addr.Is4()) return RangeContains(v4_, ToU32(addr));
  if (addr.Is6()) return RangeContains(v6_, ToU128(addr));
  return false;
}

std::vector<IPRange> IPSet::Ranges() const {
  std::vector<IPRange> out;
  out.reserve(RangeCount());
  for (const auto& r : v4_) out.push_back({FromU32(r.first), FromU32(r.last)});
  for (const auto& r : v6_) out.push_back({FromU128(r.first), FromU128(r.last)});
  return out;
}

std::vector<IPPrefix> IPSet::Prefixes() const {
  std::vector<IPPrefix> out;
  // Each range is split on its own, so touching ranges that were never merged give separate
  // prefixes.
  for (const auto& r : v4_) AppendPrefixes(r.first, r.last, 32, FromU32, &out);
  for (const auto& r : v6_) AppendPrefixes(r.first, r.last, 128, FromU128, &out);
  return out;
}

size_t IPSet::MemoryBytes() const {
  // Counts capacity rather than size, which is why the ranges are shrunk once they are complete.
  return sizeof(*this) + v4_.capacity() * sizeof(V4Range) + v6_.capacity() * sizeof(V6Range);
}

Status IPSetBuilder::AddPrefix(const IPPrefix& prefix) {
  if (!prefix.IsValid()) return Error::New("invalid prefix");
  if (prefix.Addr().Is4()) {
    pending_.v4_.push_back(Bounds<IPSet::V4Range>(prefix, ToU32(prefix.Addr()), 32));
  } else {
    pending_.v6_.push_back(Bounds<IPSet::V6Range>(prefix, ToU128(prefix.Addr()), 128));
  }
  return Ok();
}

Status IPSetBuilder::RemovePrefix(const IPPrefix& prefix) {
  if (!prefix.IsValid()) return Error::New("invalid prefix");
  if (prefix.Addr().Is4()) {
    // Cuts what is pending right now; that is what makes the order of additions and removals
    // count.
    Cut(&pending_.v4_, Bounds<IPSet::V4Range>(prefix, ToU32(prefix.Addr()), 32));
  } else {
    Cut(&pending_.v6_, Bounds<IPSet::V6Range>(prefix, ToU128(prefix.Addr()), 128));
  }
  return Ok();
}

Status IPSetBuilder::AddRange(const IPAddr& first, const IPAddr& last) {
  if (!WellFormed({first, last})) return Error::New("invalid IP range");
  if (first.Is4()) {
    pending_.v4_.push_back({ToU32(first), ToU32(last)});
  } else {
    pending_.v6_.push_back({ToU128(first), ToU128(last)});
  }
  return Ok();
}

Status IPSetBuilder::AddAddr(const IPAddr& addr) {
  if (!addr.IsValid()) return Error::New("invalid IP address");
  return AddPrefix(IPPrefix::Single(addr));
}

IPSet IPSetBuilder::Build() const {
  // Works on a copy, so the builder stays as it was and can take further changes and build again.
  IPSet set = pending_;
  Normalize(&set.v4_);
  Normalize(&set.v6_);
  return set;
}

}  // namespace tarvex::common::ipset
