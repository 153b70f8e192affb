/*
 * Keeps one process-wide list of bound addresses: registering appends an entry and hands back a
 * handle whose deleter erases it by id, and matching scans the list under a shared lock.
 */
#include "tarvex/adapter/own_listeners.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tarvex::adapter {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::vector<std::pair<uint64_t, Destination>> entries;  // guarded by mu
  uint64_t next_id = 0;                                   // guarded by mu
};

Registry& GetRegistry() {
  // Never deleted, so a handle released during static destruction still finds the list.
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace

std::shared_ptr<void> RegisterOwnListener(const Destination& bound) {
  Registry& r = GetRegistry();
  uint64_t id;
  {
    std::unique_lock lock(r.mu);
    id = r.next_id++;
    r.entries.emplace_back(id, Destination(bound.addr.Unmap(), bound.port));
  }
  // The handle holds a null pointer, yet its deleter runs with the last copy.
  return std::shared_ptr<void>(nullptr, [id](void*) {
    Registry& r = GetRegistry();
    std::unique_lock lock(r.mu);
    std::erase_if(r.entries, [id](const auto& e) { return e.first == id; });
  });
}

OwnListenerMatch MatchOwnListener(const IPAddr& addr, uint16_t port) {
  IPAddr a = addr.Unmap();
  Registry& r = GetRegistry();
  std::shared_lock lock(r.mu);
  OwnListenerMatch match = OwnListenerMatch::kNone;
  for (const auto& [id, bound] : r.entries) {
    if (bound.port != port) continue;
    if (bound.addr == a) return OwnListenerMatch::kExact;
    // The scan goes on, because a later exact entry outranks this one.
    if (bound.addr.IsUnspecified() && (bound.addr.Is6() || a.Is4())) {
      match = OwnListenerMatch::kWildcard;
    }
  }
  return match;
}

}  // namespace tarvex::adapter
