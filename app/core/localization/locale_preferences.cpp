/*
 * Keeps the current locale in step with its stored name and with the texts built for it. A change
 * sets the state and signals it first, then waits for the store. The provider reacts to the signal
 * with a build of its own, so the new texts do not depend on the write succeeding.
 */
#include "app/core/localization/locale_preferences.h"

#include <qcoro/qcorosignal.h>

#include "app/core/localization/translations.h"
#include "app/core/logger/logger_controller.h"

namespace app::core::localization {

namespace {

// The locale a stored name names; "zh" is the older name of zhCn.
std::optional<AppLocale> FromStoredName(const QString& stored) {
  if (stored == u"zh") return AppLocale::kZhCn;
  return AppLocaleFromName(stored);
}

}  // namespace

std::optional<QString> InMemoryStringPreferences::ReadString(const QString& key) const {
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

QCoro::Task<bool> InMemoryStringPreferences::WriteString(const QString& key, const QString& value) {
  // The write can resume long after the call, yet key and value are references, so the caller has
  // to keep both alive until then; changeLocale does, as its temporaries last until its co_await
  // ends.
  if (hold_writes_) co_await qCoro(this, &InMemoryStringPreferences::writesReleased);
  if (fail_writes_) co_return false;
  values_[key] = value;
  co_return true;
}

void InMemoryStringPreferences::CompleteWrites() {
  hold_writes_ = false;
  emit writesReleased();
}

std::optional<QString> PreferencesStoreStrings::ReadString(const QString& key) const {
  std::optional<preferences::PreferenceValue> value = store_->Get(key.toStdString());
  if (!value) return std::nullopt;
  return std::visit(
      [](const auto& v) -> QString {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, QString>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? QStringLiteral("true") : QStringLiteral("false");
        } else {
          // A stored 7 becomes "7", which goes through the same name lookup as a text and ends as
          // en with an error.
          return QString::number(v);
        }
      },
      *value);
}

QCoro::Task<bool> PreferencesStoreStrings::WriteString(const QString& key, const QString& value) {
  co_return store_->Set(key.toStdString(), value).ok();
}

// Relies on the declaration order: the AppLogger base and store_ exist before state_ is
// initialised, so build can use both, while the store parameter has already been moved from.
LocalePreferences::LocalePreferences(std::shared_ptr<StringPreferences> store, QObject* parent)
    : QObject(parent),
      AppLogger("LocalePreferences"),
      store_(std::move(store)),
      state_(build(*store_, logger())) {
  std::optional<QString> stored = store_->ReadString(QString::fromLatin1(kLocalePreferenceKey));
  // The state alone cannot tell: en may come from a stored "en", from the device or from an
  // unknown name, so the stored text is looked up again.
  chosen_ = stored && FromStoredName(*stored);
}

AppLocale LocalePreferences::build(const StringPreferences& store, const logger::Logger& log) {
  std::optional<QString> stored = store.ReadString(QString::fromLatin1(kLocalePreferenceKey));
  if (!stored) return AppLocaleUtils::Instance().findDeviceLocale();
  if (std::optional<AppLocale> locale = FromStoredName(*stored)) return *locale;
  std::string text = stored->toStdString();
  log.Error("error setting locale: [" + text + "]",
            logger::ErrorValue(std::string("no locale is named \"") + text + "\""));
  return AppLocale::kEn;
}

QCoro::Task<bool> LocalePreferences::changeLocale(AppLocale locale) {
  if (state_ != locale) {
    state_ = locale;
    emit stateChanged(locale);
  }
  // Picking the locale that is already current emits nothing but is still written, which turns a
  // locale taken from the device into a chosen one.
  std::string_view name = AppLocaleName(locale);
  const bool stored = co_await store_->WriteString(
      QString::fromLatin1(kLocalePreferenceKey),
      QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
  if (stored) chosen_ = true;
  co_return stored;
}

TranslationsProvider::TranslationsProvider(LocalePreferences* preferences, QObject* parent)
    : QObject(parent), preferences_(preferences) {
  connect(preferences_, &LocalePreferences::stateChanged, this,
          [this](AppLocale locale) { logger::RunDetached(Rebuild(locale)); });
  logger::RunDetached(Rebuild(preferences_->state()));
}

QCoro::Task<void> TranslationsProvider::Rebuild(AppLocale locale) {
  // With changes to es, id and es after a first build, the builds are numbered 2, 3 and 4, and
  // only number 4 still matches when it finishes.
  int generation = ++generation_;
  std::shared_ptr<Translations> root = co_await Build(locale);
  // A later change has started its own build; only the latest locale is published.
  if (generation != generation_) co_return;
  root_ = std::move(root);
  locale_ = locale;
  emit rootChanged();
}

QCoro::Task<std::shared_ptr<const Translations>> TranslationsProvider::Ready() {
  while (!root_) co_await qCoro(this, &TranslationsProvider::rootChanged);
  // Handed out as a copy: the task's promise takes an lvalue it is given by moving from it,
  // which would empty the provider's own root.
  std::shared_ptr<const Translations> root = root_;
  co_return root;
}

}  // namespace app::core::localization
