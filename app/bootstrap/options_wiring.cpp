/*
 * Thin adapters that let the connection and settings sides call each other through the interfaces
 * each expects. They keep raw pointers and delete nothing, so the notifiers and the repository
 * must outlive them, including while a returned task is still suspended.
 */
#include "app/bootstrap/options_wiring.h"

namespace app::bootstrap {

WrapperConnectionSide::WrapperConnectionSide(
    features::connection::ConnectionNotifier* notifier,
    domain::vpn::ConnectionRepository* repository,
    std::function<features::connection::ConnectionWrapper*()> wrapper)
    : notifier_(notifier), repository_(repository), wrapper_(std::move(wrapper)) {}

bool WrapperConnectionSide::ServiceRunning() const { return notifier_->service_running(); }

std::optional<features::settings::model::TarvexConfigOption>
WrapperConnectionSide::LastAppliedOptions() const {
  return repository_->last_applied_options();
}

QCoro::Task<void> WrapperConnectionSide::ReconnectWithActiveProfile() {
  // An empty function or a null result ends the command quietly, so the caller can't tell it from
  // a finished reconnect.
  features::connection::ConnectionWrapper* wrapper = wrapper_ ? wrapper_() : nullptr;
  if (!wrapper) co_return;
  co_await wrapper->ReconnectWithActiveProfile();
}

QCoro::Task<void> WrapperConnectionSide::DisconnectForConfigurationChange() {
  co_await notifier_->DisconnectForConfigurationChange();
}

std::shared_ptr<void> NotifierOptionsWatcher::ListenState(std::function<void(bool)> listener) {
  if (listener) listener(notifier_->state());
  // The listener isn't stored, so this handle is only a non-null token: dropping it unsubscribes
  // nothing.
  return std::make_shared<int>(0);
}

QCoro::Task<void> NotifierMenuOperations::ImportFromClipboard() {
  co_await notifier_->importFromClipboard();
}

QCoro::Task<void> NotifierMenuOperations::ImportFromJsonFile() {
  co_await notifier_->importFromJsonFile();
}

QCoro::Task<void> NotifierMenuOperations::ExportJsonClipboard(bool exclude_private) {
  co_await notifier_->exportJsonClipboard(exclude_private);
}

QCoro::Task<void> NotifierMenuOperations::ExportJsonFile(bool exclude_private) {
  // With false, private values stay in the output, for example the WARP licence key.
  co_await notifier_->exportJsonFile(exclude_private);
}

QCoro::Task<void> NotifierMenuOperations::ResetOption() { co_await notifier_->resetOption(); }

}  // namespace app::bootstrap
