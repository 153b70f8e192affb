#pragma once

// `IPSet`: a set of inclusive IP address ranges with a membership test by bisection.
//
// IPv4 and IPv6 are separate families: an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is an IPv6
// address and lies only in IPv6 ranges. Zones are ignored. Ranges are kept as plain integers
// (IPv4 as 32-bit, IPv6 as 128-bit pairs), all IPv4 ranges before all IPv6 ranges.
//
// A set made by `IPSetBuilder` is normalised: ranges ascending, merged where they overlap or
// touch. A set made by `IPSet::FromRanges` keeps the ranges as given, as a binary rule-set file
// stores them; lookups are only meaningful when `RangesAreNormalized` holds for them, which a
// reader checks first.
//
// Thread safety: a built set is immutable; concurrent lookups are safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::common::ipset {

// Both ends included.
struct IPRange {
  IPAddr first;
  IPAddr last;
};

// Whether `ranges` are well formed (valid addresses of one family per range, first <= last) and
// in the order bisection needs: every IPv4 range before every IPv6 range, ascending by first
// address, none overlapping the next (ranges that merely touch are accepted).
bool RangesAreNormalized(std::span<const IPRange> ranges);

class IPSet {
 public:
  // The empty set.
  IPSet() = default;

  // The ranges as given, neither sorted nor merged (each family keeps its own order). A range
  // whose ends are invalid, of different families, or in descending order fails with
  // "invalid IP range [" index "]".
  static Result<IPSet> FromRanges(std::span<const IPRange> ranges);

  // Whether `addr` lies in a range of its own family. The invalid address is in no set.
  bool Contains(const IPAddr& addr) const;

  bool empty() const { return v4_.empty() && v6_.empty(); }
  size_t RangeCount() const { return v4_.size() + v6_.size(); }

  // The ranges, IPv4 first, in stored order.
  std::vector<IPRange> Ranges() const;
  // The fewest prefixes covering exactly the set's addresses, in range order.
  std::vector<IPPrefix> Prefixes() const;
  // Heap and object bytes held.
  size_t MemoryBytes() const;

 private:
  friend class IPSetBuilder;
  __extension__ typedef unsigned __int128 U128;
  struct V4Range {
    uint32_t first, last;
  };
  struct V6Range {
    U128 first, last;
  };

  std::vector<V4Range> v4_;
  std::vector<V6Range> v6_;
};

// Collects prefixes, ranges and addresses, takes prefixes out again, and makes a normalised
// `IPSet`. Additions and removals apply in call order: a range added after a removal is in the
// set even where the removal covered it.
class IPSetBuilder {
 public:
  // Adds the whole network of the prefix: host bits are ignored (10.1.2.3/8 adds 10.0.0.0 to
  // 10.255.255.255). Fails with "invalid prefix" when the address is invalid or the length
  // out of range.
  Status AddPrefix(const IPPrefix& prefix);
  // Fails with "invalid IP range" unless both ends are valid, of one family and ascending.
  Status AddRange(const IPAddr& first, const IPAddr& last);
  // Fails with "invalid IP address" for the invalid address.
  Status AddAddr(const IPAddr& addr);
  // Takes the whole network of the prefix out of what was added so far (host bits ignored).
  // Fails with "invalid prefix" as `AddPrefix` does.
  Status RemovePrefix(const IPPrefix& prefix);

  // Sorted, merged where ranges overlap or touch.
  IPSet Build() const;

 private:
  IPSet pending_;
};

}  // namespace tarvex::common::ipset
