#pragma once

// The shell's preferences: their keys, value types, stored forms and defaults, the debug switch
// and the theme preference.

#include <QDateTime>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "app/core/preferences/preferences_notifier.h"

namespace app::core::preferences {

enum class ActionsAtClosing { kAsk, kHide, kExit };
enum class PerAppProxyMode { kOff, kInclude, kExclude };
enum class AppThemeMode { kSystem, kLight, kDark, kBlack };

// Member names as stored: "ask", "off", "system", ...
QString NameOf(ActionsAtClosing value);
QString NameOf(PerAppProxyMode value);
QString NameOf(AppThemeMode value);
tarvex::Result<ActionsAtClosing> ActionsAtClosingByName(const QString& name);
tarvex::Result<PerAppProxyMode> PerAppProxyModeByName(const QString& name);
tarvex::Result<AppThemeMode> AppThemeModeByName(const QString& name);

template <>
struct PreferenceTypeName<ActionsAtClosing> {
  static constexpr const char* kName = "ActionsAtClosing";
};
template <>
struct PreferenceTypeName<PerAppProxyMode> {
  static constexpr const char* kName = "PerAppProxyMode";
};
template <>
struct PreferenceTypeName<QSizeF> {
  static constexpr const char* kName = "Size";
};
template <>
struct PreferenceTypeName<QPointF> {
  static constexpr const char* kName = "Offset";
};
template <>
struct PreferenceTypeName<QDateTime> {
  static constexpr const char* kName = "DateTime";
};

// The two-number text "x,y" (each the shortest decimal form, "868.0" for a whole number), and
// its reading: the first two pieces as numbers, further pieces ignored.
QString PairToText(double first, double second);
tarvex::Result<std::pair<double, double>> PairFromText(const QString& text);

// The mappings of the key table, for the Parts that add preferences of these types.
typename PreferencesEntry<QSizeF, QString>::Mapping SizeMapping();
typename PreferencesEntry<std::optional<QPointF>, QString>::Mapping PositionMapping();
typename PreferencesEntry<std::optional<QDateTime>, QString>::Mapping LocalTimeMapping();
template <class E>
typename PreferencesEntry<E, QString>::Mapping EnumMapping(
    tarvex::Result<E> (*by_name)(const QString&)) {
  return {[by_name](const QString& name) { return by_name(name); },
          [](const E& value) -> std::optional<QString> { return NameOf(value); }, nullptr};
}

// The shell's preference holders, each kept alive once built.
class Preferences {
 public:
  explicit Preferences(std::shared_ptr<PreferencesStore> store);

  PreferencesProvider<bool>& introCompleted() { return *intro_completed_; }
  PreferencesProvider<bool>& silentStart() { return *silent_start_; }
  PreferencesProvider<bool>& startedByUser() { return *started_by_user_; }
  PreferencesProvider<bool>& disableMemoryLimit() { return *disable_memory_limit_; }
  PreferencesProvider<ActionsAtClosing, QString>& actionAtClose() { return *action_at_close_; }
  PreferencesProvider<bool>& autoCheckIp() { return *auto_check_ip_; }
  PreferencesProvider<QSizeF, QString>& windowSize() { return *window_size_; }
  PreferencesProvider<std::optional<QPointF>, QString>& windowPosition() {
    return *window_position_;
  }
  PreferencesProvider<bool>& windowMaximized() { return *window_maximized_; }
  PreferencesProvider<PerAppProxyMode, QString>& perAppProxyMode() { return *per_app_proxy_mode_; }
  PreferencesProvider<QStringList>& includeApps() { return *include_apps_; }
  PreferencesProvider<QStringList>& excludeApps() { return *exclude_apps_; }
  PreferencesProvider<std::optional<QDateTime>, QString>& autoAppsSelectionLastUpdate() {
    return *auto_apps_selection_last_update_;
  }
  PreferencesProvider<double>& autoAppsSelectionUpdateInterval() {
    return *auto_apps_selection_update_interval_;
  }

 private:
  std::unique_ptr<PreferencesProvider<bool>> intro_completed_, silent_start_, started_by_user_,
      disable_memory_limit_, auto_check_ip_, window_maximized_;
  std::unique_ptr<PreferencesProvider<ActionsAtClosing, QString>> action_at_close_;
  std::unique_ptr<PreferencesProvider<QSizeF, QString>> window_size_;
  std::unique_ptr<PreferencesProvider<std::optional<QPointF>, QString>> window_position_;
  std::unique_ptr<PreferencesProvider<PerAppProxyMode, QString>> per_app_proxy_mode_;
  std::unique_ptr<PreferencesProvider<QStringList>> include_apps_, exclude_apps_;
  std::unique_ptr<PreferencesProvider<std::optional<QDateTime>, QString>>
      auto_apps_selection_last_update_;
  std::unique_ptr<PreferencesProvider<double>> auto_apps_selection_update_interval_;
};

// `debug_mode`: on by default in a development build only.
class DebugModeNotifier {
 public:
  DebugModeNotifier(std::shared_ptr<PreferencesStore> store, bool development_build)
      : entry_(std::move(store), "debug_mode", development_build), state_(entry_.Read()) {}
  bool state() const { return state_; }
  // The state first, then the write; the state stays even when the write fails.
  bool Update(bool value) {
    state_ = value;
    return entry_.Write(value);
  }

 private:
  PreferencesEntry<bool> entry_;
  bool state_;
};

// `theme_mode`, written straight to the store. A name that is no member reads as `system`.
class ThemePreferences {
 public:
  explicit ThemePreferences(std::shared_ptr<PreferencesStore> store);
  AppThemeMode state() const { return state_; }
  tarvex::Status ChangeThemeMode(AppThemeMode mode);

 private:
  std::shared_ptr<PreferencesStore> store_;
  AppThemeMode state_ = AppThemeMode::kSystem;
};

}  // namespace app::core::preferences
