/*
 * Converts typed preference values to and from their stored text, and builds the holders that pair
 * each key with its default and mapping. The enum name tables, the pair text and the time text are
 * plugged into `Mapping` objects, which `PreferencesEntry` calls on reads and writes. Constructing
 * `Preferences` reads nothing: a holder first touches the store when its notifier is built.
 * `ThemePreferences` goes round the entries, reading the store once in its constructor and writing
 * to it directly.
 */
#include "app/core/preferences/preferences.h"

#include <array>
#include <cmath>
#include <utility>

namespace app::core::preferences {
namespace {

// `value` must be one of the declared enumerators, because its number is used as the array index
// without a range check.
template <class E, size_t N>
QString NameIn(const std::array<const char*, N>& names, E value) {
  return QString::fromLatin1(names[static_cast<size_t>(value)]);
}

// The match is exact and case-sensitive, and the index found becomes the enumerator: "hide" sits
// at index 1 of `kActions` and gives `kHide`, while "Hide" gives the error.
template <class E, size_t N>
tarvex::Result<E> ByNameIn(const std::array<const char*, N>& names, const QString& name,
                           const char* type) {
  for (size_t i = 0; i < N; ++i) {
    if (name == QLatin1String(names[i])) return static_cast<E>(i);
  }
  return tarvex::Error::New("\"" + name.toStdString() + "\" is not a value of " + type);
}

// Each word's position must equal its enumerator's number in the header, so both lists are
// reordered or extended together. The words are also what is stored: after changing one, values
// saved under the old word no longer map and read as the default.
constexpr std::array<const char*, 3> kActions = {"ask", "hide", "exit"};
constexpr std::array<const char*, 3> kPerAppModes = {"off", "include", "exclude"};
constexpr std::array<const char*, 4> kThemes = {"system", "light", "dark", "black"};

// A whole number below 1e15 in size gets one decimal, so 868 becomes "868.0"; 0.1 takes the second
// path and stays "0.1". `QString::number` ignores the user's locale, so a decimal comma can never
// collide with the comma that separates a pair.
QString NumberText(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return QString::number(value, 'f', 1);
  }
  return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

}  // namespace

QString NameOf(ActionsAtClosing value) { return NameIn(kActions, value); }
QString NameOf(PerAppProxyMode value) { return NameIn(kPerAppModes, value); }
QString NameOf(AppThemeMode value) { return NameIn(kThemes, value); }
tarvex::Result<ActionsAtClosing> ActionsAtClosingByName(const QString& name) {
  return ByNameIn<ActionsAtClosing>(kActions, name, "ActionsAtClosing");
}
tarvex::Result<PerAppProxyMode> PerAppProxyModeByName(const QString& name) {
  return ByNameIn<PerAppProxyMode>(kPerAppModes, name, "PerAppProxyMode");
}
tarvex::Result<AppThemeMode> AppThemeModeByName(const QString& name) {
  return ByNameIn<AppThemeMode>(kThemes, name, "AppThemeMode");
}

QString PairToText(double first, double second) {
  return NumberText(first) + "," + NumberText(second);
}

tarvex::Result<std::pair<double, double>> PairFromText(const QString& text) {
  const QStringList pieces = text.split(',');
  if (pieces.size() < 2) {
    return tarvex::Error::New("\"" + text.toStdString() + "\" does not hold two numbers");
  }
  bool ok_first = false;
  bool ok_second = false;
  // Trimming lets "868.0, 668.0" read like "868.0,668.0". An empty piece is no number, so "868.0,"
  // passes the size check but fails here.
  const double first = pieces[0].trimmed().toDouble(&ok_first);
  const double second = pieces[1].trimmed().toDouble(&ok_second);
  if (!ok_first || !ok_second) {
    return tarvex::Error::New("\"" + text.toStdString() + "\" does not hold two numbers");
  }
  return std::make_pair(first, second);
}

typename PreferencesEntry<QSizeF, QString>::Mapping SizeMapping() {
  return {[](const QString& text) -> tarvex::Result<QSizeF> {
            auto pair = PairFromText(text);
            if (!pair.ok()) return pair.error();
            return QSizeF(pair->first, pair->second);
          },
          [](const QSizeF& size) -> std::optional<QString> {
            return PairToText(size.width(), size.height());
          },
          nullptr};
}

typename PreferencesEntry<std::optional<QPointF>, QString>::Mapping PositionMapping() {
  return {[](const QString& text) -> tarvex::Result<std::optional<QPointF>> {
            auto pair = PairFromText(text);
            if (!pair.ok()) return pair.error();
            return std::optional<QPointF>(QPointF(pair->first, pair->second));
          },
          [](const std::optional<QPointF>& point) -> std::optional<QString> {
            // No value makes the entry's write fail, so updating to an empty position changes
            // neither store nor state. A saved position is cleared by `Reset`, which removes the
            // key.
            if (!point) return std::nullopt;
            return PairToText(point->x(), point->y());
          },
          nullptr};
}

// Unlike the pair mappings, text that is no date is not an error: it reads as "no time", without
// the entry's warning. That also makes an empty time round-trip, since it is written as empty
// text.
typename PreferencesEntry<std::optional<QDateTime>, QString>::Mapping LocalTimeMapping() {
  return {[](const QString& text) -> tarvex::Result<std::optional<QDateTime>> {
            QDateTime time = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
            if (!time.isValid()) time = QDateTime::fromString(text.trimmed(), Qt::ISODate);
            if (!time.isValid()) return std::optional<QDateTime>();
            return std::optional<QDateTime>(time.toLocalTime());
          },
          [](const std::optional<QDateTime>& time) -> std::optional<QString> {
            if (!time) return QString();
            // Written as local time without an offset, so the text is read back as local time in
            // whatever zone the machine then uses.
            return time->toLocalTime().toString("yyyy-MM-ddTHH:mm:ss.zzz");
          },
          nullptr};
}

Preferences::Preferences(std::shared_ptr<PreferencesStore> store) {
  // Holds the key and fallback only; each holder shares ownership of the store.
  auto flag = [&](const char* key, bool fallback) {
    return PreferencesProvider<bool>::Create(store, key, fallback);
  };
  intro_completed_ = flag("intro_completed", false);
  silent_start_ = flag("silent_start", false);
  started_by_user_ = flag("started_by_user", false);
  disable_memory_limit_ = flag("disable_memory_limit", true);
  auto_check_ip_ = flag("auto_check_ip", true);
  window_maximized_ = flag("window_maximized", false);
  // The options are, in order, the default-value function, the mapping and the possible values. A
  // null function keeps the default given here.
  action_at_close_ = PreferencesProvider<ActionsAtClosing, QString>::Create(
      store, "action_at_close", ActionsAtClosing::kAsk,
      {nullptr, EnumMapping<ActionsAtClosing>(&ActionsAtClosingByName), {}});
  window_size_ = PreferencesProvider<QSizeF, QString>::Create(
      store, "window_size", QSizeF(868, 668), {nullptr, SizeMapping(), {}});
  window_position_ = PreferencesProvider<std::optional<QPointF>, QString>::Create(
      store, "window_position", std::nullopt, {nullptr, PositionMapping(), {}});
  per_app_proxy_mode_ = PreferencesProvider<PerAppProxyMode, QString>::Create(
      store, "per_app_proxy_mode", PerAppProxyMode::kOff,
      {nullptr, EnumMapping<PerAppProxyMode>(&PerAppProxyModeByName), {}});
  include_apps_ = PreferencesProvider<QStringList>::Create(store, "per_app_proxy_include_list", {});
  exclude_apps_ = PreferencesProvider<QStringList>::Create(store, "per_app_proxy_exclude_list", {});
  auto_apps_selection_last_update_ = PreferencesProvider<std::optional<QDateTime>, QString>::Create(
      store, "auto_apps_selection_last_update", std::nullopt, {nullptr, LocalTimeMapping(), {}});
  auto_apps_selection_update_interval_ =
      PreferencesProvider<double>::Create(store, "auto_apps_selection_update_interval", 1.0);
}

ThemePreferences::ThemePreferences(std::shared_ptr<PreferencesStore> store)
    : store_(std::move(store)) {
  // An absent key, a value that is not text and an unknown name all leave `state_` at `kSystem`,
  // with nothing logged.
  if (auto stored = store_->Get("theme_mode")) {
    if (const auto* name = std::get_if<QString>(&*stored)) {
      if (auto mode = AppThemeModeByName(*name); mode.ok()) state_ = *mode;
    }
  }
}

tarvex::Status ThemePreferences::ChangeThemeMode(AppThemeMode mode) {
  // The state changes before the write and stays changed if it fails, so the returned status is
  // the only sign that the choice was not saved.
  state_ = mode;
  return store_->Set("theme_mode", NameOf(mode));
}

}  // namespace app::core::preferences
