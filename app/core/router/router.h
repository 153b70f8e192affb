#pragma once

// The application's router: the current location resolved against the current route table,
// with the redirect that keeps the user on the intro until it is completed and turns incoming
// profile links into the add-profile sheet; the sections of the shell keep where they were left.
//
// `RoutingConfigNotifier` makes the table from the active breakpoint and whether any profile
// exists; `GoRouterNotifer` makes the one router of the process and hands it every new table.

#include <QtQml/qqmlregistration.h>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include "app/core/router/breakpoint.h"
#include "app/core/router/routing_config.h"

class QQmlEngine;
class QJSEngine;

namespace app::core::router {

// The redirect's effect on one location. `link_for_sheet` is the link it found, which the caller
// opens in the add-profile sheet after the frame; `result` is where to go instead (none: stay).
// The pending link is taken (emptied) when it is the link found.
struct RedirectResult {
  std::optional<QString> result;
  std::optional<QString> link_for_sheet;
};
RedirectResult Redirect(const QString& location, bool intro_completed, QString& pending_link,
                        const RoutingConfig& config);

// The `intro_completed` preference as the router reads it: without a source the router keeps the
// value in memory.
struct IntroCompletedSource {
  std::function<bool()> read;
  std::function<void(bool)> write;
};

class Router : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The router is made by GoRouterNotifer")
  Q_PROPERTY(QString location READ location NOTIFY locationChanged)
  Q_PROPERTY(QString routeName READ routeName NOTIFY locationChanged)
  Q_PROPERTY(int section READ section NOTIFY locationChanged)
  Q_PROPERTY(QVariantList pages READ pages NOTIFY locationChanged)
  Q_PROPERTY(bool loading READ loading NOTIFY configChanged)
  Q_PROPERTY(bool error READ error NOTIFY locationChanged)
  Q_PROPERTY(bool isMobile READ isMobile NOTIFY configChanged)
  Q_PROPERTY(bool showProfiles READ showProfiles NOTIFY configChanged)
  Q_PROPERTY(QVariantList destinations READ destinations NOTIFY configChanged)
  Q_PROPERTY(QString pendingLink READ pendingLink NOTIFY pendingLinkChanged)
  Q_PROPERTY(bool introCompleted READ introCompleted WRITE setIntroCompleted NOTIFY refreshed)

 public:
  // `initial_route`: the platform's initial route; "" and "/" start at "/home".
  explicit Router(const QString& initial_route = {}, QObject* parent = nullptr);

  void SetIntroCompletedSource(IntroCompletedSource source);
  // Replaces the table and resolves the current location again.
  void SetConfig(RoutingConfig config);
  const RoutingConfig& config() const { return config_; }

  QString location() const { return location_; }
  QString routeName() const;
  int section() const { return match_ ? match_->section : -1; }
  QVariantList pages() const;
  bool loading() const { return config_.loading; }
  bool error() const { return error_; }
  bool isMobile() const { return config_.is_mobile; }
  bool showProfiles() const { return config_.show_profiles; }
  QVariantList destinations() const;
  QString pendingLink() const { return pending_link_; }
  bool introCompleted() const;
  void setIntroCompleted(bool completed);

  // Navigates to a location (redirect first).
  Q_INVOKABLE void go(const QString& location);
  // Navigates to a named route; false when the table has no such route.
  Q_INVOKABLE bool goNamed(const QString& name, const QVariantMap& params = {});
  // A back request: the settings root goes to "home", a sub-route to its parent; false on the
  // other section roots and outside the shell.
  Q_INVOKABLE bool back();
  // Choosing destination `index`: the current one returns to its root, another shows where it
  // was left.
  Q_INVOKABLE void selectDestination(int index);
  // A text from the incoming-link stream: it becomes the pending link and the router refreshes.
  Q_INVOKABLE void deliverLink(const QString& link);
  // Runs the redirect again for the current location.
  Q_INVOKABLE void refresh();
  // The focus-scope key of a section.
  Q_INVOKABLE QString branchName(int index) const;

 signals:
  void locationChanged();
  void configChanged();
  void pendingLinkChanged();
  void refreshed();
  // After the frame: open the add-profile sheet with `url`. Every link the redirect finds came
  // from outside the application (a link handler, a start argument), so `external` is set.
  void addProfileRequested(const QString& url, bool external);

 private:
  void Resolve(const QString& location);
  void ShowError(const QString& location);
  void SetPendingLink(const QString& link);

  RoutingConfig config_ = LoadingConfig();
  IntroCompletedSource intro_source_;
  bool intro_completed_memory_ = false;
  QString location_;
  std::optional<RouteMatch> match_;
  bool error_ = false;
  QString pending_link_;
  // Where each section was left, by the section root's path.
  QMap<QString, QString> section_locations_;
};

// The route table of the current layout class and profile presence.
class RoutingConfigNotifier : public QObject {
  Q_OBJECT

 public:
  explicit RoutingConfigNotifier(ActiveBreakpointNotifier* breakpoint, QObject* parent = nullptr);

  const RoutingConfig& value() const { return value_; }
  // From the profile table's presence stream; not yet answered counts as false.
  void SetHasAnyProfile(bool has_any_profile);

 signals:
  void changed();

 private:
  void Rebuild();

  ActiveBreakpointNotifier* breakpoint_;
  bool has_any_profile_ = false;
  RoutingConfig value_ = LoadingConfig();
};

// Makes the router once, for the life of the process, and hands it every new table.
class GoRouterNotifer : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(app::core::router::Router* router READ router CONSTANT)

 public:
  GoRouterNotifer(RoutingConfigNotifier* config, const QString& initial_route,
                  QObject* parent = nullptr);

  // The process-wide instance over the app-wide breakpoint; `initial_route` counts on the first
  // call only.
  static GoRouterNotifer* Instance(const QString& initial_route = {});
  static GoRouterNotifer* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  Router* router() const { return router_; }
  RoutingConfigNotifier* routingConfig() const { return config_; }
  // The profile table's presence, from its stream.
  Q_INVOKABLE void setHasAnyProfile(bool has_any_profile) {
    config_->SetHasAnyProfile(has_any_profile);
  }

 private:
  RoutingConfigNotifier* config_;
  Router* router_;
};

}  // namespace app::core::router
