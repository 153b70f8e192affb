#pragma once

// `ConnectionNotifier`, the connection as the whole application sees it: its state follows the
// core's status one to one, and every connect, disconnect and reconnect request passes through
// it. `ConnectionConsent` voids connect requests issued before a forced clean-up (a service-mode
// change, a TUN reconnect, a configuration change) and, after one, lets only an explicit connect
// through; `SingleCall` lets one connect run at a time. Failures are logged, shown as an alert
// and kept as the error state until the core reports again. Also the presentations of
// `ConnectionStatus` and `ConnectionFailure`. UI thread only.

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "app/application/vpn/use_cases.h"
#include "app/core/haptic/haptic_service.h"
#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/core/notification/error_presenter.h"
#include "app/core/preferences/preferences.h"
#include "app/domain/vpn/vpn_repository.h"
#include "app/features/settings/data/config_options.h"
#include "app/quarnvpncore/core_service.h"
#include "app/utils/async_event.h"

namespace app::features::connection {

using domain::vpn::ConnectionFailure;
using domain::vpn::ConnectionStatus;
using domain::vpn::ProfileEntity;

class ConnectionConsent {
 public:
  using Action = std::function<QCoro::Task<bool>()>;

  uint64_t generation() const { return generation_; }
  bool cleanup_running() const { return cleanup_ != nullptr; }
  bool cleanup_failed() const { return cleanup_failed_; }
  bool revoked() const { return revoked_; }

  // The generation a request is issued under: none while a clean-up runs or after one failed.
  std::optional<uint64_t> Token() const;
  bool Permits(std::optional<uint64_t> token, bool explicit_connect) const;
  // Lifts the revocation when permitted.
  bool Begin(std::optional<uint64_t> token, bool explicit_connect);
  // Voids every request issued so far and revokes consent; joins the running clean-up, or runs
  // `action` as the new one. Its result is the clean-up's.
  QCoro::Task<bool> InvalidateAndClean(Action action);

 private:
  struct Cleanup {
    utils::AsyncEvent done;
    bool result = false;
  };

  uint64_t generation_ = 0;
  std::shared_ptr<Cleanup> cleanup_;
  bool cleanup_failed_ = false;
  bool revoked_ = false;
};

class SingleCall {
 public:
  bool running() const { return running_; }
  // Runs `call` unless one runs already (then `on_busy`, and nothing else).
  QCoro::Task<void> Run(std::function<QCoro::Task<void>()> call, std::function<void()> on_busy);

 private:
  bool running_ = false;
};

struct ConnectionState {
  enum class Form { kLoading, kData, kError };

  static ConnectionState Loading() { return {}; }
  static ConnectionState Data(ConnectionStatus status) {
    return {Form::kData, std::move(status), std::nullopt};
  }
  static ConnectionState Error(ConnectionFailure failure) {
    return {Form::kError, ConnectionStatus{}, std::move(failure)};
  }
  bool Is(ConnectionStatus::Kind kind) const { return form == Form::kData && status.kind == kind; }

  Form form = Form::kLoading;
  ConnectionStatus status;                 // kData
  std::optional<ConnectionFailure> error;  // kError
  friend bool operator==(const ConnectionState&, const ConnectionState&) = default;
};

// What the notifier reads and calls of the rest of the application.
struct ConnectionNotifierDependencies {
  domain::vpn::ConnectionRepository* repository = nullptr;  // statuses, the options last sent
  application::vpn::ConnectUseCase* connect = nullptr;
  application::vpn::DisconnectUseCase* disconnect = nullptr;
  application::vpn::ReconnectUseCase* reconnect = nullptr;
  settings::data::Option<settings::model::ServiceMode, QString>* service_mode = nullptr;
  core::preferences::Preferences* preferences = nullptr;
  domain::vpn::ActiveProfileSource* active_profile = nullptr;
  quarnvpncore::CoreRestartSignal* restart_signal = nullptr;  // null: never rebuilt
  std::shared_ptr<const core::localization::Translations> translations;
  // The alert of a failure (the dialog service's custom alert).
  std::function<QCoro::Task<void>(core::notification::ErrorPair)> show_alert;
  std::function<void(core::haptic::Impact)> haptic;  // null: none
};

class ConnectionNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT

 public:
  explicit ConnectionNotifier(ConnectionNotifierDependencies dependencies,
                              QObject* parent = nullptr);
  ~ConnectionNotifier() override;

  const ConnectionState& state() const { return state_; }
  // True exactly while the state is data `Connected`.
  bool service_running() const { return service_running_; }
  const ConnectionConsent& consent() const { return consent_; }
  const SingleCall& single_call() const { return single_call_; }
  // The texts of the alerts and the status line; a new locale's replace them.
  const core::localization::Translations& translations() const { return *deps_.translations; }
  void SetTranslations(std::shared_ptr<const core::localization::Translations> translations);

  // Connects when disconnected or failed, disconnects when connected.
  QCoro::Task<void> ToggleConnection(bool explicit_connect = false);
  // Applies a new profile or changed options to a running connection.
  QCoro::Task<void> Reconnect(std::optional<ProfileEntity> profile);
  // Disconnects when connected or connecting.
  QCoro::Task<void> AbortConnection();
  // Withdraws consent and disconnects.
  QCoro::Task<void> DisconnectForConfigurationChange();

  Q_INVOKABLE void toggleConnection(bool explicit_connect = false);

 signals:
  void stateChanged();
  void serviceRunningChanged(bool running);

 private:
  // Registers the listeners and the status stream anew (at creation and after every core start).
  void Build();
  void OnStatus(const ConnectionStatus& status);
  void SetState(ConnectionState state);
  void OnIncludeExcludeChanged(const char* which);
  void OnServiceMode(settings::model::ServiceMode mode);
  void OnActiveProfile(const std::optional<ProfileEntity>& profile);

  QCoro::Task<void> Connect(std::optional<uint64_t> token, bool explicit_connect);
  QCoro::Task<void> ConnectWork(std::optional<uint64_t> token, bool explicit_connect);
  QCoro::Task<bool> Disconnect();
  QCoro::Task<bool> CleanUp();
  void Alert(const ConnectionFailure& failure);
  void StoreStartedByUser(bool value);
  void Haptic(core::haptic::Impact impact);

  ConnectionNotifierDependencies deps_;
  ConnectionConsent consent_;
  SingleCall single_call_;
  ConnectionState state_;
  bool service_running_ = false;

  std::unique_ptr<domain::vpn::StatusWatch> status_watch_;
  std::optional<settings::model::ServiceMode> previous_mode_;
  std::optional<std::optional<ProfileEntity>> previous_profile_;
  settings::data::Option<settings::model::ServiceMode, QString>::Subscription mode_listener_;
  core::preferences::PreferencesProvider<QStringList>::Subscription include_listener_,
      exclude_listener_;
  std::shared_ptr<void> profile_listener_;
};

// "Disconnected", "Connecting", "Connected", "Disconnecting".
std::string_view StatusVariantName(const ConnectionStatus& status);
// The status line.
QString PresentStatus(const ConnectionStatus& status, const core::localization::Translations& t);
// The alert's pair: with a message, type is the title and message the body; without, the type
// is the body.
core::notification::ErrorPair PresentFailure(const ConnectionFailure& failure,
                                             const core::localization::Translations& t);

}  // namespace app::features::connection
