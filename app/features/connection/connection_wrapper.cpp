/*
 * Turns each false-to-true change of the options watcher into a toast and a reconnect with the
 * active profile, and gives QML one process-wide object that reads from and forwards to the
 * wrapper bound to it. Attach routes the notifier's stateChanged into the model's single changed
 * signal, and the getters compute their answers from the notifier at each read, so the model holds
 * no copy that could go stale. With no wrapper bound, the getters return fixed defaults and the
 * requests do nothing.
 */
#include "app/features/connection/connection_wrapper.h"

#include <QJSEngine>

#include <utility>

#include "app/core/logger/logger_controller.h"
#include "app/core/notification/toasts.h"

namespace app::features::connection {

// ConnectionWrapper

ConnectionWrapper::ConnectionWrapper(ConnectionWrapperDependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {
  // An empty factory, or one that returns null, leaves a wrapper without a watcher; explicit
  // reconnects still work, as they use only the notifier and the profile source.
  if (!deps_.make_options_watcher) return;
  options_watcher_ = deps_.make_options_watcher();
  if (!options_watcher_) return;
  options_listener_ = options_watcher_->ListenState([this](bool state) { OnOptionsState(state); });
}

// The model is unbound only if it still points here, so ending an old wrapper after a newer one
// was bound leaves the newer one in place.
ConnectionWrapper::~ConnectionWrapper() {
  // The screens never see a wrapper that is gone.
  if (ConnectionModel::Instance()->wrapper_ == this) ConnectionModel::Bind(nullptr);
  // The listener's callback captures this wrapper, so it is released first, while the watcher that
  // issued it still exists.
  options_listener_.reset();
  options_watcher_.reset();
}

void ConnectionWrapper::OnOptionsState(bool state) {
  // The new value is stored before the test, so only a rise acts: true, true, false, true
  // reconnects twice, at the first and the last. The field starts false, so a first report of true
  // counts as a rise.
  const bool was = std::exchange(options_state_, state);
  if (!state || was) return;
  const QString text = deps_.notifier->translations().connection().reconnectMsg();
  if (deps_.show_info_toast) {
    deps_.show_info_toast(text);
  } else {
    core::notification::InAppNotificationController::Instance()->showInfoToast(text);
  }
  core::logger::RunDetached(ReconnectWithActiveProfile());
}

QCoro::Task<void> ConnectionWrapper::ReconnectWithActiveProfile() {
  auto load = deps_.active_profile->Load();
  std::optional<domain::vpn::ProfileEntity> profile = co_await std::move(load);
  // Made outside the co_await expression: GCC 12 destroys an argument built inside it before
  // the callee's frame has taken it.
  auto reconnect = deps_.notifier->Reconnect(std::move(profile));
  co_await std::move(reconnect);
}

// ConnectionModel

ConnectionModel* ConnectionModel::Instance() {
  // Never deleted, so a wrapper that ends late in shutdown can still reach it in its destructor.
  static auto* instance = new ConnectionModel();
  return instance;
}

ConnectionModel* ConnectionModel::create(QQmlEngine*, QJSEngine*) {
  // Without this the QML engine would take ownership of the object and delete it along with
  // itself.
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

void ConnectionModel::Bind(ConnectionWrapper* wrapper) { Instance()->Attach(wrapper); }

void ConnectionModel::Attach(ConnectionWrapper* wrapper) {
  // The previous notifier is dropped first, so binding again does not make changed fire twice for
  // one state change.
  disconnect(state_connection_);
  wrapper_ = wrapper;
  if (wrapper_) {
    state_connection_ = connect(&wrapper_->notifier(), &ConnectionNotifier::stateChanged, this,
                                &ConnectionModel::changed);
  }
  // Emitted for null too, so that QML reads the unbound defaults.
  emit changed();
}

QString ConnectionModel::state() const {
  if (!wrapper_) return QStringLiteral("Loading");
  const ConnectionState& state = wrapper_->notifier().state();
  switch (state.form) {
    case ConnectionState::Form::kLoading: return QStringLiteral("Loading");
    case ConnectionState::Form::kError: return QStringLiteral("Error");
    case ConnectionState::Form::kData: break;
  }
  return QString::fromUtf8(StatusVariantName(state.status).data());
}

QString ConnectionModel::statusText() const {
  if (!wrapper_) return {};
  const ConnectionNotifier& notifier = wrapper_->notifier();
  // The home button shows an error state as disconnected.
  const ConnectionStatus status = notifier.state().form == ConnectionState::Form::kData
                                      ? notifier.state().status
                                      : ConnectionStatus{};
  return PresentStatus(status, notifier.translations());
}

QString ConnectionModel::failureText() const {
  if (!wrapper_) return {};
  const ConnectionState& state = wrapper_->notifier().state();
  // An error state may carry no error; it then gives an empty text, as the other forms do.
  if (state.form != ConnectionState::Form::kError || !state.error) return {};
  return PresentFailure(*state.error, wrapper_->notifier().translations()).type;
}

bool ConnectionModel::serviceRunning() const {
  return wrapper_ && wrapper_->notifier().service_running();
}

void ConnectionModel::toggle(bool explicit_connect) {
  // The task runs detached: QML gets no result back and sees the effect through the notifier's
  // state.
  if (wrapper_) core::logger::RunDetached(wrapper_->notifier().ToggleConnection(explicit_connect));
}

void ConnectionModel::reconnect() {
  if (wrapper_) core::logger::RunDetached(wrapper_->ReconnectWithActiveProfile());
}

void ConnectionModel::abortConnection() {
  if (wrapper_) core::logger::RunDetached(wrapper_->notifier().AbortConnection());
}

void ConnectionModel::disconnectForConfigurationChange() {
  if (wrapper_) {
    core::logger::RunDetached(wrapper_->notifier().DisconnectForConfigurationChange());
  }
}

}  // namespace app::features::connection
