/*
 * Answers whether an address belongs to this host from a cached copy of the system's interface
 * list. One mutex guards the copy and its read time, and it stays held during a refresh, so
 * concurrent callers wait for one read and then share it.
 */
#include "tarvex/outbound/internal/interfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace tarvex::outbound::internal {

namespace {

constexpr std::chrono::seconds kRefresh{1};

std::vector<IPAddr> ReadInterfaceAddrs() {
  std::vector<IPAddr> out;
  ifaddrs* list = nullptr;
  // On failure there is no list to free, and the caller gets an empty result.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // The system may list an interface without an address.
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      out.push_back(IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      out.push_back(IPAddr::FromBytes(in6->sin6_addr.s6_addr, 16));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

bool IsLocalInterfaceAddr(const IPAddr& addr) {
  static std::mutex mu;
  static std::vector<IPAddr> addrs;
  static std::chrono::steady_clock::time_point read_at;
  IPAddr want = addr.Unmap().WithZone("");
  if (!want.IsValid()) return false;
  std::lock_guard lock(mu);
  auto now = std::chrono::steady_clock::now();
  // An empty list counts as stale, so a failed read is retried on the next call instead of being
  // kept for a second.
  if (addrs.empty() || now - read_at >= kRefresh) {
    addrs = ReadInterfaceAddrs();
    read_at = now;
  }
  return std::find(addrs.begin(), addrs.end(), want) != addrs.end();
}

}  // namespace tarvex::outbound::internal
