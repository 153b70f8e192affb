/*
 * Remembers which domain an address was answered for, in a list ordered by last save and an index
 * of iterators into it. Save and Query change both under mu_, so each index entry points at a live
 * list node. The blocked-range helpers at the end are independent of the table.
 */
#include "tarvex/dns/reverse_mapping.h"

#include <algorithm>

namespace tarvex::dns {

// At least one entry is allowed, so a full table has a last element to drop.
ReverseMapping::ReverseMapping(size_t capacity) : capacity_(std::max<size_t>(1, capacity)) {}

void ReverseMapping::Save(const IPAddr& address, std::string domain, uint32_t ttl_seconds) {
  auto expires = Clock::now() + std::chrono::seconds(ttl_seconds);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(address); it != index_.end()) {
    it->second->domain = std::move(domain);
    it->second->expires = expires;
    // Splicing moves the node without invalidating its iterator, so the index needs no update.
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    // The index goes first because its key is read from the node about to be removed.
    index_.erase(order_.back().address);
    order_.pop_back();
  }
  order_.push_front(Entry{address, std::move(domain), expires});
  index_.emplace(address, order_.begin());
}

std::optional<std::string> ReverseMapping::Query(const IPAddr& address) {
  std::lock_guard lock(mu_);
  auto it = index_.find(address);
  if (it == index_.end()) return std::nullopt;
  // Reading an entry does not move it forward in the order.
  if (Clock::now() >= it->second->expires) {
    order_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  return it->second->domain;
}

size_t ReverseMapping::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

const std::vector<IPPrefix>& DefaultBlockedPrefixes() {
  static const std::vector<IPPrefix> kBlocked = {IPPrefix(IPAddr::V4(10, 10, 0, 0), 16)};
  return kBlocked;
}

bool IsBlocked(const IPAddr& address, const std::vector<IPPrefix>& blocked) {
  if (!address.Is4()) return false;
  return std::any_of(blocked.begin(), blocked.end(),
                     [&](const IPPrefix& p) { return p.Contains(address); });
}

}  // namespace tarvex::dns
