/*
 * Routes reads and writes of the closing action to the bound provider, or to an in-memory value
 * while none is bound. A write to the provider emits nothing here: the change signal comes back
 * through the subscription made at binding.
 */
#include "app/features/settings/widget/closing_action_preference.h"

#include <QJSEngine>

namespace app::features::settings::widget {

using core::preferences::ActionsAtClosing;

ClosingActionPreference* ClosingActionPreference::Instance() {
  static auto* instance = new ClosingActionPreference(nullptr);
  return instance;
}

ClosingActionPreference* ClosingActionPreference::create(QQmlEngine*, QJSEngine*) {
  // The QML engine must not delete this object, since the static pointer keeps being handed out.
  QJSEngine::setObjectOwnership(Instance(), QJSEngine::CppOwnership);
  return Instance();
}

void ClosingActionPreference::Bind(Provider* preference) {
  // Cancelled first, so that a replaced provider no longer emits through this object. A value held
  // in memory is not carried over.
  subscription_.Cancel();
  preference_ = preference;
  if (preference_) {
    subscription_ = preference_->Listen([this](const ActionsAtClosing&) { emit actionChanged(); });
  }
  emit actionChanged();
}

QString ClosingActionPreference::action() const {
  return core::preferences::NameOf(preference_ ? preference_->Read() : unbound_);
}

void ClosingActionPreference::setAction(const QString& name) {
  auto action = core::preferences::ActionsAtClosingByName(name);
  if (!action.ok()) return;
  if (preference_) {
    preference_->Notifier().Update(*action);
    return;
  }
  unbound_ = *action;
  emit actionChanged();
}

}  // namespace app::features::settings::widget
