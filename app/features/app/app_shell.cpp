/*
 * Turns window visibility into lifecycle states and links the router with the sheets, dialogs and
 * intro preference. A visibility change is mapped by `StateOf` and handed to `OnLifecycleState`,
 * which drops repeats, so the core's set-up is asked for only on entering `resumed`. The set-up
 * callback should be in place before `followWindow`, because a window that is already visible
 * triggers it at once. Without a router the shell still tracks the lifecycle, but makes none of
 * the router links.
 */
#include "app/features/app/app_shell.h"

#include <QJSEngine>

#include "app/core/logger/logger.h"
#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/utils/uri_utils.h"

namespace app::features::app {

namespace {
const core::logger::Logger& Log() {
  static const core::logger::Logger logger("App");
  return logger;
}
}  // namespace

QString NameOf(AppLifecycleState state) {
  switch (state) {
    case AppLifecycleState::kResumed:
      return QStringLiteral("resumed");
    case AppLifecycleState::kInactive:
      return QStringLiteral("inactive");
    case AppLifecycleState::kHidden:
      return QStringLiteral("hidden");
    case AppLifecycleState::kPaused:
      return QStringLiteral("paused");
    case AppLifecycleState::kDetached:
      return QStringLiteral("detached");
  }
  return {};
}

AppLifecycleState StateOf(QWindow::Visibility visibility) {
  switch (visibility) {
    case QWindow::Hidden:
    case QWindow::Minimized:
      return AppLifecycleState::kHidden;
    case QWindow::Windowed:
    case QWindow::Maximized:
    case QWindow::FullScreen:
    case QWindow::AutomaticVisibility:
      return AppLifecycleState::kResumed;
  }
  // Covers a value outside the listed enumerators; such a window counts as shown.
  return AppLifecycleState::kResumed;
}

AppShell::AppShell(core::router::Router* router, QObject* parent)
    : QObject(parent), router_(router) {
  using core::router::bottom_sheets::BottomSheetsNotifier;
  using core::router::dialog::DialogNotifier;
  if (router_) {
    connect(router_, &core::router::Router::addProfileRequested, this,
            [](const QString& url, bool external) {
              BottomSheetsNotifier::Instance()->showAddProfile(url, external);
            });
    connect(DialogNotifier::Instance(), &DialogNotifier::navigationRequested, this,
            [this](const QString& name) {
              // This connection hangs on the notifier and the shell, not on the router, so the
              // router may be gone when a request arrives.
              if (router_) router_->goNamed(name);
            });
  }
}

AppShell* AppShell::Instance() {
  // Created on first use and never deleted, so its address stays valid for the whole run.
  static auto* instance = new AppShell(core::router::GoRouterNotifer::Instance()->router());
  return instance;
}

AppShell* AppShell::create(QQmlEngine*, QJSEngine*) {
  // The QML engine must not delete an object that C++ code also holds.
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

void AppShell::BindIntroCompleted(core::preferences::PreferencesProvider<bool>& intro_completed) {
  if (!router_) return;
  // The callbacks keep this bare pointer, so the provider has to outlive their use by the router.
  auto* provider = &intro_completed;
  router_->SetIntroCompletedSource(
      {[provider] { return provider->Read(); },
       [provider](bool value) { provider->Notifier().Update(value); }});
  intro_subscription_ = intro_completed.Listen([this](const bool&) {
    if (router_) router_->refresh();
  });
}

void AppShell::followWindow(QWindow* window) {
  // Dropping the old window's connections keeps its changes from being mixed with those of the new
  // one.
  if (window_) disconnect(window_, nullptr, this, nullptr);
  window_ = window;
  if (!window_) return;
  connect(window_, &QWindow::visibilityChanged, this,
          [this](QWindow::Visibility visibility) { OnLifecycleState(StateOf(visibility)); });
  // The signal reports only later changes, so the present visibility is read once by hand.
  OnLifecycleState(StateOf(window_->visibility()));
}

void AppShell::OnLifecycleState(AppLifecycleState state) {
  // The state starts empty, so the first one always passes. Going from windowed to maximized stays
  // `resumed` and does not run the set-up again.
  if (state_ == state) return;
  state_ = state;
  Log().Info("current app state " + NameOf(state).toStdString());
  emit lifecycleStateChanged();
  if (state != AppLifecycleState::kResumed) return;
  emit coreInitRequested();
  // The callback is optional and runs after the listeners connected directly to the signal.
  if (core_init_) core_init_();
}

QUrl AppShell::assetUrl(const QString& relative_path) {
  return utils::ProgramAssetUrl(relative_path);
}

}  // namespace app::features::app
