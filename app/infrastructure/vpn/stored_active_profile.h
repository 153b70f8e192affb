#pragma once

// `StoredActiveProfile`: the active profile of the profile table as the connection reads it.
// It owns the table's live `ActiveProfile`, counts as loaded from its first value on, and hands
// each new value to its listeners (a failed read counts as no profile). UI thread only.

#include <functional>
#include <list>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/domain/vpn/vpn_repository.h"
#include "app/features/profile/data/profile_dao.h"
#include "app/utils/async_event.h"

namespace app::infrastructure::vpn {

class StoredActiveProfile : public domain::vpn::ActiveProfileSource {
 public:
  explicit StoredActiveProfile(features::profile::data::ProfileDao& dao);
  ~StoredActiveProfile() override;

  // Starts following the table (once; later calls, and a `Load` after it, join it).
  QCoro::Task<void> Start();

  bool loaded() const override { return loaded_.is_set(); }
  std::optional<domain::vpn::ProfileEntity> Current() const override;
  QCoro::Task<std::optional<domain::vpn::ProfileEntity>> Load() override;
  std::shared_ptr<void> Listen(
      std::function<void(const std::optional<domain::vpn::ProfileEntity>&)> listener) override;

  const features::profile::data::ActiveProfile& active_profile() const { return *active_; }

 private:
  using Listener = std::function<void(const std::optional<domain::vpn::ProfileEntity>&)>;

  std::unique_ptr<features::profile::data::ActiveProfile> active_;
  bool started_ = false;
  utils::AsyncEvent loaded_;
  // Shared with the listeners' holds, which may outlive this source.
  std::shared_ptr<std::list<Listener>> listeners_ = std::make_shared<std::list<Listener>>();
};

}  // namespace app::infrastructure::vpn
