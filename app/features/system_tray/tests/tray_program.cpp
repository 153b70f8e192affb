// The tray on its own, for the session-bus test: the disconnected tray over English texts and a
// hidden window that the left button shows. Says "window shown" on its output when it is.

#include <QApplication>
#include <QTemporaryDir>
#include <QWindow>

#include <cstdio>
#include <memory>

#include "app/core/localization/translations.h"
#include "app/core/preferences/preferences_store.h"
#include "app/features/system_tray/system_tray_notifier.h"
#include "app/features/system_tray/tray_icon.h"

int main(int argc, char** argv) {
  using namespace app::features::system_tray;
  QApplication application(argc, argv);
  QTemporaryDir dir;
  auto store = app::core::preferences::PreferencesStore::Load(dir.filePath("preferences.json"));
  if (!dir.isValid() || !store.ok()) return 2;
  app::features::settings::data::ConfigOptions options(*store);
  std::shared_ptr<const app::core::localization::Translations> english =
      app::core::localization::Translations::CreateEnglish();

  QWindow window;
  window.resize(200, 100);
  QObject::connect(&window, &QWindow::visibleChanged, [](bool visible) {
    if (!visible) return;
    std::puts("window shown");
    std::fflush(stdout);
  });

  TrayIcon icon;
  SystemTrayDependencies deps;
  deps.icon = &icon;
  deps.status = [] { return app::quarnvpncore::model::ConnectionStatus::Kind::kDisconnected; };
  deps.service_mode = &options.serviceMode();
  deps.translations = [english] { return english; };
  deps.platform_dark = [] { return false; };
  deps.show_or_hide = [&window] { window.setVisible(!window.isVisible()); };
  SystemTrayNotifier notifier(std::move(deps));
  notifier.Start();
  return QApplication::exec();
}
