#pragma once

// The fake-IP table in memory, for engines whose cache file does not keep it. Nothing survives
// the run: there is no stored allocator state.
//
// Invariant: an address maps to at most one domain and, per family, a domain to at most one
// address; storing an address that belongs to another domain removes that domain's entry in the
// address's family. Thread-safe; the address lock is always taken before the domain lock.

#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "tarvex/adapter/fakeip.h"

namespace tarvex::transport::fakeip {

class MemoryStorage final : public adapter::FakeIPStorage {
 public:
  std::optional<std::string> FakeIPLoad(const IPAddr& address) override;
  std::optional<IPAddr> FakeIPLoadDomain(const std::string& domain, bool is_ipv6) override;
  // Always none.
  std::optional<adapter::FakeIPMetadata> FakeIPMetadata() override;
  Status FakeIPReset() override;
  // Do nothing.
  Status FakeIPSaveMetadata(const adapter::FakeIPMetadata& metadata) override;
  void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& metadata) override;
  Status FakeIPStore(const IPAddr& address, const std::string& domain) override;
  // The same as `FakeIPStore` (the logger is not used).
  void FakeIPStoreAsync(const IPAddr& address, const std::string& domain,
                        std::shared_ptr<log::ContextLogger> logger) override;

 private:
  std::shared_mutex address_access_;
  std::shared_mutex domain_access_;
  std::unordered_map<IPAddr, std::string> address_cache_;  // guarded by address_access_
  std::unordered_map<std::string, IPAddr> domain_cache4_;  // guarded by domain_access_
  std::unordered_map<std::string, IPAddr> domain_cache6_;  // guarded by domain_access_
};

}  // namespace tarvex::transport::fakeip
