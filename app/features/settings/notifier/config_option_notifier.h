#pragma once

// `ConfigOptionNotifier`: the one holder that acts on the option set as a whole.
//
// While a connection is up it watches the settings record of the options and has the connection
// side apply a change: reconnect with the active profile, or disconnect when the connection runs
// in TUN operation (or none was applied yet). A change of service mode is the connection side's
// own business, and a burst of changes (an import, a reset) reconnects once: a change less than
// 100 ms after the last handled one is dropped. An import or a reset counts as one change.
//
// It also resets, exports and imports the option set. Exports write the settings JSON (without
// the WARP credentials when `exclude_private`); imports take values by the dotted keys of the
// options table, each through its option's stored-form update, so a value an option cannot take
// is skipped alone. Every operation ends with a boolean and at most one toast, and never fails
// towards the caller. Logger "ConfigOptionNotifier".
//
// UI thread only.

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/core/notification/toasts.h"
#include "app/features/settings/data/config_options.h"
#include "app/features/settings/model/tarvex_config_option.h"
#include "app/features/settings/notifier/desktop_io.h"
#include "app/utils/clock.h"
#include "tarvex/common/error.h"

namespace app::features::settings::notifier {

// What the watcher needs of the connection. The application's connection wrapper implements it
// over its connection notifier and calls `ConfigOptionNotifier::Rebuild` whenever the
// service-running flag changes.
class ConnectionSide {
 public:
  virtual ~ConnectionSide() = default;
  // Whether the connection is up (its status is Connected).
  virtual bool ServiceRunning() const = 0;
  // The record last sent to the core; nothing before the first connect of the run.
  virtual std::optional<model::TarvexConfigOption> LastAppliedOptions() const = 0;
  // Reconnects with the active profile (disconnects when there is none).
  virtual QCoro::Task<void> ReconnectWithActiveProfile() = 0;
  virtual QCoro::Task<void> DisconnectForConfigurationChange() = 0;
};

struct ConfigOptionNotifierDependencies {
  data::ConfigOptions* options = nullptr;
  ConnectionSide* connection = nullptr;  // null: never running
  core::notification::InAppNotificationController* toasts = nullptr;
  FileDialogs* file_dialogs = nullptr;
  Clipboard* clipboard = nullptr;
  std::shared_ptr<const core::localization::Translations> translations;
  utils::Clock* clock = nullptr;  // null: the system clock
};

class ConfigOptionNotifier : public QObject, public core::logger::AppLogger {
  Q_OBJECT

 public:
  // Changes closer than this to the last handled one are dropped.
  static constexpr std::chrono::microseconds kWindow{100'000};

  explicit ConfigOptionNotifier(ConfigOptionNotifierDependencies dependencies,
                                QObject* parent = nullptr);
  ~ConfigOptionNotifier();

  // Always false: nothing here asks the connection wrapper to reconnect through the state.
  bool state() const { return false; }

  // Reads the running flag and the last applied record again and listens anew; the last handled
  // change is kept.
  void Rebuild();

  // Every option of the table back at its default, then `Rebuild`.
  QCoro::Task<void> resetOption();
  QCoro::Task<bool> exportJsonFile(bool exclude_private = true);
  QCoro::Task<bool> exportJsonClipboard(bool exclude_private = true);
  QCoro::Task<bool> importFromJsonFile();
  QCoro::Task<bool> importFromClipboard();

  // The settings page's menu entries (each runs the operation above and reports through its
  // toast); `all` includes the WARP credentials.
  Q_INVOKABLE void resetOptions();
  Q_INVOKABLE void exportToFile(bool all);
  Q_INVOKABLE void exportToClipboard(bool all);
  Q_INVOKABLE void importOptionsFromFile();
  Q_INVOKABLE void importOptionsFromClipboard();

  // The export text: the settings JSON indented by two spaces, without the private keys when
  // `exclude_private`; nothing on failure.
  std::optional<std::string> ExportJson(bool exclude_private = true);
  // Imports the values of a JSON object text. Text that is not JSON, or JSON that is not an
  // object, fails (and imports nothing); a value an option refuses is skipped and logged.
  tarvex::Status ImportJson(const std::string& text);

 private:
  void OnRecord(const model::TarvexConfigOption& next);
  void HandleChange(const model::TarvexConfigOption& previous,
                    const model::TarvexConfigOption& next);
  // Runs the option writes of an import or a reset as one change: the watcher sees the record
  // before and the record after, so a running connection is applied the whole new set once
  // instead of the first changed option alone.
  void RunBatch(const std::function<void()>& writes);
  void ImportValues(const nlohmann::ordered_json& json);
  void Reset();
  static QString OptionsFileName();
  static QStringList JsonExtensions();
  bool WriteFile(const std::optional<QString>& path, const QByteArray& bytes);
  bool ToClipboard(bool exclude_private);
  bool ReadFile(const std::optional<QString>& path);
  bool FromClipboard();
  void Toast(core::notification::NotificationType type, const QString& text,
             std::chrono::milliseconds duration = {});
  const core::localization::Translations& tr() const { return *deps_.translations; }

  ConfigOptionNotifierDependencies deps_;
  utils::Clock* clock_;
  bool service_running_ = false;
  std::optional<model::TarvexConfigOption> last_applied_;
  std::optional<model::TarvexConfigOption> previous_;
  std::optional<std::chrono::microseconds> last_handled_;
  int batch_depth_ = 0;
  std::shared_ptr<void> subscription_;
};

}  // namespace app::features::settings::notifier
