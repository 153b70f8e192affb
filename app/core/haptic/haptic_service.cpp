#include "app/core/haptic/haptic_service.h"

#include <QJSEngine>

namespace app::core::haptic {

namespace {
std::unique_ptr<HapticService>& Shared() {
  static std::unique_ptr<HapticService> service;
  return service;
}
}  // namespace

HapticService::HapticService(std::shared_ptr<preferences::PreferencesStore> store,
                             HapticPlatform platform, QObject* parent)
    : QObject(parent), platform_(std::move(platform)) {
  if (store) {
    if (auto stored = store->Get("haptic_feedback")) {
      if (const bool* value = std::get_if<bool>(&*stored)) enabled_ = *value;
    }
  }
}

HapticService* HapticService::Instance() {
  if (!Shared()) Shared() = std::make_unique<HapticService>(nullptr);
  return Shared().get();
}

void HapticService::Bind(std::shared_ptr<preferences::PreferencesStore> store) {
  Shared() = std::make_unique<HapticService>(std::move(store));
}

HapticService* HapticService::create(QQmlEngine*, QJSEngine*) {
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

void HapticService::Request(Impact impact) {
  if (enabled_ && platform_) platform_(impact);
}

}  // namespace app::core::haptic
