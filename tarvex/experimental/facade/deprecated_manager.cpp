/*
 * Gathers deprecation notes under one mutex, dropping those already in the list, and hands the
 * whole list over on request.
 */
#include "tarvex/experimental/facade/deprecated_manager.h"

#include <algorithm>
#include <utility>

namespace tarvex::experimental::facade {

namespace {

bool Same(const deprecated::Note& a, const deprecated::Note& b) {
  return a.name == b.name && a.description == b.description &&
         a.deprecated_version == b.deprecated_version &&
         a.scheduled_version == b.scheduled_version && a.env_name == b.env_name &&
         a.migration_link == b.migration_link;
}

}  // namespace

void DeprecatedManager::ReportDeprecated(const deprecated::Note& note) {
  std::lock_guard lock(access_);
  // Compares only with notes still held, so a note reported again after `Get` is kept again.
  bool known = std::any_of(notes_.begin(), notes_.end(),
                           [&](const deprecated::Note& n) { return Same(n, note); });
  if (!known) notes_.push_back(note);
}

std::vector<deprecated::Note> DeprecatedManager::Get() {
  std::lock_guard lock(access_);
  // Taking and emptying happen under one lock, so no note is lost in between.
  return std::exchange(notes_, {});
}

}  // namespace tarvex::experimental::facade
