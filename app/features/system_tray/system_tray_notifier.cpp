/*
 * Keeps one tray icon in step with sources handed over as callbacks and pointers. Start subscribes
 * to the icon's clicks, the check and the service mode; their changes run Refresh, which rereads
 * every input and replaces icon, tooltip and menu together. A clicked menu item comes back as its
 * key, and a mode stored that way returns to the tray through the mode subscription.
 */
#include "app/features/system_tray/system_tray_notifier.h"

#include <utility>

namespace app::features::system_tray {

using settings::model::ServiceMode;

SystemTrayNotifier::SystemTrayNotifier(SystemTrayDependencies dependencies, QObject* parent)
    : QObject(parent), AppLogger("SystemTrayNotifier"), deps_(std::move(dependencies)) {}

SystemTrayNotifier::~SystemTrayNotifier() = default;

void SystemTrayNotifier::Start() {
  // A second Start only refreshes: connecting again would run each click's handler twice, so one
  // click on the connection item would toggle it twice.
  if (!listening_ && deps_.icon != nullptr) {
    listening_ = true;
    connect(deps_.icon, &TrayIcon::menuItemClicked, this, &SystemTrayNotifier::OnMenuItem);
    connect(deps_.icon, &TrayIcon::leftButtonDown, this, [this] {
      if (deps_.show_or_hide) deps_.show_or_hide();
    });
    connect(deps_.icon, &TrayIcon::rightButtonDown, this,
            [this] { deps_.icon->PopUpContextMenu(); });
    if (deps_.check != nullptr) {
      connect(deps_.check, &ConnectionCheckSource::evidenceChanged, this,
              &SystemTrayNotifier::Refresh);
    }
    if (deps_.service_mode != nullptr) {
      mode_subscription_ = deps_.service_mode->Listen([this](const ServiceMode&) { Refresh(); });
    }
  }
  Refresh();
}

void SystemTrayNotifier::Refresh() {
  if (deps_.icon == nullptr) return;
  const auto translations = deps_.translations ? deps_.translations() : nullptr;
  // Without translations no label can be built, so the tray keeps what it last showed.
  if (!translations) return;
  TrayInputs inputs;
  if (deps_.status) inputs.status = deps_.status();
  if (deps_.check != nullptr) inputs.check = deps_.check->evidence();
  if (deps_.service_mode != nullptr) inputs.service_mode = deps_.service_mode->Read();
  inputs.platform_dark = deps_.platform_dark && deps_.platform_dark();
  const TrayView view = BuildTrayView(inputs, *translations);
  deps_.icon->SetIcon(view.icon);
  deps_.icon->SetToolTip(view.tool_tip);
  deps_.icon->SetContextMenu(view.menu);
}

void SystemTrayNotifier::OnMenuItem(const QString& key) {
  if (key == QLatin1String(kConnectionKey)) {
    if (deps_.toggle_connection) deps_.toggle_connection();
    return;
  }
  if (key == QLatin1String(kQuitKey)) {
    if (deps_.exit) deps_.exit();
    return;
  }
  // Keys other than the two fixed ones are read as mode names, such as "tun", so they must stay
  // the names BuildTrayView writes.
  auto mode = settings::model::ByName<ServiceMode>(key.toStdString());
  if (!mode.ok()) {
    logger().Warning("unknown tray menu item: [" + key.toStdString() + "]");
    return;
  }
  logger().Debug("switching service mode: [" + settings::model::ToString(*mode) + "]");
  if (deps_.service_mode != nullptr) deps_.service_mode->Notifier().Update(*mode);
}

}  // namespace app::features::system_tray
