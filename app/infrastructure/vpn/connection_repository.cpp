/*
 * Turns connect, reconnect and disconnect requests into calls on the core service, where an empty
 * result means success and a value is the failure. Connect runs Setup, then ApplyConfigOption,
 * then the core's Start, and ends at the first step that fails; Reconnect shares ApplyConfigOption
 * but goes on to Restart without a Setup. The steps share two fields: one remembers that the
 * bridge is up, the other the options last sent, which Reconnect consults. Each co_await lets
 * other work run, so the lifecycle generation is read before the waits and used after them.
 */
#include "app/infrastructure/vpn/connection_repository.h"

#include <string>
#include <utility>
#include <variant>

namespace app::infrastructure::vpn {

using quarnvpncore::model::ConnectionFailure;
using quarnvpncore::model::CoreStatus;

namespace {

// Ties the core subscription to the caller's handle: destroying the watch destroys the
// subscription.
class CoreStatusWatch : public domain::vpn::StatusWatch {
 public:
  explicit CoreStatusWatch(std::unique_ptr<quarnvpncore::Subscription> subscription)
      : subscription_(std::move(subscription)) {}

 private:
  std::unique_ptr<quarnvpncore::Subscription> subscription_;
};

// The spelled-out return type keeps the lambda from returning a copy, which would leave the
// reference dangling. The result points into `profile`, so it is valid only as long as that
// profile is.
const std::optional<std::string>& OverrideOf(const ProfileEntity& profile) {
  return std::visit([](const auto& p) -> const std::optional<std::string>& {
    return p.profile_override;
  }, profile);
}

}  // namespace

domain::vpn::ConnectionStatus ToConnectionStatus(const CoreStatus& status) {
  using domain::vpn::ConnectionStatus;
  switch (status.kind()) {
    case CoreStatus::Kind::kStopping:
      return ConnectionStatus::Disconnecting();
    case CoreStatus::Kind::kStarted:
      return ConnectionStatus::Connected();
    case CoreStatus::Kind::kStarting:
      return ConnectionStatus::Connecting();
    // Leaves the switch for the return below, which also gives a value for a kind outside the
    // listed ones. Only this outcome carries the core's alert along.
    case CoreStatus::Kind::kStopped:
      break;
  }
  return ConnectionStatus::Disconnected(status.GetCoreAlert());
}

ConnectionRepositoryImpl::ConnectionRepositoryImpl(ConnectionRepositoryDependencies dependencies)
    : InfraLogger("ConnectionRepositoryImpl"), deps_(std::move(dependencies)) {}

std::string ConnectionRepositoryImpl::ConfigPath(const ProfileEntity& profile) const {
  const QString id = QString::fromStdString(features::profile::model::IdOf(profile));
  return deps_.profile_path_resolver->file(id).toStdString();
}

QCoro::Task<ConnectionResult> ConnectionRepositoryImpl::Connect(
    std::optional<ProfileEntity> profile, bool disable_memory_limit, bool explicit_connect) {
  if (!profile) co_return ConnectionFailure::InvalidConfig(kNoActiveProfile);
  // Read before anything can wait: a stop or a forced clean-up from here on voids the start.
  const uint64_t generation = deps_.core_service->lifecycle().generation();
  if (deps_.service_mode() == ServiceMode::kTun && !explicit_connect) {
    co_return ConnectionFailure::InvalidConfig(kTunNeedsExplicit);
  }
  if (ConnectionResult setup = co_await Setup()) co_return setup;
  if (ConnectionResult applied = co_await ApplyConfigOption(*profile)) co_return applied;
  const std::string path = ConfigPath(*profile);
  const std::string name = features::profile::model::NameOf(*profile);
  auto started =
      co_await deps_.core_service->Start(path, name, disable_memory_limit, generation);
  // Two layers: an error of the call itself becomes an unexpected failure, otherwise the value is
  // already a ConnectionResult and passes through unchanged.
  if (!started.ok()) co_return ConnectionFailure::Unexpected(started.error().message());
  co_return *started;
}

QCoro::Task<ConnectionResult> ConnectionRepositoryImpl::Setup() {
  if (initialized_) co_return std::nullopt;
  logger().Debug("setting up tarvex");
  quarnvpncore::FailureText failure = co_await deps_.core_service->Setup();
  if (failure) co_return ConnectionFailure::Unexpected(*failure);
  // Set only after success, so a failed setup is tried again by the next connect.
  initialized_ = true;
  co_return std::nullopt;
}

QCoro::Task<ConnectionResult> ConnectionRepositoryImpl::ApplyConfigOption(ProfileEntity profile) {
  auto merged = deps_.config_option_repository->FullOptionsOverrided(OverrideOf(profile));
  if (auto* failure = std::get_if<features::settings::data::ConfigOptionFailure>(&merged)) {
    co_return ConnectionFailure::InvalidConfigOption(std::nullopt, *failure);
  }
  TarvexConfigOption options = std::get<TarvexConfigOption>(std::move(merged));

  const ServiceMode mode = deps_.service_mode();
  // Both flags must match the mode exactly: kSystemProxy needs set_system_proxy true and
  // enable_tun false, while kProxy needs both false. Running the configuration as is gets refused
  // in every mode.
  if (options.enable_tun != (mode == ServiceMode::kTun) ||
      options.set_system_proxy != (mode == ServiceMode::kSystemProxy) ||
      options.execute_config_as_is) {
    co_return ConnectionFailure::InvalidConfig(kModeOverride);
  }

  if ((options.warp.enable || options.warp2.enable) && !deps_.warp_terms->ConsentGiven()) {
    const bool agreed = co_await deps_.warp_terms->ShowDialog();
    if (!agreed) co_return ConnectionFailure::MissingWarpLicense();
    co_await deps_.warp_terms->Agree();
  }

  // Copied before the move on the next line, and recorded before the core answers, so it also
  // holds options the core then refuses.
  last_applied_options_ = options;
  auto changed = co_await deps_.core_service->ChangeOptions(std::move(options));
  if (!changed.ok()) co_return ConnectionFailure::Unexpected(changed.error().message());
  if (*changed) co_return ConnectionFailure::Unexpected(**changed);
  co_return std::nullopt;
}

QCoro::Task<ConnectionResult> ConnectionRepositoryImpl::Reconnect(
    std::optional<ProfileEntity> profile, bool disable_memory_limit) {
  auto& lifecycle = deps_.core_service->lifecycle();
  const uint64_t generation = lifecycle.generation();
  const ServiceMode mode = deps_.service_mode();
  // The second condition catches a core last configured for TUN after the mode has been switched
  // away from it.
  if (mode == ServiceMode::kTun || (last_applied_options_ && last_applied_options_->enable_tun)) {
    co_return co_await Disconnect();
  }
  if (!profile) co_return ConnectionFailure::InvalidConfig(kNoActiveProfile);
  if (ConnectionResult applied = co_await ApplyConfigOption(*profile)) co_return applied;
  // The option step may have waited, and Restart takes no generation, so a stop or a mode change
  // in the meantime has to be caught here.
  if (lifecycle.generation() != generation || lifecycle.stop_in_flight() ||
      deps_.service_mode() != mode) {
    co_return ConnectionFailure::Unexpected(kModeChanged);
  }
  const std::string path = ConfigPath(*profile);
  const std::string name = features::profile::model::NameOf(*profile);
  quarnvpncore::FailureText failure =
      co_await deps_.core_service->Restart(path, name, disable_memory_limit);
  if (failure) co_return ConnectionFailure::Unexpected(*failure);
  co_return std::nullopt;
}

QCoro::Task<ConnectionResult> ConnectionRepositoryImpl::Disconnect() {
  quarnvpncore::FailureText failure = co_await deps_.core_service->Stop();
  if (failure) co_return ConnectionFailure::Unexpected(*failure);
  co_return std::nullopt;
}

std::unique_ptr<domain::vpn::StatusWatch> ConnectionRepositoryImpl::WatchConnectionStatus(
    std::function<void(const domain::vpn::ConnectionStatus&)> on_status) {
  return std::make_unique<CoreStatusWatch>(deps_.core_service->WatchStatus(
      [on_status = std::move(on_status)](const CoreStatus& status) {
        on_status(ToConnectionStatus(status));
      }));
}

}  // namespace app::infrastructure::vpn
