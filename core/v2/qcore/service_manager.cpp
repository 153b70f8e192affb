/*
 * Keeps the registered services in two ordered lists behind one mutex and runs their hooks. Each
 * hook call takes a snapshot of both lists, then visits the services one after another and stops
 * at the first error. Disposal walks the second list first; the other hooks start with the first
 * list.
 */
#include "core/v2/qcore/service_manager.h"

#include <mutex>
#include <vector>

namespace core::v2::qcore {
namespace {

struct Lists {
  std::mutex mu;
  std::vector<std::shared_ptr<RegisteredService>> first;
  std::vector<std::shared_ptr<RegisteredService>> second;
};

Lists& Registry() {
  // Created on first use and never deleted, so it remains usable while other static objects are
  // destroyed at exit.
  static auto* lists = new Lists();
  return *lists;
}

// The services in the order of the walk: the first list, then the second (or reversed).
std::vector<std::shared_ptr<RegisteredService>> Walk(bool second_first) {
  Lists& lists = Registry();
  std::lock_guard lock(lists.mu);
  const auto& a = second_first ? lists.second : lists.first;
  const auto& b = second_first ? lists.first : lists.second;
  // The copy lets hooks run without the lock, so a hook may register or clear services without a
  // deadlock. The shared pointers keep each service alive until the walk ends.
  std::vector<std::shared_ptr<RegisteredService>> all(a);
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

template <class Hook>
tarvex::Status Each(bool second_first, Hook hook) {
  for (const auto& service : Walk(second_first)) TVX_RETURN_IF_ERROR(hook(*service));
  return tarvex::Ok();
}

}  // namespace

void RegisterService(ServiceList list, std::shared_ptr<RegisteredService> service) {
  Lists& lists = Registry();
  std::lock_guard lock(lists.mu);
  (list == ServiceList::kFirst ? lists.first : lists.second).push_back(std::move(service));
}

void ClearServices() {
  Lists& lists = Registry();
  std::lock_guard lock(lists.mu);
  lists.first.clear();
  lists.second.clear();
}

tarvex::Status DisposeServices() {
  return Each(true, [](RegisteredService& s) { return s.Dispose(); });
}

tarvex::Status StartServices() {
  // An error while disposing returns here, before any service is started.
  TVX_RETURN_IF_ERROR(DisposeServices());
  return Each(false, [](RegisteredService& s) { return s.Start(); });
}

tarvex::Status OnMainServicePreStart(const tarvex::option::Options& options) {
  return Each(false, [&](RegisteredService& s) { return s.OnMainServicePreStart(options); });
}

tarvex::Status OnMainServiceStart() {
  return Each(false, [](RegisteredService& s) { return s.OnMainServiceStart(); });
}

tarvex::Status OnMainServiceClose() {
  return Each(false, [](RegisteredService& s) { return s.OnMainServiceClose(); });
}

}  // namespace core::v2::qcore
