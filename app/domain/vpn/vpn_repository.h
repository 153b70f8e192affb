#pragma once

// The connection's contracts: `ConnectionRepository` (the road from a connect request to a
// running core), the narrower `VpnRepository` the use cases hold, and `WarpTerms`, the consent
// to the WARP terms that a connect obtains before WARP is used. Every operation ends in a
// failure or in success (none); nothing is raised to the caller.

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/features/profile/model/profile_entity.h"
#include "app/features/settings/model/tarvex_config_option.h"
#include "app/quarnvpncore/model/core_status.h"

namespace app::domain::vpn {

using quarnvpncore::model::ConnectionFailure;
using quarnvpncore::model::ConnectionStatus;
using features::profile::model::ProfileEntity;
using features::settings::model::TarvexConfigOption;

// None is success.
using ConnectionResult = std::optional<ConnectionFailure>;

// A consumer's hold on the status stream; destroying it ends the stream.
class StatusWatch {
 public:
  virtual ~StatusWatch() = default;
};

class VpnRepository {
 public:
  virtual ~VpnRepository() = default;
  virtual QCoro::Task<ConnectionResult> Connect(std::optional<ProfileEntity> profile,
                                                bool disable_memory_limit,
                                                bool explicit_connect) = 0;
  virtual QCoro::Task<ConnectionResult> Disconnect() = 0;
  virtual QCoro::Task<ConnectionResult> Reconnect(std::optional<ProfileEntity> profile,
                                                  bool disable_memory_limit) = 0;
};

class ConnectionRepository : public VpnRepository {
 public:
  virtual QCoro::Task<ConnectionResult> Setup() = 0;
  virtual QCoro::Task<ConnectionResult> ApplyConfigOption(ProfileEntity profile) = 0;
  // The latest status at once, then every new one.
  [[nodiscard]] virtual std::unique_ptr<StatusWatch> WatchConnectionStatus(
      std::function<void(const ConnectionStatus&)> on_status) = 0;
  // The option set last sent to the core (set just before sending, also when sending fails).
  virtual const std::optional<TarvexConfigOption>& last_applied_options() const = 0;
};

// The WARP terms: whether they were agreed to, the terms dialog (true when the user accepts),
// and the agreement that stores the consent.
class WarpTerms {
 public:
  virtual ~WarpTerms() = default;
  virtual bool ConsentGiven() = 0;
  virtual QCoro::Task<bool> ShowDialog() = 0;
  virtual QCoro::Task<void> Agree() = 0;
};

// The options watcher as the connection wrapper holds it: made when the wrapper starts, kept
// until the run ends (so its own listeners stay active), and its state, heard on every change;
// true asks for a reconnect with the active profile.
class OptionsWatcher {
 public:
  virtual ~OptionsWatcher() = default;
  [[nodiscard]] virtual std::shared_ptr<void> ListenState(std::function<void(bool)> listener) = 0;
};

// The active profile as the profiles part keeps it: the profile now (none when there is none or
// it is not loaded yet), its load, and the listeners that hear every new value.
class ActiveProfileSource {
 public:
  virtual ~ActiveProfileSource() = default;
  virtual bool loaded() const = 0;
  virtual std::optional<ProfileEntity> Current() const = 0;
  virtual QCoro::Task<std::optional<ProfileEntity>> Load() = 0;
  [[nodiscard]] virtual std::shared_ptr<void> Listen(
      std::function<void(const std::optional<ProfileEntity>&)> listener) = 0;
};

}  // namespace app::domain::vpn
