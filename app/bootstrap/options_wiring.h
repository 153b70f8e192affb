#pragma once

// What ties the options notifier to the rest of the run: its view of the connection (the
// connection notifier's running flag, the repository's last applied record and the wrapper's
// commands), the options watcher the connection wrapper holds, and the settings menu's
// operations.
//
// UI thread only.

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/domain/vpn/vpn_repository.h"
#include "app/features/connection/connection_wrapper.h"
#include "app/features/settings/notifier/config_option_notifier.h"
#include "app/features/settings/overview/settings_home.h"

namespace app::bootstrap {

class WrapperConnectionSide : public features::settings::notifier::ConnectionSide {
 public:
  // `wrapper` is asked for at each command: the wrapper is built after the options notifier.
  WrapperConnectionSide(features::connection::ConnectionNotifier* notifier,
                        domain::vpn::ConnectionRepository* repository,
                        std::function<features::connection::ConnectionWrapper*()> wrapper);

  // ConnectionSide implementation.
  bool ServiceRunning() const override;
  std::optional<features::settings::model::TarvexConfigOption> LastAppliedOptions()
      const override;
  QCoro::Task<void> ReconnectWithActiveProfile() override;
  QCoro::Task<void> DisconnectForConfigurationChange() override;

 private:
  features::connection::ConnectionNotifier* notifier_;
  domain::vpn::ConnectionRepository* repository_;
  std::function<features::connection::ConnectionWrapper*()> wrapper_;
};

// The connection wrapper's options watcher over the options notifier, whose state stays false:
// the notifier applies the changes itself.
class NotifierOptionsWatcher : public domain::vpn::OptionsWatcher {
 public:
  explicit NotifierOptionsWatcher(features::settings::notifier::ConfigOptionNotifier* notifier)
      : notifier_(notifier) {}

  // OptionsWatcher implementation: hears the state once, as it is now.
  [[nodiscard]] std::shared_ptr<void> ListenState(std::function<void(bool)> listener) override;

 private:
  features::settings::notifier::ConfigOptionNotifier* notifier_;
};

// The settings page's menu entries, run by the options notifier.
class NotifierMenuOperations : public features::settings::overview::SettingsMenuOperations {
 public:
  explicit NotifierMenuOperations(features::settings::notifier::ConfigOptionNotifier* notifier)
      : notifier_(notifier) {}

  // SettingsMenuOperations implementation.
  QCoro::Task<void> ImportFromClipboard() override;
  QCoro::Task<void> ImportFromJsonFile() override;
  QCoro::Task<void> ExportJsonClipboard(bool exclude_private) override;
  QCoro::Task<void> ExportJsonFile(bool exclude_private) override;
  QCoro::Task<void> ResetOption() override;

 private:
  features::settings::notifier::ConfigOptionNotifier* notifier_;
};

}  // namespace app::bootstrap
