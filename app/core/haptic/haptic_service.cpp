/*
 * Decides whether impact requests reach the platform function, based on one stored switch. The
 * shared instance is made on first use without a store, and Bind later loads the stored state into
 * that same object.
 */
#include "app/core/haptic/haptic_service.h"

#include <QJSEngine>

namespace app::core::haptic {

namespace {
std::unique_ptr<HapticService>& Shared() {
  static std::unique_ptr<HapticService> service;
  return service;
}
}  // namespace

namespace {
bool StoredState(const std::shared_ptr<preferences::PreferencesStore>& store) {
  if (store) {
    if (auto stored = store->Get("haptic_feedback")) {
      // A value that is not a bool is passed over, so the default of true holds.
      if (const bool* value = std::get_if<bool>(&*stored)) return *value;
    }
  }
  return true;
}
}  // namespace

HapticService::HapticService(std::shared_ptr<preferences::PreferencesStore> store,
                             HapticPlatform platform, QObject* parent)
    : QObject(parent), enabled_(StoredState(store)), platform_(std::move(platform)) {}

HapticService* HapticService::Instance() {
  if (!Shared()) Shared() = std::make_unique<HapticService>(nullptr);
  return Shared().get();
}

// Call this before QML reads `enabled`: the property is constant and announces no change.
void HapticService::Bind(std::shared_ptr<preferences::PreferencesStore> store) {
  // The instance QML may already hold stays; it takes the stored state.
  Instance()->enabled_ = StoredState(store);
}

HapticService* HapticService::create(QQmlEngine*, QJSEngine*) {
  // The static pointer owns the service, so the QML engine must not delete it.
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

void HapticService::Request(Impact impact) {
  // An empty function would throw when called, hence the second test.
  if (enabled_ && platform_) platform_(impact);
}

}  // namespace app::core::haptic
