/*
 * Connects the dialog names to their QML components, binds the closing row at start-up and shows
 * the slider dialog. Registration has to come before a dialog is shown, because the service is
 * given the component by name.
 */
#include "app/features/settings/widget/preference_widgets.h"

#include <QUrl>

#include "app/features/settings/widget/closing_action_preference.h"

namespace app::features::settings::widget {

namespace {

QUrl ComponentUrl(const char* file) {
  // Resource path of the QML module; the file name is appended as it is, so it must match the
  // file's name in the module.
  return QUrl(QString("qrc:/qt-project.org/imports/QuarnVPN/Settings/Widget/") + file);
}

}  // namespace

void RegisterPreferenceDialogs(DialogNotifier& dialogs) {
  dialogs.registerComponent("settingInput", ComponentUrl("SettingInputDialog.qml"));
  dialogs.registerComponent("settingPicker", ComponentUrl("SettingPickerDialog.qml"));
  dialogs.registerComponent("settingSlider", ComponentUrl("SettingsSliderDialog.qml"));
}

void SetUpPreferenceRows(core::preferences::Preferences& preferences) {
  RegisterPreferenceDialogs(*DialogNotifier::Instance());
  ClosingActionPreference::Instance()->Bind(&preferences.actionAtClose());
}

void PreferenceRules::registerDialogs() const {
  RegisterPreferenceDialogs(*DialogNotifier::Instance());
}

QCoro::Task<std::optional<double>> SettingsSliderDialog::Show(DialogNotifier& dialogs) const {
  // Held in the coroutine's frame, so it outlives the wait below and is deleted once the dialog
  // has answered.
  auto actions = std::make_unique<DialogActions>(reset, label);
  QVariantMap arguments;
  arguments.insert("title", title);
  arguments.insert("value", initial_value);
  // Stored as a plain `QObject*`, the type under which the receiver reads it back; its methods are
  // then called by name.
  arguments.insert("actions", QVariant::fromValue<QObject*>(actions.get()));
  co_return co_await dialogs.ShowSettingSlider(arguments);
}

}  // namespace app::features::settings::widget
