/*
 * Computes the tray's whole appearance from one snapshot of inputs and the current texts, without
 * touching a widget or keeping state. The status decides the icon, the tooltip's ending and the
 * connection item; the service mode decides only which submenu item is checked.
 */
#include "app/features/system_tray/tray_menu.h"

#include <array>

#include "app/features/settings/overview/settings_presenters.h"

namespace app::features::system_tray {

using Kind = quarnvpncore::model::ConnectionStatus::Kind;
using settings::model::ServiceMode;

TrayView BuildTrayView(const TrayInputs& inputs, const core::localization::Translations& t) {
  // No status yet counts as connecting, so the connection item starts out disabled.
  const Kind status = inputs.status.value_or(Kind::kConnecting);
  const auto& c = t.connection();
  TrayView view;

  switch (status) {
    case Kind::kConnected: view.icon = kTrayIconConnected; break;
    case Kind::kConnecting:
    case Kind::kDisconnecting: view.icon = kTrayIconDisconnected; break;
    // Only the disconnected icon follows the theme.
    case Kind::kDisconnected: view.icon = inputs.platform_dark ? kTrayIcon : kTrayIconDark; break;
  }

  QString state;
  QString action;
  switch (status) {
    case Kind::kConnected:
      // Without a result, default evidence supplies the text, which in English reads "Checking
      // through proxy…".
      state = connection::CheckPresentation::Present(
          inputs.check.value_or(connection::CheckEvidence{}), t);
      action = c.disconnect();
      break;
    case Kind::kConnecting: state = action = c.connecting(); break;
    case Kind::kDisconnecting: state = action = c.disconnecting(); break;
    case Kind::kDisconnected:
      state = c.tapToConnect();
      action = c.connect();
      break;
  }
  view.tool_tip = QStringLiteral("QuarnVPN \u2014 ") + state;

  // While the connection is changing, its item is disabled and only repeats the state.
  const bool changing = status == Kind::kConnecting || status == Kind::kDisconnecting;
  view.menu.push_back({QString::fromLatin1(kConnectionKey), TrayMenuItem::Kind::kNormal, action,
                       std::nullopt, false, changing, {}});
  TrayMenuItem modes{std::nullopt,
                     TrayMenuItem::Kind::kSubmenu,
                     t.pages().settings().inbound().serviceMode(),
                     QString::fromLatin1(kTrayIcon),
                     false,
                     false,
                     {}};
  for (ServiceMode mode : {ServiceMode::kProxy, ServiceMode::kSystemProxy, ServiceMode::kTun}) {
    // The key is the mode's name, not its translated label, because OnMenuItem turns it back into
    // a mode with ByName.
    modes.submenu.push_back({QString::fromStdString(settings::model::NameOf(mode)),
                             TrayMenuItem::Kind::kCheckbox, settings::overview::Present(mode, t),
                             std::nullopt, mode == inputs.service_mode, false, {}});
  }
  view.menu.push_back(std::move(modes));
  view.menu.push_back(
      {std::nullopt, TrayMenuItem::Kind::kSeparator, {}, std::nullopt, false, true, {}});
  view.menu.push_back({QString::fromLatin1(kQuitKey), TrayMenuItem::Kind::kNormal,
                       t.common().quit(), std::nullopt, false, false, {}});
  return view;
}

}  // namespace app::features::system_tray
