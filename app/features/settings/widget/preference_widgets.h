#pragma once

// The two generic preference rows and the dialogs they open. A row shows a preference's current
// value; its tap opens the input dialog (`ValuePreferenceWidget`) or the picker
// (`ChoicePreferenceWidget`) through the dialog service and stores what the dialog closes with.
// A dialog closed without a value (Cancel, Reset, a dismissal, a text the validator refuses)
// changes nothing; Reset removes the stored key so that the default applies.
//
// The dialogs themselves are QML ("settingInput", "settingPicker", "settingSlider", registered
// by `RegisterPreferenceDialogs`); these descriptions turn their arguments and answers into
// typed values.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/core/preferences/preferences.h"
#include "app/core/preferences/preferences_notifier.h"
#include "app/core/router/dialog/dialog_notifier.h"
#include "app/features/settings/model/option_enums.h"
#include "app/features/settings/widget/preference_rules.h"

namespace app::features::settings::widget {

using core::router::dialog::DialogNotifier;

// Registers the three dialogs' QML components with the dialog service.
void RegisterPreferenceDialogs(DialogNotifier& dialogs);

// The rows' set-up for a run: the dialogs registered with the process-wide service and the
// closing row bound to the stored action. Call once, before the root's QML is loaded.
void SetUpPreferenceRows(core::preferences::Preferences& preferences);

// A value's plain text form.
inline QString PlainText(const QString& value) { return value; }
inline QString PlainText(const std::string& value) { return QString::fromStdString(value); }
inline QString PlainText(bool value) { return value ? "true" : "false"; }
inline QString PlainText(const model::OptionalRange& value) {
  return QString::fromStdString(value.Format());
}
template <class T>
requires std::is_arithmetic_v<T> QString PlainText(T value) { return QString::number(value); }
template <class T>
requires std::is_enum_v<T> QString PlainText(T value) {
  return QString::fromStdString(model::NameOf(value));
}

// The whole-number parser of the integer rows: nothing for text that is no number.
template <class T = int64_t>
std::optional<T> ParseWholeNumber(const QString& text) {
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok);
  if (!ok || value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

template <class T>
struct SettingInputDialog {
  QString title{};
  T initial_value{};
  std::function<std::optional<T>(const QString&)> conversion{};
  std::function<bool(const QString&)> validator{};
  std::function<std::optional<QString>(const T&)> input_text{};
  std::vector<T> possible_values{};
  std::function<void()> reset{};
  bool digits_only = false;

  QString InitialText() const {
    if (input_text) {
      if (auto text = input_text(initial_value)) return *text;
    }
    return PlainText(initial_value);
  }

  // OK with `text`: nothing when the validator refuses it; the conversion's result; without a
  // conversion the text itself for text values and nothing for any other type.
  std::optional<T> ValueOf(const QString& text) const {
    if (validator && !validator(text)) return std::nullopt;
    if (conversion) return conversion(text);
    if constexpr (std::is_same_v<T, QString>) {
      return text;
    } else {
      return std::nullopt;
    }
  }

  QCoro::Task<std::optional<T>> Show(DialogNotifier& dialogs) const {
    auto actions = std::make_unique<DialogActions>(reset);
    QStringList suggestions;
    for (const T& value : possible_values) suggestions << PlainText(value);
    QVariantMap arguments;
    arguments.insert("title", title);
    arguments.insert("initialText", InitialText());
    arguments.insert("possibleValues", suggestions);
    arguments.insert("digitsOnly", digits_only);
    arguments.insert("actions", QVariant::fromValue<QObject*>(actions.get()));
    std::optional<QVariant> answer = co_await dialogs.ShowSettingInput(arguments);
    if (!answer) co_return std::nullopt;
    co_return ValueOf(answer->toString());
  }
};

template <class T>
struct SettingPickerDialog {
  QString title{};
  bool show_flag = false;
  T selected{};
  std::vector<T> options{};
  std::function<QString(const T&)> present{};
  std::function<void()> reset{};

  QCoro::Task<std::optional<T>> Show(DialogNotifier& dialogs) const {
    auto actions = std::make_unique<DialogActions>(reset);
    QStringList texts;
    int selected_index = -1;
    for (size_t i = 0; i < options.size(); ++i) {
      texts << present(options[i]);
      if (options[i] == selected) selected_index = static_cast<int>(i);
    }
    QVariantMap arguments;
    arguments.insert("title", title);
    arguments.insert("options", texts);
    arguments.insert("selectedIndex", selected_index);
    arguments.insert("showFlag", show_flag);
    arguments.insert("actions", QVariant::fromValue<QObject*>(actions.get()));
    std::optional<QVariant> answer = co_await dialogs.ShowSettingPicker(arguments);
    if (!answer) co_return std::nullopt;
    bool ok = false;
    const int index = answer->toInt(&ok);
    if (!ok || index < 0 || index >= static_cast<int>(options.size())) co_return std::nullopt;
    co_return options[static_cast<size_t>(index)];
  }
};

struct SettingsSliderDialog {
  QString title{};
  double initial_value = 1;
  std::function<void()> reset{};
  std::function<QString(double)> label{};

  // The service makes it with 1 to 60 in 60 divisions.
  QCoro::Task<std::optional<double>> Show(DialogNotifier& dialogs) const;
};

// A free-value row: a tap opens the input dialog and stores the value it yields.
template <class T, class P = T>
struct ValuePreferenceWidget {
  core::preferences::PreferencesProvider<T, P>* preference = nullptr;
  bool enabled = true;
  QString title{};
  std::function<QString(const T&)> present{};
  std::function<std::optional<QString>(const T&)> input_text{};
  std::function<bool(const QString&)> validator{};
  std::function<std::optional<T>(const QString&)> conversion{};
  bool digits_only = false;
  QString icon{};

  QString Subtitle() const {
    const T& value = preference->Read();
    return present ? present(value) : PlainText(value);
  }

  QCoro::Task<void> Tap(DialogNotifier& dialogs) const {
    if (!enabled) co_return;
    auto* provider = preference;
    SettingInputDialog<T> dialog{title,
                                 provider->Read(),
                                 conversion,
                                 validator,
                                 input_text,
                                 provider->Notifier().possible_values(),
                                 [provider] { provider->Notifier().Reset(); },
                                 digits_only};
    std::optional<T> value = co_await dialog.Show(dialogs);
    if (value) provider->Notifier().Update(*value);
  }
};

// A one-of-many row: a tap opens the picker; a chosen value is stored and then handed to the
// after-change callback (also when the store refused it).
template <class T, class P = T>
struct ChoicePreferenceWidget {
  core::preferences::PreferencesProvider<T, P>* preference = nullptr;
  bool enabled = true;
  std::vector<T> choices{};
  QString title{};
  bool show_flag = false;
  QString icon{};
  std::function<QString(const T&)> present{};
  std::function<void(const T&)> on_changed{};

  QString Subtitle() const { return present(preference->Read()); }

  QCoro::Task<void> Tap(DialogNotifier& dialogs) const {
    if (!enabled) co_return;
    auto* provider = preference;
    auto on_changed_copy = on_changed;
    SettingPickerDialog<T> picker{title,   show_flag, provider->Read(),
                                  choices, present,   [provider] { provider->Notifier().Reset(); }};
    std::optional<T> value = co_await picker.Show(dialogs);
    if (!value) co_return;
    provider->Notifier().Update(*value);
    if (on_changed_copy) on_changed_copy(*value);
  }
};

}  // namespace app::features::settings::widget
