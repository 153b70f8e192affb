#include "app/features/connection/connection_notifier.h"

#include <string>
#include <utility>

#include "app/core/logger/logger_controller.h"
#include "app/features/connection/check_evidence.h"

namespace app::features::connection {

using core::haptic::Impact;
using settings::model::ServiceMode;
using Kind = ConnectionStatus::Kind;

// ConnectionConsent

std::optional<uint64_t> ConnectionConsent::Token() const {
  if (cleanup_ || cleanup_failed_) return std::nullopt;
  return generation_;
}

bool ConnectionConsent::Permits(std::optional<uint64_t> token, bool explicit_connect) const {
  return token && *token == generation_ && !cleanup_ && !cleanup_failed_ &&
         (explicit_connect || !revoked_);
}

bool ConnectionConsent::Begin(std::optional<uint64_t> token, bool explicit_connect) {
  if (!Permits(token, explicit_connect)) return false;
  revoked_ = false;
  return true;
}

QCoro::Task<bool> ConnectionConsent::InvalidateAndClean(Action action) {
  ++generation_;
  revoked_ = true;
  if (cleanup_) {
    std::shared_ptr<Cleanup> running = cleanup_;
    co_await running->done.Wait();
    // A task moves from a non-const value handed to co_return: a result others read too is
    // handed out as const, so that each reader gets a copy.
    co_return std::as_const(running->result);
  }
  auto cleanup = std::make_shared<Cleanup>();
  cleanup_ = cleanup;
  bool ok = false;
  try {
    ok = co_await action();
  } catch (...) {
    ok = false;
  }
  cleanup_failed_ = !ok;
  cleanup->result = ok;
  if (cleanup_ == cleanup) cleanup_.reset();
  cleanup->done.Set();
  co_return ok;
}

// SingleCall

QCoro::Task<void> SingleCall::Run(std::function<QCoro::Task<void>()> call,
                                  std::function<void()> on_busy) {
  if (running_) {
    if (on_busy) on_busy();
    co_return;
  }
  running_ = true;
  struct Reset {
    bool& running;
    ~Reset() { running = false; }
  } reset{running_};
  co_await call();
}

// ConnectionNotifier

ConnectionNotifier::ConnectionNotifier(ConnectionNotifierDependencies dependencies,
                                       QObject* parent)
    : QObject(parent), AppLogger("ConnectionNotifier"), deps_(std::move(dependencies)) {
  if (deps_.restart_signal) {
    connect(deps_.restart_signal, &quarnvpncore::CoreRestartSignal::changed, this,
            [this](int) { Build(); });
  }
  Build();
}

ConnectionNotifier::~ConnectionNotifier() = default;

void ConnectionNotifier::Build() {
  status_watch_.reset();
  SetState(ConnectionState::Loading());

  previous_mode_ = deps_.service_mode->Read();
  mode_listener_ = deps_.service_mode->Listen([this](const ServiceMode& mode) { OnServiceMode(mode); });

  previous_profile_.reset();
  if (deps_.active_profile->loaded()) previous_profile_ = deps_.active_profile->Current();
  profile_listener_ = deps_.active_profile->Listen(
      [this](const std::optional<ProfileEntity>& profile) { OnActiveProfile(profile); });

  include_listener_ = deps_.preferences->includeApps().Listen(
      [this](const QStringList&) { OnIncludeExcludeChanged("include"); });
  exclude_listener_ = deps_.preferences->excludeApps().Listen(
      [this](const QStringList&) { OnIncludeExcludeChanged("exclude"); });

  status_watch_ = deps_.repository->WatchConnectionStatus(
      [this](const ConnectionStatus& status) { OnStatus(status); });
}

void ConnectionNotifier::OnServiceMode(ServiceMode mode) {
  const std::optional<ServiceMode> previous = std::exchange(previous_mode_, mode);
  if (previous && *previous != mode) core::logger::RunDetached(DisconnectForConfigurationChange());
}

void ConnectionNotifier::OnActiveProfile(const std::optional<ProfileEntity>& profile) {
  const auto previous = std::exchange(previous_profile_, profile);
  if (!previous || !*previous) return;
  if (profile && profile::model::IdOf(**previous) == profile::model::IdOf(*profile)) return;
  core::logger::RunDetached(Reconnect(profile));
}

void ConnectionNotifier::OnIncludeExcludeChanged(const char* which) {
  logger().Info(std::string("per-app ") + which + " list changed, reconnecting for hot-reload");
  std::optional<ProfileEntity> profile;
  if (deps_.active_profile->loaded()) profile = deps_.active_profile->Current();
  core::logger::RunDetached(Reconnect(std::move(profile)));
}

void ConnectionNotifier::OnStatus(const ConnectionStatus& status) {
  checkDiagnostic(logger(), {{"stage", "ui_lifecycle"}, {"ui_state", StatusVariantName(status)}});
  if (status.kind == Kind::kDisconnected && status.connection_failure) StoreStartedByUser(false);
  const char* name = "DISCONNECTED";
  switch (status.kind) {
    case Kind::kDisconnecting: name = "DISCONNECTING"; break;
    case Kind::kConnected: name = "CONNECTED"; break;
    case Kind::kConnecting: name = "CONNECTING"; break;
    case Kind::kDisconnected:
      if (status.connection_failure) name = "CONNECTION FAILURE";
      break;
  }
  logger().Info(std::string("connection status: ") + name);
  SetState(ConnectionState::Data(status));
}

void ConnectionNotifier::SetState(ConnectionState state) {
  const bool was_unconnected_data =
      state_.form == ConnectionState::Form::kData && state_.status.kind != Kind::kConnected;
  state_ = std::move(state);
  if (was_unconnected_data && state_.Is(Kind::kConnected)) Haptic(Impact::kHeavy);
  emit stateChanged();
  const bool running = state_.Is(Kind::kConnected);
  if (running != service_running_) {
    service_running_ = running;
    emit serviceRunningChanged(running);
  }
}

void ConnectionNotifier::toggleConnection(bool explicit_connect) {
  core::logger::RunDetached(ToggleConnection(explicit_connect));
}

QCoro::Task<void> ConnectionNotifier::ToggleConnection(bool explicit_connect) {
  const std::optional<uint64_t> token = consent_.Token();
  if (!token) {
    co_await CleanUp();
    co_return;
  }
  if (state_.form == ConnectionState::Form::kError) {
    Haptic(Impact::kLight);
    co_await Connect(token, explicit_connect);
    co_return;
  }
  if (state_.form == ConnectionState::Form::kLoading) co_return;
  switch (state_.status.kind) {
    case Kind::kDisconnected:
      Haptic(Impact::kLight);
      StoreStartedByUser(true);
      co_await Connect(token, explicit_connect);
      break;
    case Kind::kConnected:
      Haptic(Impact::kMedium);
      StoreStartedByUser(false);
      co_await Disconnect();
      break;
    case Kind::kConnecting:
    case Kind::kDisconnecting:
      logger().Warning("switching status, debounce");
      break;
  }
}

QCoro::Task<void> ConnectionNotifier::Connect(std::optional<uint64_t> token,
                                              bool explicit_connect) {
  if (!consent_.Permits(token, explicit_connect)) co_return;
  std::function<QCoro::Task<void>()> work = [this, token, explicit_connect] {
    return ConnectWork(token, explicit_connect);
  };
  std::function<void()> busy = [this] {
    logger().Debug("connect called while another connect/disconnect is still running, ignoring");
  };
  co_await single_call_.Run(std::move(work), std::move(busy));
}

QCoro::Task<void> ConnectionNotifier::ConnectWork(std::optional<uint64_t> token,
                                                  bool explicit_connect) {
  std::optional<ProfileEntity> profile = co_await deps_.active_profile->Load();
  // A clean-up may have run while the profile loaded.
  if (!consent_.Begin(token, explicit_connect)) co_return;
  const bool disable_memory_limit = deps_.preferences->disableMemoryLimit().Read();
  domain::vpn::ConnectionResult failure =
      co_await deps_.connect->Execute(std::move(profile), disable_memory_limit, explicit_connect);
  if (!failure) co_return;
  const std::string text = failure->ToString();
  logger().Warning("error connecting", text);
  Alert(*failure);
  logger().Warning(text);
  StoreStartedByUser(false);
  SetState(ConnectionState::Error(*failure));
}

QCoro::Task<bool> ConnectionNotifier::Disconnect() {
  domain::vpn::ConnectionResult failure = co_await deps_.disconnect->Execute();
  if (failure) {
    logger().Warning("error disconnecting", failure->ToString());
    Alert(*failure);
    SetState(ConnectionState::Error(*failure));
  }
  StoreStartedByUser(false);
  co_return !failure;
}

QCoro::Task<bool> ConnectionNotifier::CleanUp() {
  ConnectionConsent::Action action = [this] { return Disconnect(); };
  const bool ok = co_await consent_.InvalidateAndClean(std::move(action));
  co_return ok;
}

QCoro::Task<void> ConnectionNotifier::Reconnect(std::optional<ProfileEntity> profile) {
  const auto& last = deps_.repository->last_applied_options();
  if (deps_.service_mode->Read() == ServiceMode::kTun || (last && last->enable_tun)) {
    co_await CleanUp();
    co_return;
  }
  if (!state_.Is(Kind::kConnected)) co_return;
  if (!profile) {
    logger().Info("no active profile, disconnecting");
    co_await Disconnect();
    co_return;
  }
  logger().Info("active profile changed, reconnecting");
  StoreStartedByUser(true);
  const bool disable_memory_limit = deps_.preferences->disableMemoryLimit().Read();
  domain::vpn::ConnectionResult failure =
      co_await deps_.reconnect->Execute(std::move(profile), disable_memory_limit);
  if (!failure) co_return;
  logger().Warning("error reconnecting", failure->ToString());
  SetState(ConnectionState::Error(*failure));
  Alert(*failure);
}

QCoro::Task<void> ConnectionNotifier::AbortConnection() {
  if (!state_.Is(Kind::kConnected) && !state_.Is(Kind::kConnecting)) co_return;
  logger().Debug("aborting connection");
  co_await Disconnect();
}

QCoro::Task<void> ConnectionNotifier::DisconnectForConfigurationChange() { co_await CleanUp(); }

void ConnectionNotifier::SetTranslations(
    std::shared_ptr<const core::localization::Translations> translations) {
  if (!translations) return;
  deps_.translations = std::move(translations);
  emit stateChanged();
}

void ConnectionNotifier::Alert(const ConnectionFailure& failure) {
  if (!deps_.show_alert) return;
  core::logger::RunDetached(deps_.show_alert(PresentFailure(failure, *deps_.translations)));
}

void ConnectionNotifier::StoreStartedByUser(bool value) {
  deps_.preferences->startedByUser().Notifier().Update(value);
}

void ConnectionNotifier::Haptic(Impact impact) {
  if (deps_.haptic) deps_.haptic(impact);
}

// Presentation

std::string_view StatusVariantName(const ConnectionStatus& status) {
  switch (status.kind) {
    case Kind::kConnecting: return "Connecting";
    case Kind::kConnected: return "Connected";
    case Kind::kDisconnecting: return "Disconnecting";
    case Kind::kDisconnected: break;
  }
  return "Disconnected";
}

QString PresentStatus(const ConnectionStatus& status, const core::localization::Translations& t) {
  const auto& c = t.connection();
  switch (status.kind) {
    case Kind::kConnecting: return c.connecting();
    case Kind::kConnected: return c.proxyReady();
    case Kind::kDisconnecting: return c.disconnecting();
    case Kind::kDisconnected: break;
  }
  return c.tapToConnect();
}

core::notification::ErrorPair PresentFailure(const ConnectionFailure& failure,
                                             const core::localization::Translations& t) {
  using FailureKind = ConnectionFailure::Kind;
  const auto& errors = t.errors();
  switch (failure.kind) {
    case FailureKind::kUnexpected: {
      const ConnectionIssue issue = connectionIssue(CheckError::FromText(failure.error));
      auto text = CheckPresentation::IssueText(issue, t);
      return {text ? *text : errors.connectivity().unexpected(), std::nullopt};
    }
    case FailureKind::kMissingVpnPermission:
      return {errors.connectivity().missingVpnPermission(), std::nullopt};
    case FailureKind::kMissingNotificationPermission:
      return {errors.connectivity().missingNotificationPermission(), std::nullopt};
    case FailureKind::kMissingPrivilege:
      return {errors.tarvex().missingPrivilege(), errors.tarvex().missingPrivilegeMsg()};
    case FailureKind::kInvalidConfigOption:
      return {errors.tarvex().invalidConfigOptions(), std::nullopt};
    case FailureKind::kInvalidConfig:
      return {errors.tarvex().invalidConfig(), std::nullopt};
    case FailureKind::kMissingWarpLicense:
      break;
  }
  return {errors.warp().missingLicense(), errors.warp().missingLicenseMsg()};
}

}  // namespace app::features::connection
