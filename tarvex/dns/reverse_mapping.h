#pragma once

// The reverse mapping: the domain under which an address was last answered, for connections
// that arrive with an address only. Entries expire with the answer's TTL; the table holds at
// most `capacity` entries and drops the least recently saved one to make room.
//
// Thread-safe: `Save` and `Query` may run concurrently.

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvex/common/netip.h"

namespace tarvex::dns {

class ReverseMapping {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kDefaultCapacity = 65536;

  explicit ReverseMapping(size_t capacity = kDefaultCapacity);

  // Stores or replaces the entry of `address`, expiring `ttl_seconds` from now.
  void Save(const IPAddr& address, std::string domain, uint32_t ttl_seconds);
  // The domain of `address` while its entry lives; an expired entry is dropped.
  std::optional<std::string> Query(const IPAddr& address);

  size_t size() const;

 private:
  struct Entry {
    IPAddr address;
    std::string domain;
    Clock::time_point expires;
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently saved first
  std::unordered_map<IPAddr, std::list<Entry>::iterator> index_;
};

// Addresses that `Lookup` drops from answers and the static table never stores: by default
// 10.10.0.0/16 (IPv4 only; IPv4-mapped IPv6 addresses are not dropped).
const std::vector<IPPrefix>& DefaultBlockedPrefixes();
// Whether `address` is an IPv4 address inside one of `blocked`.
bool IsBlocked(const IPAddr& address,
               const std::vector<IPPrefix>& blocked = DefaultBlockedPrefixes());

}  // namespace tarvex::dns
