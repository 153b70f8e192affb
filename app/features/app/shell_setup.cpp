/*
 * Hands the stored preferences, the core's set-up callback and the profile presence stream to the
 * process-wide theme, haptic, dialog, shell and router objects. Without a store, preferences or a
 * presence function the matching wiring is skipped, while `core_init` is passed on even when
 * empty.
 */
#include "app/features/app/shell_setup.h"

#include <QQuickStyle>

#include "app/core/haptic/haptic_service.h"
#include "app/core/logger/logger.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/core/theme/app_theme.h"
#include "app/features/app/app_shell.h"

namespace app::features::app {

void SetUpShell(const ShellServices& services) {
  // A host that loads QML before it binds the shell has set the style itself already.
  if (QQuickStyle::name() != QStringLiteral("Material")) {
    QQuickStyle::setStyle(QStringLiteral("Material"));
  }
  if (services.store) {
    core::theme::Theme::Instance()->Bind(services.store);
    core::haptic::HapticService::Bind(services.store);
    // The writer holds its own shared pointer, so it can run after `services` is gone. A failed
    // write is logged and goes no further.
    auto store = services.store;
    core::router::dialog::DialogNotifier::Instance()->SetNoticePreferenceWriter([store](
                                                                                    bool disabled) {
      if (auto status = store->Set("disable_experimental_feature_notice", disabled); !status.ok()) {
        core::logger::Logger("DialogNotifier")
            .Warning("error storing disable_experimental_feature_notice", status.error());
      }
    });
  }
  if (services.preferences) {
    AppShell::Instance()->BindIntroCompleted(services.preferences->introCompleted());
  }
  AppShell::Instance()->SetCoreInit(services.core_init);
  if (services.watch_has_any_profile) {
    services.watch_has_any_profile([](bool has_any_profile) {
      core::router::GoRouterNotifer::Instance()->setHasAnyProfile(has_any_profile);
    });
  }
}

}  // namespace app::features::app
