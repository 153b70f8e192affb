#pragma once

// `SystemTrayNotifier`: keeps the tray icon in step with the connection. Every change of the
// translations, the connection status, the check's result or the service mode refreshes the
// icon, the tooltip and the menu as a whole. The menu's connection item toggles the connection,
// "quit" runs the guarded exit, and a service mode's item stores that mode; the left button shows
// or hides the window, the right one pops up the menu. UI thread only.

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/features/settings/data/config_options.h"
#include "app/features/system_tray/connection_check_source.h"
#include "app/features/system_tray/tray_icon.h"
#include "app/features/system_tray/tray_menu.h"

namespace app::features::system_tray {

struct SystemTrayDependencies {
  TrayIcon* icon = nullptr;
  // The connection's status, none while it has none.
  std::function<std::optional<quarnvpncore::model::ConnectionStatus::Kind>()> status;
  // `toggleConnection` with an explicit connect request.
  std::function<void()> toggle_connection;
  ConnectionCheckSource* check = nullptr;  // null: a check still running
  settings::data::Option<settings::model::ServiceMode, QString>* service_mode = nullptr;
  std::function<std::shared_ptr<const core::localization::Translations>()> translations;
  // Whether the platform's theme is dark, read at every refresh.
  std::function<bool()> platform_dark;
  std::function<void()> show_or_hide;
  std::function<void()> exit;
};

class SystemTrayNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT

 public:
  explicit SystemTrayNotifier(SystemTrayDependencies dependencies, QObject* parent = nullptr);
  ~SystemTrayNotifier() override;

  // The start-up step: registers the notifier as the tray's listener (once), then refreshes.
  void Start();
  // Refreshes the tray; the status and translations holders call it at their changes.
  void Refresh();
  bool listening() const { return listening_; }

 private:
  void OnMenuItem(const QString& key);

  SystemTrayDependencies deps_;
  bool listening_ = false;
  std::optional<settings::data::Option<settings::model::ServiceMode, QString>::Subscription>
      mode_subscription_;
};

}  // namespace app::features::system_tray
