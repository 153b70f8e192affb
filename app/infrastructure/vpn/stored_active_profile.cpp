/*
 * Each value from the table's live profile first sets the loaded flag and then goes, as a plain
 * optional, to the listeners; `Load` is `Start` followed by `Current`, so it finishes once a first
 * value, good or failed, has arrived.
 */
#include "app/infrastructure/vpn/stored_active_profile.h"

#include <utility>

namespace app::infrastructure::vpn {

StoredActiveProfile::StoredActiveProfile(features::profile::data::ProfileDao& dao)
    : active_(std::make_unique<features::profile::data::ActiveProfile>(dao)) {
  active_->Listen([this](const tarvex::Result<std::optional<domain::vpn::ProfileEntity>>&) {
    if (!loaded_.is_set()) loaded_.Set();
    const std::optional<domain::vpn::ProfileEntity> profile = Current();
    // A listener may drop its own hold while it runs.
    const std::list<Listener> listeners = *listeners_;
    for (const Listener& listener : listeners) listener(profile);
  });
}

StoredActiveProfile::~StoredActiveProfile() = default;

QCoro::Task<void> StoredActiveProfile::Start() {
  if (!started_) {
    started_ = true;
    co_await active_->Start();
  }
  // A caller that comes while the first is still suspended in `active_->Start()` skips that branch
  // and waits here for the first value.
  if (!loaded_.is_set()) co_await loaded_.Wait();
}

std::optional<domain::vpn::ProfileEntity> StoredActiveProfile::Current() const {
  const auto& state = active_->state();
  if (!state.ok()) return std::nullopt;
  return *state;
}

QCoro::Task<std::optional<domain::vpn::ProfileEntity>> StoredActiveProfile::Load() {
  co_await Start();
  co_return Current();
}

std::shared_ptr<void> StoredActiveProfile::Listen(Listener listener) {
  auto it = listeners_->insert(listeners_->end(), std::move(listener));
  std::weak_ptr<std::list<Listener>> weak = listeners_;
  // The hold points to nothing; its deleter does the work, and erasing other list entries leaves
  // `it` valid.
  return std::shared_ptr<void>(nullptr, [weak, it](void*) {
    if (auto listeners = weak.lock()) listeners->erase(it);
  });
}

}  // namespace app::infrastructure::vpn
