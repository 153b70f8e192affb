#pragma once

// The eleven locales of the application, their stored names, toolkit locales and display names,
// the device default, and the building of a locale's root.

#include <QList>
#include <QLocale>
#include <QString>
#include <QStringView>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "app/core/localization/text_table.h"

namespace app::core::localization {

class Translations;

// In the order of every list of locales the application shows.
enum class AppLocale { kEn, kAr, kEs, kFa, kFr, kId, kPtBr, kRu, kTr, kZhCn, kZhTw };
inline constexpr int kAppLocaleCount = 11;

// The stored name: "en", "ptBr", "zhCn".
std::string_view AppLocaleName(AppLocale locale);
// "AppLocale." and the name, as logs show it.
std::string AppLocaleLogText(AppLocale locale);
// The value of a stored name, compared exactly.
std::optional<AppLocale> AppLocaleFromName(QStringView name);
// The toolkit locale: the language code and, for ptBr, zhCn and zhTw, the country code.
QLocale ToQLocale(AppLocale locale);
// "en", "pt_BR", "zh_CN".
QString AppLocaleTag(AppLocale locale);
// The name the language list shows ("English", "Portuguese (Brazil)", "中文 (台湾)").
QString localeName(AppLocale locale);
// The same by tag; "zh" reads as Chinese (China), any other tag gives "Unknown".
QString LocaleNameForTag(QStringView tag);
// Right to left for Arabic and Persian.
Qt::LayoutDirection LayoutDirectionFor(AppLocale locale);
// The themes' font family: "Shabnam" for Persian, "Emoji" for every other locale.
QString FontFamilyFor(AppLocale locale);

// The compiled tables of each locale. English is always there; another locale's tables are
// registered on first use, once per run, and that first use completes on a later turn of the
// event loop, as a part loaded on demand would. Whoever asks meanwhile waits for the same load.
class LocaleParts {
 public:
  static LocaleParts& Instance();
  // The locale's table, once it is registered.
  QCoro::Task<const LocaleTable*> Load(AppLocale locale);
  bool IsLoaded(AppLocale locale) const;
  int LoadCount(AppLocale locale) const;

 private:
  enum class State { kNotLoaded, kLoading, kLoaded };
  std::array<State, kAppLocaleCount> states_{};
  std::array<int, kAppLocaleCount> loads_{};
};

// The root of `locale`: English at once, another locale once its tables are registered.
QCoro::Task<std::shared_ptr<Translations>> Build(AppLocale locale);

class AppLocaleUtils {
 public:
  static const AppLocaleUtils& Instance();

  AppLocale baseLocale() const { return AppLocale::kEn; }
  const std::array<AppLocale, kAppLocaleCount>& values() const { return values_; }
  // The eleven toolkit locales in enumeration order.
  QList<QLocale> supportedLocales() const;
  // The value that fits the operating system's locale; en at worst.
  AppLocale findDeviceLocale() const;
  // The same for a device locale given as a tag ("de-BR", "zh-Hant-TW", "in_ID").
  AppLocale FindLocaleFor(QStringView device_tag) const;

 private:
  AppLocaleUtils();
  std::array<AppLocale, kAppLocaleCount> values_;
};

}  // namespace app::core::localization
