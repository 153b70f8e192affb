#pragma once

// What the tray shows for a state of the connection: the icon file, the tooltip and the menu,
// rebuilt as a whole on every refresh.

#include <QString>

#include <optional>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/features/connection/check_evidence.h"
#include "app/features/settings/model/option_enums.h"
#include "app/quarnvpncore/model/core_status.h"

namespace app::features::system_tray {

inline constexpr const char* kTrayIcon = "assets/images/tray_icon.ico";
inline constexpr const char* kTrayIconDark = "assets/images/tray_icon_dark.ico";
inline constexpr const char* kTrayIconConnected = "assets/images/tray_icon_connected.ico";
inline constexpr const char* kTrayIconDisconnected = "assets/images/tray_icon_disconnected.ico";

inline constexpr const char* kConnectionKey = "connection";
inline constexpr const char* kQuitKey = "quit";

struct TrayMenuItem {
  enum class Kind { kNormal, kCheckbox, kSubmenu, kSeparator };

  std::optional<QString> key;
  Kind kind = Kind::kNormal;
  QString label;
  std::optional<QString> icon;
  bool checked = false;
  bool disabled = false;
  std::vector<TrayMenuItem> submenu;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

struct TrayView {
  QString icon;
  QString tool_tip;
  std::vector<TrayMenuItem> menu;
};

struct TrayInputs {
  // None while the connection has no status yet: shown as connecting.
  std::optional<quarnvpncore::model::ConnectionStatus::Kind> status;
  // None while the check has no result yet: shown as a check still running.
  std::optional<connection::CheckEvidence> check;
  settings::model::ServiceMode service_mode = settings::model::ServiceMode::kSystemProxy;
  bool platform_dark = false;
};

TrayView BuildTrayView(const TrayInputs& inputs, const core::localization::Translations& t);

}  // namespace app::features::system_tray
