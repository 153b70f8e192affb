#pragma once

// Haptic feedback of three strengths. The state is the stored "haptic_feedback" (true when
// absent), read once when the service is made; while it is false the impacts do nothing.
// Desktops have no haptic device: the default platform takes the requests and does nothing.

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include <functional>
#include <memory>

#include "app/core/preferences/preferences_store.h"

class QQmlEngine;
class QJSEngine;

namespace app::core::haptic {

enum class Impact { kLight, kMedium, kHeavy };

// Where requests go; the default one does nothing.
using HapticPlatform = std::function<void(Impact)>;

class HapticService : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool enabled READ enabled CONSTANT)

 public:
  // `store` may be null: feedback is then on.
  explicit HapticService(std::shared_ptr<preferences::PreferencesStore> store,
                         HapticPlatform platform = {}, QObject* parent = nullptr);

  // The process-wide service; `Bind` reads its state from the store.
  static HapticService* Instance();
  static void Bind(std::shared_ptr<preferences::PreferencesStore> store);
  static HapticService* create(QQmlEngine* qml_engine, QJSEngine* js_engine);

  bool enabled() const { return enabled_; }

  Q_INVOKABLE void lightImpact() { Request(Impact::kLight); }
  Q_INVOKABLE void mediumImpact() { Request(Impact::kMedium); }
  Q_INVOKABLE void heavyImpact() { Request(Impact::kHeavy); }

 private:
  void Request(Impact impact);

  bool enabled_ = true;
  HapticPlatform platform_;
};

}  // namespace app::core::haptic
