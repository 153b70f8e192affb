#pragma once

// The root's own work beside its views: the lifecycle state of the window (logged, and `resumed`
// re-runs the core's set-up), the wiring of the router's links to the add-profile sheet and of the
// dialogs' navigation to the router, the intro preference behind the redirect, and the services
// the root keeps running.
//
// On Linux the lifecycle comes from the window: hidden or minimized is `hidden`, shown again is
// `resumed`. A focus change alone changes nothing: the core's set-up (a TLS probe, and on success
// a rebuild of every stream) runs only when the window comes back.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWindow>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/preferences/preferences.h"
#include "app/core/router/router.h"

class QQmlEngine;
class QJSEngine;

namespace app::features::app {

enum class AppLifecycleState { kResumed, kInactive, kHidden, kPaused, kDetached };
// "resumed", "inactive", "hidden", "paused", "detached".
QString NameOf(AppLifecycleState state);

// The lifecycle state of a window's visibility.
AppLifecycleState StateOf(QWindow::Visibility visibility);

class AppShell : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString lifecycleState READ lifecycleState NOTIFY lifecycleStateChanged)

 public:
  explicit AppShell(core::router::Router* router, QObject* parent = nullptr);

  // The process-wide shell over the app-wide router.
  static AppShell* Instance();
  static AppShell* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  // The core service's `init` (set up again unless the exit has begun).
  void SetCoreInit(std::function<void()> init) { core_init_ = std::move(init); }
  // `intro_completed` behind the redirect; each change refreshes the router.
  void BindIntroCompleted(core::preferences::PreferencesProvider<bool>& intro_completed);
  // Services the root only keeps running (the profile update worker, the tray).
  void KeepAlive(std::shared_ptr<void> service) { kept_alive_.push_back(std::move(service)); }

  // Follows `window`'s visibility; its current state counts as the first one seen.
  Q_INVOKABLE void followWindow(QWindow* window);
  // A lifecycle state as the platform reports it.
  void OnLifecycleState(AppLifecycleState state);

  QString lifecycleState() const { return state_ ? NameOf(*state_) : QString(); }
  // The file of an asset below the program's "assets" folder.
  Q_INVOKABLE static QUrl assetUrl(const QString& relative_path);

 signals:
  void lifecycleStateChanged();
  // Each `resumed`: the core's set-up runs again.
  void coreInitRequested();

 private:
  QPointer<core::router::Router> router_;
  std::function<void()> core_init_;
  std::optional<AppLifecycleState> state_;
  std::optional<core::preferences::PreferencesProvider<bool>::Subscription> intro_subscription_;
  std::vector<std::shared_ptr<void>> kept_alive_;
  QPointer<QWindow> window_;
};

}  // namespace app::features::app
