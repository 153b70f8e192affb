#pragma once

// What the section screens (general, routing, DNS, inbound, TLS tricks and WARP) do: for each
// row, keyed by its option's key, the subtitle it shows, its switch state, whether it is enabled,
// and its tap or switch change, which stores the new value at once. The screens themselves keep
// no values: they read these again whenever `changed` is emitted (a watched preference, the WARP
// state or the translations moved).
//
// Rows of the general screen that are not options use keys of their own: "auto-check-ip",
// "silent-start", "memory-limit" (the inverse of `disable_memory_limit`), "debug-mode" and
// "auto-start". The WARP screen's generate row is "generate-warp".
//
// Bound to the run's services at start-up; until then every row is empty and does nothing.
// Used on the UI thread only.

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/localization/translations.h"
#include "app/core/preferences/preferences.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/core/wifi_address/wifi_address.h"
#include "app/features/auto_start/auto_start.h"
#include "app/features/settings/data/config_options.h"
#include "app/features/settings/notifier/warp_option/warp_option_notifier.h"

class QQmlEngine;
class QJSEngine;

namespace app::features::settings::overview::sections {

using notifier::warp_option::WarpOptionNotifier;

struct SettingsScreensServices {
  data::ConfigOptions* options = nullptr;
  core::preferences::Preferences* preferences = nullptr;
  core::preferences::DebugModeNotifier* debug_mode = nullptr;
  auto_start::AutoStartNotifier* auto_start = nullptr;
  // The platform's interfaces when null.
  const core::wifi_address::WifiAddressSource* wifi = nullptr;
  // The process-wide dialog service when null.
  core::router::dialog::DialogNotifier* dialogs = nullptr;
  std::function<std::shared_ptr<const core::localization::Translations>()> translations{};
  // The WARP screen's generation state, asked for each time the screen opens (the run's one
  // or a new one).
  std::function<std::shared_ptr<WarpOptionNotifier>()> make_warp_option{};
};

// Binds the screens to the run's services and registers their pages and the WARP terms dialog.
// Call once, before the root's QML is loaded.
void SetUpSettingsScreens(SettingsScreensServices services);

class SettingsScreens : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Moves whenever anything a row shows may have changed; bindings read it first.
  Q_PROPERTY(int revision READ revision NOTIFY changed)
  Q_PROPERTY(bool warpLoading READ warpLoading NOTIFY changed)

 public:
  static SettingsScreens* Instance();
  static SettingsScreens* create(QQmlEngine* qml_engine, QJSEngine* js_engine);
  ~SettingsScreens() override;

  void Bind(SettingsScreensServices services);
  // Start at login is read later in start-up than the other services.
  void BindAutoStart(auto_start::AutoStartNotifier* auto_start);

  int revision() const { return revision_; }
  bool warpLoading() const { return warp_ && warp_->loading(); }
  WarpOptionNotifier* warpOption() const { return warp_.get(); }

  Q_INVOKABLE QString subtitle(const QString& key) const;
  // The subtitle is an error to show in the error colour (the generate row's missing config).
  Q_INVOKABLE bool subtitleIsError(const QString& key) const;
  Q_INVOKABLE bool flag(const QString& key) const;
  // Whether the row reacts at all (a switch that is not enabled shows its value only).
  Q_INVOKABLE bool enabled(const QString& key) const;
  Q_INVOKABLE void tap(const QString& key);
  Q_INVOKABLE void setFlag(const QString& key, bool value);
  // The terms dialog's description with its two links (keyed "warp-terms-of-service" and
  // "warp-privacy-policy"), each green while its focus target holds the focus, else blue; the
  // outside service's page of a link, and its opening in the external application.
  Q_INVOKABLE QString warpLicenseDescription(bool terms_focused, bool privacy_focused) const;
  Q_INVOKABLE QUrl warpPageOf(const QString& id) const;
  Q_INVOKABLE void openWarpPage(const QString& id) const;
  // The WARP screen's state starts anew from the stored account when the screen opens (unless a
  // generation of the previous state still runs).
  Q_INVOKABLE void warpScreenOpened();

  // What `tap` and `setFlag` start, for callers that wait.
  QCoro::Task<void> Tap(QString key);
  QCoro::Task<void> SetFlag(QString key, bool value);

 signals:
  void changed();

 private:
  struct Row {
    std::function<QString()> subtitle;
    std::function<bool()> flag;
    std::function<bool()> enabled;
    std::function<QCoro::Task<void>()> tap;
    std::function<QCoro::Task<void>(bool)> set_flag;
  };

  explicit SettingsScreens(QObject* parent = nullptr) : QObject(parent) {}
  void BuildRows();
  void Changed();
  std::shared_ptr<const core::localization::Translations> Texts() const;
  QString Title(std::u16string_view key) const;
  core::router::dialog::DialogNotifier& Dialogs() const;
  template <class T, class P>
  void Watch(data::Option<T, P>& option);
  template <class T, class P>
  void AddChoice(const QString& key, data::Option<T, P>& option, std::u16string_view title, std::vector<T> choices,
                 std::function<QString(const T&)> present, bool show_flag = false,
                 std::function<void(const T&)> on_changed = {});
  template <class T, class P>
  void AddInput(const QString& key, data::Option<T, P>& option, std::u16string_view title,
                std::function<QString(const T&)> present = {},
                std::function<std::optional<T>(const QString&)> conversion = {},
                std::function<std::optional<QString>(const T&)> input_text = {},
                std::function<bool(const QString&)> validator = {}, bool digits_only = false);
  void AddSwitch(const QString& key, data::Option<bool>& option,
                 std::function<bool()> enabled = {});
  void AddPort(const QString& key, data::Option<int64_t>& option, std::u16string_view title);
  void AddRange(const QString& key, data::Option<model::OptionalRange, QString>& option, std::u16string_view title,
                bool allow_empty, bool plain_subtitle = false);
  QCoro::Task<void> ChooseUrlTestInterval();
  QCoro::Task<void> ShareOnLan(bool enabled);
  QCoro::Task<void> SwitchDebugMode(bool enabled);
  QCoro::Task<void> SwitchWarp(bool enabled);
  QCoro::Task<void> GenerateWarp();
  bool FragmentOn() const;
  bool WarpOn() const;

  SettingsScreensServices services_;
  QHash<QString, Row> rows_;
  std::vector<std::shared_ptr<void>> subscriptions_;
  std::shared_ptr<WarpOptionNotifier> warp_;
  QMetaObject::Connection warp_changed_;
  int revision_ = 0;
};

}  // namespace app::features::settings::overview::sections
