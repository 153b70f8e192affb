#pragma once

// The fake-IP store: hands out addresses from the configured IPv4 and IPv6 ranges for domains
// and maps them back, keeping the table in the engine cache file (when it keeps fake-IP data)
// or in memory.
//
// Allocation, per family, for a range whose address (as written, not masked) is A: the first
// new domain receives A + 3, later ones the following addresses up to the last address of the
// prefix, and then the allocator continues at A + 2, taking addresses over from the domains that
// held them. A and A + 1 are never handed out.
//
// Thread-safe: `Create` is one critical section, so two domains never receive one address and a
// domain never receives two addresses in one family.

#include <memory>
#include <mutex>
#include <string>

#include "tarvex/adapter/fakeip.h"
#include "tarvex/common/context.h"
#include "tarvex/common/errors.h"
#include "tarvex/log/logger.h"

namespace tarvex::transport::fakeip {

using ::tarvex::ErrMissingIPv4Range;
using ::tarvex::ErrMissingIPv6Range;

class Store final : public adapter::FakeIPStore {
 public:
  // `ctx` is the engine context (its service registry may hold the cache file); `logger` is the
  // router's. A range that is not valid leaves its family without addresses. Does nothing
  // until `Start`.
  Store(Context ctx, std::shared_ptr<log::ContextLogger> logger, IPPrefix inet4_range,
        IPPrefix inet6_range);

  // Saves the allocator state through the storage (success when never started).
  Status Close() override;
  // Chooses the storage (the cache file when its `StoreFakeIP` is true, else memory) and
  // continues from its saved state when the ranges are the same; otherwise starts over and
  // clears the stored mappings.
  Status Start() override;

  bool Contains(const IPAddr& address) override;
  // Fails with ErrMissingIPv4Range()/ErrMissingIPv6Range() for a family without a range, and
  // before `Start`.
  Result<IPAddr> Create(const std::string& domain, bool is_ipv6) override;
  std::optional<std::string> Lookup(const IPAddr& address) override;
  Status Reset() override;

  // Whether the IPv6 (or IPv4) family has a range to hand addresses out of.
  bool HasRange(bool is_ipv6) const { return (is_ipv6 ? inet6_range_ : inet4_range_).IsValid(); }

 private:
  adapter::FakeIPMetadata Metadata() const;  // under mu_

  const Context ctx_;
  const std::shared_ptr<log::ContextLogger> logger_;
  const IPPrefix inet4_range_;
  const IPPrefix inet6_range_;
  mutable std::mutex mu_;
  std::shared_ptr<adapter::FakeIPStorage> storage_;  // set by Start, guarded by mu_
  IPAddr inet4_current_;                             // guarded by mu_
  IPAddr inet6_current_;                             // guarded by mu_
};

std::shared_ptr<Store> NewStore(Context ctx, std::shared_ptr<log::ContextLogger> logger,
                                IPPrefix inet4_range, IPPrefix inet6_range);

}  // namespace tarvex::transport::fakeip
