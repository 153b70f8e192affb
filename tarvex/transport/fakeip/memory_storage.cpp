/*
 * Keeps a two-way table between addresses and domains: one map keyed by address, and one keyed by
 * domain for each IP family. A store writes both directions under both locks, while a load takes
 * just the lock of the map it reads, in shared mode. The metadata calls keep nothing.
 */
#include "tarvex/transport/fakeip/memory_storage.h"

#include <mutex>

namespace tarvex::transport::fakeip {

std::optional<std::string> MemoryStorage::FakeIPLoad(const IPAddr& address) {
  std::shared_lock lock(address_access_);
  auto it = address_cache_.find(address);
  if (it == address_cache_.end()) return std::nullopt;
  return it->second;
}

std::optional<IPAddr> MemoryStorage::FakeIPLoadDomain(const std::string& domain, bool is_ipv6) {
  std::shared_lock lock(domain_access_);
  const auto& cache = is_ipv6 ? domain_cache6_ : domain_cache4_;
  auto it = cache.find(domain);
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

std::optional<adapter::FakeIPMetadata> MemoryStorage::FakeIPMetadata() { return std::nullopt; }

Status MemoryStorage::FakeIPReset() {
  // Swapping the maps into these locals keeps the locks short: the old entries are destroyed on
  // return, after the inner scope has released both mutexes.
  std::unordered_map<IPAddr, std::string> addresses;
  std::unordered_map<std::string, IPAddr> domains4, domains6;
  {
    std::unique_lock address_lock(address_access_);
    std::unique_lock domain_lock(domain_access_);
    addresses.swap(address_cache_);
    domains4.swap(domain_cache4_);
    domains6.swap(domain_cache6_);
  }
  return Ok();
}

Status MemoryStorage::FakeIPSaveMetadata(const adapter::FakeIPMetadata&) { return Ok(); }

void MemoryStorage::FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata&) {}

Status MemoryStorage::FakeIPStore(const IPAddr& address, const std::string& domain) {
  std::unique_lock address_lock(address_access_);
  std::unique_lock domain_lock(domain_access_);
  auto& domains = address.Is6() ? domain_cache6_ : domain_cache4_;
  if (auto old = address_cache_.find(address); old != address_cache_.end()) {
    // The old owner loses the address, unless it has moved on to another one already.
    if (auto it = domains.find(old->second); it != domains.end() && it->second == address) {
      domains.erase(it);
    }
    old->second = domain;
  } else {
    address_cache_.emplace(address, domain);
  }
  // A domain stored with a second address has its entry overwritten here, but its first address
  // keeps its row in address_cache_. After X and then Y for one domain, loading X still gives that
  // domain until X is stored for another.
  domains[domain] = address;
  return Ok();
}

void MemoryStorage::FakeIPStoreAsync(const IPAddr& address, const std::string& domain,
                                     std::shared_ptr<log::ContextLogger>) {
  (void)FakeIPStore(address, domain);
}

}  // namespace tarvex::transport::fakeip
