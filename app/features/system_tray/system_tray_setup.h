#pragma once

// The tray as the application starts it: the icon and its notifier over the connection
// notifier, the options and the translations, refreshed at every change of the connection's
// state and of the language. The start-up step "system tray" calls `Start`.

#include <QObject>

#include <functional>
#include <memory>

#include "app/core/localization/locale_preferences.h"
#include "app/features/connection/check/connection_check.h"
#include "app/features/connection/connection_notifier.h"
#include "app/features/settings/data/config_options.h"
#include "app/features/system_tray/system_tray_notifier.h"
#include "app/features/system_tray/tray_icon.h"

namespace app::features::system_tray {

struct SystemTrayServices {
  connection::ConnectionNotifier* connection = nullptr;
  settings::data::ConfigOptions* options = nullptr;
  core::localization::TranslationsProvider* translations = nullptr;
  connection::check::ConnectionCheckProvider* check = nullptr;  // null: a check still running
  std::function<bool()> platform_dark;
  std::function<void()> show_or_hide;
  std::function<void()> exit;
};

class SystemTray {
 public:
  explicit SystemTray(SystemTrayServices services);
  ~SystemTray();

  void Start() { notifier_->Start(); }
  // The guarded exit's removal of the icon.
  void Remove() { icon_.Remove(); }
  TrayIcon& icon() { return icon_; }

 private:
  class CheckOfProvider;

  TrayIcon icon_;
  std::unique_ptr<CheckOfProvider> check_;
  std::unique_ptr<SystemTrayNotifier> notifier_;
  QObject context_;
};

}  // namespace app::features::system_tray
