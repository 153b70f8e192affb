#pragma once

// Fake-IP contracts: the allocator state that survives a restart, the storage that keeps the
// address-to-domain table, and the store that hands out fake addresses.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvex/adapter/forward.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/netip.h"

namespace tarvex::adapter {

// The fake-IP allocator state: the two ranges and the last address handed out in each.
struct FakeIPMetadata {
  IPPrefix inet4_range;
  IPPrefix inet6_range;
  IPAddr inet4_current;
  IPAddr inet6_current;

  // Four items in field order, each a 2-byte big-endian length and the value's address form:
  // an address as its 4 or 16 bytes (an IPv6 zone name follows the 16), nothing for no
  // address; a prefix as its address (without zone) and one byte of prefix length, 255 for a
  // prefix that is not set. Never fails.
  std::vector<uint8_t> MarshalBinary() const;
  // Reads the form above; bytes after the fourth item are ignored. Fails with
  // "unexpected EOF" when the data ends early, and with "unexpected slice size" when an item's
  // length does not fit its value (an address of other than 0, 4 or at least 16 bytes, a prefix
  // of 0 bytes). A prefix whose length byte is out of range, or that has no address, reads as
  // not set. On failure `*this` is unchanged.
  Status UnmarshalBinary(std::span<const uint8_t> data);

  friend bool operator==(const FakeIPMetadata&, const FakeIPMetadata&) = default;
};

using ::tarvex::ErrUnexpectedSliceSize;

// Keeps the fake address <-> domain table and the allocator state (the cache file, or memory).
// Thread-safe.
class FakeIPStorage {
 public:
  virtual ~FakeIPStorage() = default;

  // The domain stored for `address`, or none.
  virtual std::optional<std::string> FakeIPLoad(const IPAddr& address) = 0;
  // The address stored for `domain` in the IPv4 or the IPv6 table, or none.
  virtual std::optional<IPAddr> FakeIPLoadDomain(const std::string& domain, bool is_ipv6) = 0;
  // The stored allocator state, or none.
  virtual std::optional<adapter::FakeIPMetadata> FakeIPMetadata() = 0;
  // Forgets every mapping.
  virtual Status FakeIPReset() = 0;
  virtual Status FakeIPSaveMetadata(const adapter::FakeIPMetadata& metadata) = 0;
  // Saves in the background; failures are dropped.
  virtual void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata& metadata) = 0;
  virtual Status FakeIPStore(const IPAddr& address, const std::string& domain) = 0;
  // Stores in the background; a failure is logged to `logger` (when not null).
  virtual void FakeIPStoreAsync(const IPAddr& address, const std::string& domain,
                                std::shared_ptr<log::ContextLogger> logger) = 0;
};

// Hands out fake addresses for domains and maps them back. Thread-safe.
class FakeIPStore : public Service {
 public:
  // Whether `address` lies in one of the fake ranges.
  virtual bool Contains(const IPAddr& address) = 0;
  // The fake address of `domain` in the IPv4 or the IPv6 range, made when there is none yet.
  virtual Result<IPAddr> Create(const std::string& domain, bool is_ipv6) = 0;
  // The domain of a fake address, or none.
  virtual std::optional<std::string> Lookup(const IPAddr& address) = 0;
  // Forgets every mapping and starts allocating afresh.
  virtual Status Reset() = 0;
};

}  // namespace tarvex::adapter
