#include "app/features/system_tray/system_tray_setup.h"

#include <utility>

namespace app::features::system_tray {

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
  deps.check = services.check;
  if (services.options != nullptr) deps.service_mode = &services.options->serviceMode();
  if (core::localization::TranslationsProvider* translations = services.translations) {
    deps.translations = [translations] { return translations->root(); };
  }
  deps.platform_dark = std::move(services.platform_dark);
  deps.show_or_hide = std::move(services.show_or_hide);
  deps.exit = std::move(services.exit);
  notifier_ = std::make_unique<SystemTrayNotifier>(std::move(deps));
  SystemTrayNotifier* notifier = notifier_.get();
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
  notifier_.reset();
}

}  // namespace app::features::system_tray
