/*
 * Takes names, tags, toolkit locales and text tables from one static row per locale, picked by the
 * enum's value. The device's locale is found by cutting a tag into language, script and country
 * and matching these against the same rows, from the closest fit down to English. Building a root
 * first awaits the locale's table from the LocaleParts singleton, whose load state all callers
 * share, and then hands the table to Translations; English skips that wait. The load state has no
 * lock, so loads belong on one thread with a running event loop.
 */
#include "app/core/localization/app_locale.h"

#include <chrono>
#include <vector>

#include <QRegularExpression>

#include <qcoro/qcorotimer.h>

#include "app/core/localization/generated/keys.h"
#include "app/core/localization/translations.h"

namespace app::core::localization {
namespace {

struct LocaleRow {
  std::string_view name;
  const char* language;
  const char* country;  // empty for none
  const char* display;  // UTF-8
  const LocaleTable* table;
};

// The enum's value is the index, so the rows must stand in the order of AppLocale: a row out of
// place would give one locale another's name and table.
const LocaleRow& Row(AppLocale locale) {
  static const LocaleRow kRows[kAppLocaleCount] = {
      {"en", "en", "", "English", &kTableEn},
      {"ar", "ar", "", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629", &kTableAr},
      {"es", "es", "", "Spanish", &kTableEs},
      {"fa", "fa", "", "\u0641\u0627\u0631\u0633\u06cc", &kTableFa},
      {"fr", "fr", "", "Fran\u00e7ais", &kTableFr},
      {"id", "id", "", "Indonesian", &kTableId},
      {"ptBr", "pt", "BR", "Portuguese (Brazil)", &kTablePtBr},
      {"ru", "ru", "", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439", &kTableRu},
      {"tr", "tr", "", "T\u00fcrk\u00e7e", &kTableTr},
      {"zhCn", "zh", "CN", "\u4e2d\u6587 (\u4e2d\u56fd)", &kTableZhCn},
      {"zhTw", "zh", "TW", "\u4e2d\u6587 (\u53f0\u6e7e)", &kTableZhTw},
  };
  return kRows[static_cast<int>(locale)];
}

struct DeviceLocale {
  QString language;
  QString country;
  bool has_script = false;
};

// The language, script and country subtags of a tag, with deprecated codes replaced by their
// preferred values as the toolkit's locale type gives them ("in" is "id", "iw" is "he", region
// "BU" is "MM"). The country is the tag's own, not one the toolkit would fill in.
DeviceLocale ParseDeviceTag(QStringView tag) {
  DeviceLocale out;
  // "de_BR.UTF-8@euro": the encoding and modifier are no part of the locale.
  QString text = tag.toString();
  // Each cut keeps the whole text when its mark is absent: "de_BR.UTF-8@euro" becomes "de_BR", and
  // so does "de_BR@euro" through the second cut.
  text.truncate(text.indexOf(u'.') < 0 ? text.size() : text.indexOf(u'.'));
  text.truncate(text.indexOf(u'@') < 0 ? text.size() : text.indexOf(u'@'));
  const QStringList parts = text.split(QRegularExpression(QStringLiteral("[-_]")));
  // An empty tag, or one that starts with a separator, gives no language and no country, which
  // FindLocaleFor turns into English.
  if (parts.isEmpty() || parts.front().isEmpty()) return out;
  QLocale::Language language = QLocale::codeToLanguage(parts.front());
  if (language == QLocale::AnyLanguage) language = QLocale(parts.front()).language();
  out.language = QLocale::languageToCode(language);
  for (qsizetype i = 1; i < parts.size(); ++i) {
    // Length alone tells the subtags apart: "zh-Hant-TW" sets has_script from "Hant" and takes
    // "TW" as the country. Parts of other lengths are passed over.
    if (parts[i].size() == 4) {
      out.has_script = true;
    } else if (parts[i].size() == 2 || parts[i].size() == 3) {
      QLocale::Territory territory = QLocale::codeToTerritory(parts[i]);
      // A region the toolkit doesn't know is kept in upper case, the form in which the rows hold
      // their countries.
      out.country = territory == QLocale::AnyTerritory ? parts[i].toUpper()
                                                       : QLocale::territoryToCode(territory);
    }
  }
  return out;
}

}  // namespace

std::string_view AppLocaleName(AppLocale locale) { return Row(locale).name; }

std::string AppLocaleLogText(AppLocale locale) {
  return "AppLocale." + std::string(Row(locale).name);
}

std::optional<AppLocale> AppLocaleFromName(QStringView name) {
  for (int i = 0; i < kAppLocaleCount; ++i) {
    auto locale = static_cast<AppLocale>(i);
    if (name == QLatin1StringView(Row(locale).name.data(),
                                  static_cast<qsizetype>(Row(locale).name.size()))) {
      return locale;
    }
  }
  return std::nullopt;
}

QLocale ToQLocale(AppLocale locale) {
  const LocaleRow& row = Row(locale);
  QLocale::Language language = QLocale::codeToLanguage(QString::fromLatin1(row.language));
  if (row.country[0] == '\0') return QLocale(language);
  return QLocale(language, QLocale::codeToTerritory(QString::fromLatin1(row.country)));
}

QString AppLocaleTag(AppLocale locale) {
  const LocaleRow& row = Row(locale);
  QString tag = QString::fromLatin1(row.language);
  if (row.country[0] != '\0') tag += u'_' + QString::fromLatin1(row.country);
  return tag;
}

QString localeName(AppLocale locale) { return QString::fromUtf8(Row(locale).display); }

QString LocaleNameForTag(QStringView tag) {
  // Both Chinese rows carry a country, so a bare "zh" would match no tag in the loop.
  if (tag == u"zh") return localeName(AppLocale::kZhCn);
  for (int i = 0; i < kAppLocaleCount; ++i) {
    auto locale = static_cast<AppLocale>(i);
    // Tags are compared exactly and with an underscore: "pt_BR" is found, "pt-BR" ends as
    // "Unknown".
    if (tag == AppLocaleTag(locale)) return localeName(locale);
  }
  return QStringLiteral("Unknown");
}

Qt::LayoutDirection LayoutDirectionFor(AppLocale locale) {
  return locale == AppLocale::kAr || locale == AppLocale::kFa ? Qt::RightToLeft : Qt::LeftToRight;
}

QString FontFamilyFor(AppLocale locale) {
  return locale == AppLocale::kFa ? QStringLiteral("Shabnam") : QStringLiteral("Emoji");
}

LocaleParts& LocaleParts::Instance() {
  static LocaleParts parts;
  return parts;
}

QCoro::Task<const LocaleTable*> LocaleParts::Load(AppLocale locale) {
  const int index = static_cast<int>(locale);
  if (locale == AppLocale::kEn) co_return Row(locale).table;
  // The state changes before the first suspension, so a second caller arriving meanwhile skips
  // this block and waits below. Two overlapping loads of kFr thus leave its count at 1. English
  // returns earlier and is never counted.
  if (states_[index] == State::kNotLoaded) {
    states_[index] = State::kLoading;
    ++loads_[index];
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    states_[index] = State::kLoaded;
  }
  // Later callers give way to the event loop on each pass until the first one has set kLoaded; the
  // first caller falls straight through.
  while (states_[index] != State::kLoaded) {
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  }
  co_return Row(locale).table;
}

bool LocaleParts::IsLoaded(AppLocale locale) const {
  return locale == AppLocale::kEn || states_[static_cast<int>(locale)] == State::kLoaded;
}

int LocaleParts::LoadCount(AppLocale locale) const { return loads_[static_cast<int>(locale)]; }

QCoro::Task<std::shared_ptr<Translations>> Build(AppLocale locale) {
  if (locale == AppLocale::kEn) co_return Translations::CreateEnglish();
  const LocaleTable* table = co_await LocaleParts::Instance().Load(locale);
  co_return Translations::Create(*table);
}

const AppLocaleUtils& AppLocaleUtils::Instance() {
  static const AppLocaleUtils utils;
  return utils;
}

AppLocaleUtils::AppLocaleUtils() {
  // Relies on the enumerators running from 0 without gaps.
  for (int i = 0; i < kAppLocaleCount; ++i) values_[i] = static_cast<AppLocale>(i);
}

QList<QLocale> AppLocaleUtils::supportedLocales() const {
  QList<QLocale> out;
  for (AppLocale locale : values_) out.push_back(ToQLocale(locale));
  return out;
}

AppLocale AppLocaleUtils::findDeviceLocale() const {
  // On this system the primary locale is the one the environment names, in the order the C
  // library reads it for messages; the toolkit's system locale would carry a territory it
  // filled in itself (de_BR reads as de_DE there), so the tag is taken as the system gives it.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const QString tag = qEnvironmentVariable(name);
    // An unset, "C" or "POSIX" variable passes the choice on: LC_ALL=C with LANG=de_BR.UTF-8 is
    // decided by LANG.
    if (!tag.isEmpty() && tag != u"C" && tag != u"POSIX") return FindLocaleFor(tag);
  }
  return FindLocaleFor(QLocale::system().bcp47Name());
}

AppLocale AppLocaleUtils::FindLocaleFor(QStringView device_tag) const {
  const DeviceLocale device = ParseDeviceTag(device_tag);
  const QString& language = device.language;
  const QString& country = device.country;
  const bool has_script = device.has_script;
  // A tag with a script skips the exact match and is settled by language, then country:
  // "zh-Hant-TW" still reaches kZhTw.
  if (!has_script) {
    for (AppLocale locale : values_) {
      if (language == QLatin1StringView(Row(locale).language) &&
          country == QLatin1StringView(Row(locale).country)) {
        return locale;
      }
    }
  }
  std::vector<AppLocale> same_language;
  for (AppLocale locale : values_) {
    if (language == QLatin1StringView(Row(locale).language)) same_language.push_back(locale);
  }
  // A language with one row wins whatever the country: "pt-PT" gives kPtBr and "en_US" gives kEn.
  if (same_language.size() == 1) return same_language.front();
  // With no row for the language, the country may still decide: "de-BR" gives kPtBr, while "de-DE"
  // falls to English.
  if (same_language.empty()) {
    if (!country.isEmpty()) {
      for (AppLocale locale : values_) {
        if (country == QLatin1StringView(Row(locale).country)) return locale;
      }
    }
    return baseLocale();
  }
  if (!country.isEmpty()) {
    for (AppLocale locale : same_language) {
      if (country == QLatin1StringView(Row(locale).country)) return locale;
    }
  }
  // Several rows share the language and no country fits, so the enum's order decides: "zh-HK" and
  // "zh-Hant" both give kZhCn.
  return same_language.front();
}

}  // namespace app::core::localization
