#pragma once

// How a lookup treats the two address families. The codes are those of the `strategy` option
// values (0 as_is ... 4 ipv6_only), so a strategy byte converts with a cast.

#include <cstdint>
#include <span>
#include <vector>

#include "tarvex/common/netip.h"

namespace tarvex::dns {

enum class Strategy : uint8_t {
  kAsIs = 0,
  kPreferIPv4 = 1,
  kPreferIPv6 = 2,
  kIPv4Only = 3,
  kIPv6Only = 4,
};

// Whether a lookup under `strategy` asks for A and for AAAA records.
inline bool WantsIPv4(Strategy strategy) { return strategy != Strategy::kIPv6Only; }
inline bool WantsIPv6(Strategy strategy) { return strategy != Strategy::kIPv4Only; }

// The IPv4 addresses of `v4` (IPv4-mapped ones count) and the others of `v6`, joined in the
// order of the strategy: IPv6 first under prefer_ipv6, else IPv4 first; only one family under
// ipv4_only and ipv6_only. Order within a family is kept.
std::vector<IPAddr> SortAddresses(std::span<const IPAddr> addresses, Strategy strategy);

}  // namespace tarvex::dns
