#pragma once

// The home screen's view of the connection: the connection button's state, colour, label and
// detail text, the active proxy's delay, the hints, and the active profile's place, with the
// screen's actions (the button's tap, a delay test, a hint's action, pull-to-refresh of the
// check, the quick-settings and add-profile sheets, the shortcut routes).
//
// Start-up binds the run's sources (`HomeSources`) once; every page's model reads them and is
// refreshed by `HomeSources::Changed()` at every change of what they follow. The home screen
// keeps no state of its own. UI thread only.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger.h"
#include "app/features/connection/check_evidence.h"
#include "app/features/connection/connection_notifier.h"
#include "app/features/home/connection_button_theme.h"
#include "app/features/home/home_insights.h"

namespace app::features::home {

struct HomeSources {
  // The connection's state; none while start-up has not bound it.
  std::function<std::optional<connection::ConnectionState>()> connection;
  // `toggleConnection`, with or without an explicit connect.
  std::function<void(bool explicit_connect)> toggle;
  // The check's latest evidence; none while none has come (checking).
  std::function<std::optional<connection::CheckEvidence>()> check;
  std::function<void()> invalidate_check;
  // The active proxy's delay while it is data; none otherwise.
  std::function<std::optional<int>()> active_delay;
  // The active proxy's delay test; false when it could not start.
  std::function<QCoro::Task<bool>()> url_test;
  // Outer none: not loaded yet; inner none: no active profile.
  std::function<std::optional<std::optional<profile::model::ProfileEntity>>()> active_profile;
  std::function<bool()> experimental_notice_disabled;
  std::function<std::shared_ptr<const core::localization::Translations>()> translations;
  std::function<QDateTime()> now;  // null: the system's time

  // The run's sources; null unbinds.
  static void Bind(const HomeSources* sources);
  static const HomeSources* Bound();
  // Tells the pages that something the sources follow has changed.
  static void Changed();
};

// Where the pages hear `HomeSources::Changed()`.
class HomeSourcesHub : public QObject {
  Q_OBJECT

 public:
  static HomeSourcesHub* Instance();

 signals:
  void changed();
};

// The connection button's other colours (the idle and connected ones are its theme's).
inline constexpr QRgb kUnverifiedColor = 0xFFB9B067;
inline constexpr QRgb kDisconnectingColor = 0xFFF57C00;
inline constexpr QRgb kErrorColor = 0xFFF44336;

class HomePageModel : public QObject, public core::logger::AppLogger {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool bound READ bound NOTIFY changed)
  // "loading", "disconnected", "connecting", "connected", "disconnecting" or "error".
  Q_PROPERTY(QString buttonState READ buttonState NOTIFY changed)
  Q_PROPERTY(QColor buttonColor READ buttonColor NOTIFY changed)
  Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY changed)
  Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)
  // While connected: the check's text, a line break and the check's scope; empty otherwise.
  Q_PROPERTY(QString detailText READ detailText NOTIFY changed)
  Q_PROPERTY(bool delayVisible READ delayVisible NOTIFY changed)
  // "testing", "timeout" or "value".
  Q_PROPERTY(QString delayKind READ delayKind NOTIFY changed)
  Q_PROPERTY(QString delayText READ delayText NOTIFY changed)
  Q_PROPERTY(QString delayAccessibleName READ delayAccessibleName NOTIFY changed)
  // Each hint as {id, severity ("critical", "warning", "info"), title, message, icon,
  // actionLabel}.
  Q_PROPERTY(QVariantList insights READ insights NOTIFY changed)
  Q_PROPERTY(bool hasActiveProfile READ hasActiveProfile NOTIFY changed)
  Q_PROPERTY(QString activeProfileId READ activeProfileId NOTIFY changed)
  Q_PROPERTY(QString activeProfileName READ activeProfileName NOTIFY changed)
  // The brand mark installed beside the program; empty where it is not.
  Q_PROPERTY(QUrl markUrl READ markUrl CONSTANT)

 public:
  explicit HomePageModel(QObject* parent = nullptr);
  ~HomePageModel() override;

  bool bound() const;
  QString buttonState() const;
  QColor buttonColor() const;
  bool buttonEnabled() const;
  QString buttonLabel() const;
  QString detailText() const;
  bool delayVisible() const { return delay_.has_value(); }
  QString delayKind() const;
  QString delayText() const;
  QString delayAccessibleName() const;
  QVariantList insights() const;
  bool hasActiveProfile() const;
  QString activeProfileId() const;
  QString activeProfileName() const;
  QUrl markUrl() const;

  Q_INVOKABLE void pressConnection();
  Q_INVOKABLE void testDelay();
  Q_INVOKABLE void runInsight(int index);
  Q_INVOKABLE void refreshCheck();
  Q_INVOKABLE void openQuickSettings();
  Q_INVOKABLE void openAddProfile();
  Q_INVOKABLE void openRoute(const QString& name);

  // The button's tap as a task (the dialogs it may show are awaited).
  QCoro::Task<void> Press();

 signals:
  void changed();

 private:
  void Refresh();
  QCoro::Task<void> TestDelay();
  std::shared_ptr<const core::localization::Translations> Texts() const;

  std::optional<connection::ConnectionState> state_;
  std::optional<connection::CheckEvidence> evidence_;
  std::optional<int> delay_;
  std::optional<std::optional<profile::model::ProfileEntity>> profile_;
  std::vector<HomeInsight> insights_;
  QMetaObject::Connection refresh_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::features::home
