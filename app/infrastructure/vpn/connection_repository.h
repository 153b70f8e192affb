#pragma once

// `ConnectionRepositoryImpl`: a connect request checked in a fixed order (an active profile, the
// core's lifecycle generation, TUN only on an explicit connect, the bridge set up once, the
// option set with the profile's override that must agree with the service mode, the WARP terms),
// then the option set sent and the core started with the profile's configuration file. A
// reconnect restarts the core only while nothing stopped it and the mode stayed; a TUN reconnect
// disconnects. `ConnectionVpnRepository` forwards the use cases' three operations to it. UI
// thread only.

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/logger/logger.h"
#include "app/domain/vpn/vpn_repository.h"
#include "app/features/profile/model/profile_entity.h"
#include "app/features/settings/data/config_options.h"
#include "app/features/settings/model/option_enums.h"
#include "app/quarnvpncore/core_service.h"

namespace app::infrastructure::vpn {

using domain::vpn::ConnectionResult;
using domain::vpn::ProfileEntity;
using domain::vpn::TarvexConfigOption;
using features::settings::model::ServiceMode;

// The repository's view of the rest of the application; each is read at the moment of use.
struct ConnectionRepositoryDependencies {
  quarnvpncore::QuarnVPNCoreService* core_service = nullptr;
  const features::settings::data::ConfigOptionRepository* config_option_repository = nullptr;
  std::shared_ptr<features::profile::model::ProfilePathResolver> profile_path_resolver;
  std::function<ServiceMode()> service_mode;
  domain::vpn::WarpTerms* warp_terms = nullptr;
};

class ConnectionRepositoryImpl : public domain::vpn::ConnectionRepository,
                                 public core::logger::InfraLogger {
 public:
  static constexpr char kNoActiveProfile[] = "No active profile selected";
  static constexpr char kTunNeedsExplicit[] = "TUN requires an explicit Connect action";
  static constexpr char kModeOverride[] = "Profile cannot override the selected Windows beta mode";
  static constexpr char kModeChanged[] = "Mode changed; explicit Connect required";

  explicit ConnectionRepositoryImpl(ConnectionRepositoryDependencies dependencies);

  QCoro::Task<ConnectionResult> Connect(std::optional<ProfileEntity> profile,
                                        bool disable_memory_limit,
                                        bool explicit_connect) override;
  QCoro::Task<ConnectionResult> Disconnect() override;
  QCoro::Task<ConnectionResult> Reconnect(std::optional<ProfileEntity> profile,
                                          bool disable_memory_limit) override;
  QCoro::Task<ConnectionResult> Setup() override;
  QCoro::Task<ConnectionResult> ApplyConfigOption(ProfileEntity profile) override;
  std::unique_ptr<domain::vpn::StatusWatch> WatchConnectionStatus(
      std::function<void(const domain::vpn::ConnectionStatus&)> on_status) override;
  const std::optional<TarvexConfigOption>& last_applied_options() const override {
    return last_applied_options_;
  }
  bool initialized() const { return initialized_; }

 private:
  // The profile's configuration file: configs/<id>.json.
  std::string ConfigPath(const ProfileEntity& profile) const;

  ConnectionRepositoryDependencies deps_;
  std::optional<TarvexConfigOption> last_applied_options_;
  bool initialized_ = false;
};

// The connection status a core status stands for.
domain::vpn::ConnectionStatus ToConnectionStatus(const quarnvpncore::model::CoreStatus& status);

class ConnectionVpnRepository : public domain::vpn::VpnRepository {
 public:
  explicit ConnectionVpnRepository(domain::vpn::ConnectionRepository& repository)
      : repository_(repository) {}

  QCoro::Task<ConnectionResult> Connect(std::optional<ProfileEntity> profile,
                                        bool disable_memory_limit,
                                        bool explicit_connect) override {
    return repository_.Connect(std::move(profile), disable_memory_limit, explicit_connect);
  }
  QCoro::Task<ConnectionResult> Disconnect() override { return repository_.Disconnect(); }
  QCoro::Task<ConnectionResult> Reconnect(std::optional<ProfileEntity> profile,
                                          bool disable_memory_limit) override {
    return repository_.Reconnect(std::move(profile), disable_memory_limit);
  }

 private:
  domain::vpn::ConnectionRepository& repository_;
};

}  // namespace app::infrastructure::vpn
