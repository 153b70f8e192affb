/*
 * Allocates fake addresses by stepping a current address through the range of each family, and
 * leaves the mappings to a storage object. Start picks the storage and restores or resets the
 * current addresses; until then a null storage_ marks the store as not started. Create works
 * entirely under mu_, while Lookup and Reset copy the storage pointer under it and make their call
 * unlocked.
 */
#include "tarvex/transport/fakeip/store.h"

#include "tarvex/adapter/cache_file.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/transport/fakeip/memory_storage.h"

namespace tarvex::transport::fakeip {
namespace {

// An absent range equals only an absent one.
bool SameRange(const IPPrefix& a, const IPPrefix& b) {
  if (!a.IsValid() || !b.IsValid()) return a.IsValid() == b.IsValid();
  return a == b;
}

IPAddr Start(const IPPrefix& range) {
  return range.IsValid() ? range.Addr().Next().Next() : IPAddr();
}

}  // namespace

Store::Store(Context ctx, std::shared_ptr<log::ContextLogger> logger, IPPrefix inet4_range,
             IPPrefix inet6_range)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      inet4_range_(std::move(inet4_range)),
      inet6_range_(std::move(inet6_range)) {}

std::shared_ptr<Store> NewStore(Context ctx, std::shared_ptr<log::ContextLogger> logger,
                                IPPrefix inet4_range, IPPrefix inet6_range) {
  return std::make_shared<Store>(std::move(ctx), std::move(logger), std::move(inet4_range),
                                 std::move(inet6_range));
}

Status Store::Start() {
  std::shared_ptr<adapter::FakeIPStorage> storage;
  auto cache_file = ServiceFromContext<adapter::CacheFile>(ctx_);
  if (cache_file && cache_file->StoreFakeIP()) {
    storage = cache_file;
  } else {
    storage = std::make_shared<MemoryStorage>();
  }
  auto saved = storage->FakeIPMetadata();
  std::lock_guard lock(mu_);
  // Both ranges must match. A change in one family restarts both, since FakeIPReset clears the
  // storage as a whole.
  if (saved && SameRange(saved->inet4_range, inet4_range_) &&
      SameRange(saved->inet6_range, inet6_range_)) {
    inet4_current_ = saved->inet4_current;
    inet6_current_ = saved->inet6_current;
  } else {
    inet4_current_ = fakeip::Start(inet4_range_);
    inet6_current_ = fakeip::Start(inet6_range_);
    (void)storage->FakeIPReset();
  }
  // The cache file forgets its saved state once read; write it back at once so that a crash
  // before the next allocation or `Close` does not lose every mapping at the following start.
  storage->FakeIPSaveMetadataAsync(Metadata());
  storage_ = std::move(storage);
  return Ok();
}

Status Store::Close() {
  std::lock_guard lock(mu_);
  if (!storage_) return Ok();
  return storage_->FakeIPSaveMetadata(Metadata());
}

bool Store::Contains(const IPAddr& address) {
  return (inet4_range_.IsValid() && inet4_range_.Contains(address)) ||
         (inet6_range_.IsValid() && inet6_range_.Contains(address));
}

Result<IPAddr> Store::Create(const std::string& domain, bool is_ipv6) {
  std::lock_guard lock(mu_);
  const Error& missing = is_ipv6 ? ErrMissingIPv6Range() : ErrMissingIPv4Range();
  if (!storage_) return missing;
  // A domain that is already known gets its old address back, and the allocator does not move.
  if (auto known = storage_->FakeIPLoadDomain(domain, is_ipv6)) return *known;
  IPAddr& current = is_ipv6 ? inet6_current_ : inet4_current_;
  const IPPrefix& range = is_ipv6 ? inet6_range_ : inet4_range_;
  if (!current.IsValid() || !range.IsValid()) return missing;
  IPAddr next = current.Next();
  if (!next.IsValid() || !range.Contains(next)) next = fakeip::Start(range);
  // The current address moves first, so that the metadata saved below already includes this
  // allocation.
  current = next;
  storage_->FakeIPStoreAsync(next, domain, logger_);
  storage_->FakeIPSaveMetadataAsync(Metadata());
  return next;
}

std::optional<std::string> Store::Lookup(const IPAddr& address) {
  std::shared_ptr<adapter::FakeIPStorage> storage;
  {
    std::lock_guard lock(mu_);
    storage = storage_;
  }
  if (!storage) return std::nullopt;
  return storage->FakeIPLoad(address);
}

Status Store::Reset() {
  std::shared_ptr<adapter::FakeIPStorage> storage;
  {
    std::lock_guard lock(mu_);
    storage = storage_;
  }
  if (!storage) return Ok();
  // The current addresses stay as they are, so allocation goes on after the last address instead
  // of returning to the beginning of the range.
  return storage->FakeIPReset();
}

adapter::FakeIPMetadata Store::Metadata() const {
  return adapter::FakeIPMetadata{inet4_range_, inet6_range_, inet4_current_, inet6_current_};
}

}  // namespace tarvex::transport::fakeip
