#pragma once

// The settings home (`SettingsPage`): its section entries (six, eight on the mobile layout with
// the logs and about screens) and its options menu, whose import, export and reset operations
// the options notifier provides through `SettingsMenuOperations`. An import first asks for
// confirmation; a declined or dismissed dialog imports nothing. Reset runs at once.
//
// `QuickSettings`: the quick-settings sheet's state and actions (the service-mode segments and
// the WARP row). Neither action of the WARP row starts an account generation.
//
// Both are bound to the run's services at start-up; until then they show defaults and their
// actions do nothing. Used on the UI thread only.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/localization/translations.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/features/settings/data/config_options.h"

class QQmlEngine;
class QJSEngine;

namespace app::features::settings::overview {

// What the options menu runs (the options import, export and reset).
class SettingsMenuOperations {
 public:
  virtual ~SettingsMenuOperations() = default;
  virtual QCoro::Task<void> ImportFromClipboard() = 0;
  virtual QCoro::Task<void> ImportFromJsonFile() = 0;
  virtual QCoro::Task<void> ExportJsonClipboard(bool exclude_private) = 0;
  virtual QCoro::Task<void> ExportJsonFile(bool exclude_private) = 0;
  virtual QCoro::Task<void> ResetOption() = 0;
};

// One entry of the home: its title's key, its icon and the route it opens.
struct SettingsSection {
  QString title_key;
  QString icon;
  QString route;
  friend bool operator==(const SettingsSection&, const SettingsSection&) = default;
};
std::vector<SettingsSection> SettingsSections(bool is_mobile);

struct SettingsHomeServices {
  SettingsMenuOperations* operations = nullptr;
  // The process-wide dialog service when null.
  core::router::dialog::DialogNotifier* dialogs = nullptr;
  std::function<std::shared_ptr<const core::localization::Translations>()> translations{};
};

struct QuickSettingsServices {
  data::ConfigOptions* options = nullptr;
  std::function<std::shared_ptr<const core::localization::Translations>()> translations{};
  // The move to a named route (the router's when empty).
  std::function<void(const QString&)> go_named{};
};

// Binds the home and the quick-settings sheet to the run's services and registers the home's
// page and the sheet. Call once, before the root's QML is loaded.
void SetUpSettingsHome(SettingsHomeServices home, QuickSettingsServices quick);

class SettingsHome : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static SettingsHome* Instance();
  static SettingsHome* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  void Bind(SettingsHomeServices services) { services_ = std::move(services); }

  // The entries as {"titleKey", "icon", "route"}.
  Q_INVOKABLE QVariantList sections(bool isMobile) const;

  // The menu's entries.
  Q_INVOKABLE void importFromClipboard();
  Q_INVOKABLE void importFromFile();
  Q_INVOKABLE void exportAnonymousToClipboard();
  Q_INVOKABLE void exportAnonymousToFile();
  Q_INVOKABLE void exportAllToClipboard();
  Q_INVOKABLE void exportAllToFile();
  Q_INVOKABLE void resetOptions();

  // The import after its confirmation.
  QCoro::Task<void> Import(bool from_file);

 private:
  explicit SettingsHome(QObject* parent = nullptr) : QObject(parent) {}
  QCoro::Task<void> Export(bool to_file, bool exclude_private);

  SettingsHomeServices services_;
};

class QuickSettings : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // 0: system proxy, 1: TUN (the stored proxy-only mode shows as system proxy).
  Q_PROPERTY(int modeIndex READ modeIndex NOTIFY changed)
  Q_PROPERTY(QStringList modeTexts READ modeTexts NOTIFY changed)
  Q_PROPERTY(bool warpEnabled READ warpEnabled NOTIFY changed)
  Q_PROPERTY(QString warpTitle READ warpTitle NOTIFY changed)

 public:
  static QuickSettings* Instance();
  static QuickSettings* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  void Bind(QuickSettingsServices services);

  int modeIndex() const;
  QStringList modeTexts() const;
  bool warpEnabled() const;
  QString warpTitle() const;

  Q_INVOKABLE void selectMode(int index);
  Q_INVOKABLE void setWarp(bool enabled);
  Q_INVOKABLE void toggleWarp() { setWarp(!warpEnabled()); }
  // The WARP row's long press: `closeRequested`, then the WARP screen.
  Q_INVOKABLE void openWarpOptions();

 signals:
  void changed();
  void closeRequested();

 private:
  explicit QuickSettings(QObject* parent = nullptr) : QObject(parent) {}
  std::shared_ptr<const core::localization::Translations> Texts() const;

  QuickSettingsServices services_;
  std::vector<std::shared_ptr<void>> subscriptions_;
};

}  // namespace app::features::settings::overview
