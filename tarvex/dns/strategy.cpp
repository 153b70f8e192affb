/*
 * Splits addresses by family, leaving out a family the strategy excludes, then appends one list to
 * the other in the preferred order.
 */
#include "tarvex/dns/strategy.h"

namespace tarvex::dns {

std::vector<IPAddr> SortAddresses(std::span<const IPAddr> addresses, Strategy strategy) {
  std::vector<IPAddr> v4, v6;
  for (const IPAddr& a : addresses) {
    IPAddr u = a.Unmap();
    if (u.Is4()) {
      if (WantsIPv4(strategy)) v4.push_back(u);
    } else if (u.Is6()) {
      if (WantsIPv6(strategy)) v6.push_back(u);
    }
  }
  std::vector<IPAddr>& first = strategy == Strategy::kPreferIPv6 ? v6 : v4;
  std::vector<IPAddr>& second = strategy == Strategy::kPreferIPv6 ? v4 : v6;
  first.insert(first.end(), second.begin(), second.end());
  // The name is a reference to a local vector, so without std::move the result would be copied.
  return std::move(first);
}

}  // namespace tarvex::dns
