#pragma once

// What the intro page does: the automatic choice of region and language at its first display in
// the process, the region row, the links to the project's source and licence, and the Start
// button, which switches analytics off unless it is on and then stores `intro_completed` once.
// Start-up binds the run's services; until then the page shows defaults and its actions do
// nothing.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/analytics/analytics_controller.h"
#include "app/core/localization/locale_preferences.h"
#include "app/core/logger/logger.h"
#include "app/core/preferences/preferences_notifier.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/features/settings/data/config_options.h"
#include "tarvex/common/error.h"

class QQmlEngine;
class QJSEngine;

namespace app::features::intro {

struct IntroServices {
  settings::data::ConfigOptions* options = nullptr;
  core::localization::LocalePreferences* locale = nullptr;
  core::localization::TranslationsProvider* translations = nullptr;
  core::preferences::PreferencesProvider<bool>* intro_completed = nullptr;
  core::analytics::AnalyticsController* analytics = nullptr;
  // The process-wide dialog service when null.
  core::router::dialog::DialogNotifier* dialogs = nullptr;
  // The local mixed port that the geo-IP request tries first.
  std::function<int()> proxy_port{};
  // The build's geo-IP service when empty.
  QString geo_ip_url{};
  // The time-zone detection; `RegionDetector::Detect` when empty.
  std::function<tarvex::Result<QString>()> detect{};
};

// Binds the controller to the run's services and registers the page for the "/intro" route.
// Call once, before the root's QML is loaded.
void SetUpIntro(IntroServices services);

class IntroController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool starting READ starting NOTIFY startingChanged)
  Q_PROPERTY(QString region READ region NOTIFY regionChanged)
  Q_PROPERTY(QUrl sourceUrl READ sourceUrl CONSTANT)
  Q_PROPERTY(QUrl licenseUrl READ licenseUrl CONSTANT)
  Q_PROPERTY(QUrl markUrl READ markUrl CONSTANT)

 public:
  static IntroController* Instance();
  static IntroController* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  void Bind(IntroServices services);

  bool starting() const { return starting_; }
  // The stored region's name ("ir" ... "other").
  QString region() const;
  QUrl sourceUrl() const;
  QUrl licenseUrl() const;
  QUrl markUrl() const;

  // The page's first display in the process starts the automatic selection, without waiting.
  Q_INVOKABLE void pageShown();
  // The region row's tap: the picker of the eight regions with their flags; a chosen region is
  // stored and `direct-dns-address` reset.
  Q_INVOKABLE void chooseRegion();
  // Once: analytics off unless on, then `intro_completed` stored. Later presses do nothing.
  Q_INVOKABLE void start();
  Q_INVOKABLE void openSource();
  Q_INVOKABLE void openLicense();

  // Completes when the automatic selection started by `pageShown` has finished.
  QCoro::Task<void> AutoSelectionFinished();
  // Completes when the region row's picker has closed and its choice is stored.
  QCoro::Task<void> RegionChoiceFinished();

 signals:
  void startingChanged();
  void regionChanged();

 private:
  explicit IntroController(QObject* parent = nullptr) : QObject(parent) {}

  // The current locale's text of a key (the key itself while no texts are bound).
  QString Text(const QString& key) const;
  QString RegionText(settings::model::Region region) const;

  IntroServices services_;
  settings::data::Option<settings::model::Region, QString>::Subscription region_subscription_;
  bool starting_ = false;
  std::optional<QCoro::Task<void>> auto_selection_;
  std::optional<QCoro::Task<void>> region_choice_;
  core::logger::Logger log_{"IntroPage"};
};

}  // namespace app::features::intro
