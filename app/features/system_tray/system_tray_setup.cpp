/*
 * Builds the tray's notifier from the application's services and refreshes it when the connection
 * state or the language changes. Each service is wrapped as a callback or pointer that the
 * notifier reads at refresh time, so no state is copied here. The check provider goes through an
 * adapter that passes its signal on.
 */
#include "app/features/system_tray/system_tray_setup.h"

#include <QPointer>

#include <utility>

namespace app::features::system_tray {

// The connection check's provider as the tray reads it; a provider released first reads as a
// check still running.
class SystemTray::CheckOfProvider : public ConnectionCheckSource {
 public:
  explicit CheckOfProvider(connection::check::ConnectionCheckProvider& provider)
      : provider_(&provider) {
    QObject::connect(&provider, &connection::check::ConnectionCheckProvider::evidenceChanged,
                     this, &ConnectionCheckSource::evidenceChanged);
  }
  std::optional<connection::CheckEvidence> evidence() const override {
    if (!provider_) return std::nullopt;
    return provider_->evidence();
  }

 private:
  QPointer<connection::check::ConnectionCheckProvider> provider_;
};

// A null service leaves its dependency unset, and the notifier copes with each gap: without a
// connection, for instance, the status is none and the tray reads as connecting.
SystemTray::SystemTray(SystemTrayServices services) {
  SystemTrayDependencies deps;
  deps.icon = &icon_;
  if (connection::ConnectionNotifier* notifier = services.connection) {
    deps.status = [notifier]() -> std::optional<quarnvpncore::model::ConnectionStatus::Kind> {
      const connection::ConnectionState& state = notifier->state();
      switch (state.form) {
        case connection::ConnectionState::Form::kLoading: return std::nullopt;
        // A failed connection is shown as disconnected, as on the home screen.
        case connection::ConnectionState::Form::kError:
          return quarnvpncore::model::ConnectionStatus::Kind::kDisconnected;
        case connection::ConnectionState::Form::kData: return state.status.kind;
      }
      return std::nullopt;
    };
    deps.toggle_connection = [notifier] { notifier->toggleConnection(true); };
  }
  if (services.check != nullptr) {
    // The notifier gets only a bare pointer, so the adapter is owned here and has to exist before
    // the notifier is built.
    check_ = std::make_unique<CheckOfProvider>(*services.check);
    deps.check = check_.get();
  }
  if (services.options != nullptr) deps.service_mode = &services.options->serviceMode();
  if (core::localization::TranslationsProvider* translations = services.translations) {
    deps.translations = [translations] { return translations->root(); };
  }
  deps.platform_dark = std::move(services.platform_dark);
  deps.show_or_hide = std::move(services.show_or_hide);
  deps.exit = std::move(services.exit);
  notifier_ = std::make_unique<SystemTrayNotifier>(std::move(deps));
  SystemTrayNotifier* notifier = notifier_.get();
  // These two are connected here because the notifier's Start does not listen to them. They are
  // live from construction, so a change before Start already refreshes the tray.
  if (services.connection != nullptr) {
    QObject::connect(services.connection, &connection::ConnectionNotifier::stateChanged, &context_,
                     [notifier] { notifier->Refresh(); });
  }
  if (services.translations != nullptr) {
    QObject::connect(services.translations, &core::localization::TranslationsProvider::rootChanged,
                     &context_, [notifier] { notifier->Refresh(); });
  }
}

SystemTray::~SystemTray() {
  context_.disconnect();
  // The notifier goes before the check adapter and the icon, since it holds bare pointers to both.
  notifier_.reset();
  check_.reset();
}

}  // namespace app::features::system_tray
