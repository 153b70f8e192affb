#pragma once

// The current locale and the root of its texts.
//
// `LocalePreferences` holds the chosen `AppLocale`, read from the stored "locale" preference
// (the value's name) or, with nothing stored, taken from the device. `TranslationsProvider`
// holds the root of the current locale and builds a new one whenever the locale changes; while
// it builds, readers keep the previous root, and of several quick changes the latest wins.
//
// Both live on the UI thread.

#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/core/localization/app_locale.h"
#include "app/core/logger/logger.h"
#include "app/core/preferences/preferences_store.h"

namespace app::core::localization {

class Translations;

// The part of the preferences store the locale needs: one text under a key.
class StringPreferences {
 public:
  virtual ~StringPreferences() = default;
  virtual std::optional<QString> ReadString(const QString& key) const = 0;
  // Completes when the value is written; false when the write failed.
  virtual QCoro::Task<bool> WriteString(const QString& key, const QString& value) = 0;
};

// Texts kept in memory, for runs without a preferences store and for tests.
class InMemoryStringPreferences : public QObject, public StringPreferences {
  Q_OBJECT

 public:
  std::optional<QString> ReadString(const QString& key) const override;
  QCoro::Task<bool> WriteString(const QString& key, const QString& value) override;

  std::map<QString, QString>& values() { return values_; }
  // When set, a write waits until `CompleteWrites` is called.
  void set_hold_writes(bool hold) { hold_writes_ = hold; }
  void set_fail_writes(bool fail) { fail_writes_ = fail; }
  void CompleteWrites();

 signals:
  void writesReleased();

 private:
  std::map<QString, QString> values_;
  bool hold_writes_ = false;
  bool fail_writes_ = false;
};

// The application's preferences store. A value of another kind under the key reads as its
// text form, so it names no locale.
class PreferencesStoreStrings : public StringPreferences {
 public:
  explicit PreferencesStoreStrings(std::shared_ptr<preferences::PreferencesStore> store)
      : store_(std::move(store)) {}
  std::optional<QString> ReadString(const QString& key) const override;
  QCoro::Task<bool> WriteString(const QString& key, const QString& value) override;

 private:
  std::shared_ptr<preferences::PreferencesStore> store_;
};

inline constexpr char kLocalePreferenceKey[] = "locale";

class LocalePreferences : public QObject, private logger::AppLogger {
  Q_OBJECT

 public:
  explicit LocalePreferences(std::shared_ptr<StringPreferences> store, QObject* parent = nullptr);

  // The first state: the stored name ("zh" reads as zhCn), the device's locale when nothing is
  // stored, and en, with an error logged, for a stored text that names no locale. Nothing is
  // written.
  static AppLocale build(const StringPreferences& store, const logger::Logger& log);

  AppLocale state() const { return state_; }
  // Whether the locale was chosen rather than taken from the device: a valid name was stored
  // when the state was built, or a change has been stored since. A guess (the intro's region
  // choice) keeps a chosen locale.
  bool chosen() const { return chosen_; }
  // Makes `locale` current at once, then stores its name; false when the write failed (the new
  // state stays for this run).
  QCoro::Task<bool> changeLocale(AppLocale locale);

 signals:
  void stateChanged(app::core::localization::AppLocale locale);

 private:
  std::shared_ptr<StringPreferences> store_;
  AppLocale state_;
  bool chosen_ = false;
};

class TranslationsProvider : public QObject {
  Q_OBJECT

 public:
  explicit TranslationsProvider(LocalePreferences* preferences, QObject* parent = nullptr);

  // Waits for the first root (the start-up step "translations").
  QCoro::Task<std::shared_ptr<const Translations>> Ready();
  // The current root; null until the first build completes.
  std::shared_ptr<const Translations> root() const { return root_; }
  AppLocale locale() const { return locale_; }

 signals:
  void rootChanged();

 private:
  QCoro::Task<void> Rebuild(AppLocale locale);

  LocalePreferences* preferences_;
  std::shared_ptr<const Translations> root_;
  AppLocale locale_ = AppLocale::kEn;
  int generation_ = 0;
};

}  // namespace app::core::localization
