/*
 * Turns the system's zone and locale into a country code, and a country code into a routing region
 * and interface language. `Detect` gathers the inputs and `DetectCountry` weighs them in a fixed
 * order: two offsets that settle the matter, the zone's name, then the countries that use the
 * offset, picked among by the locale. The first step with an answer ends the search, so reordering
 * the steps changes results. The last functions turn a region into a text key and into its stored
 * form and back.
 */
#include "app/features/intro/region_detector.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include <array>
#include <string_view>
#include <utility>

namespace app::features::intro {

namespace {

using core::localization::AppLocale;

struct CityCountry {
  std::string_view city;
  const char* country;
};

// Keys are lower-case with underscores, because they are compared with a name that `DetectCountry`
// lower-cased and `ByName` rid of blanks; an entry in another form would never match.
constexpr CityCountry kCities[] = {
    {"tehran", "IR"},      {"kabul", "AF"},        {"istanbul", "TR"},      {"shanghai", "CN"},
    {"chongqing", "CN"},   {"urumqi", "CN"},       {"harbin", "CN"},        {"moscow", "RU"},
    {"kaliningrad", "RU"}, {"samara", "RU"},       {"yekaterinburg", "RU"}, {"omsk", "RU"},
    {"novosibirsk", "RU"}, {"barnaul", "RU"},      {"tomsk", "RU"},         {"krasnoyarsk", "RU"},
    {"irkutsk", "RU"},     {"chita", "RU"},        {"yakutsk", "RU"},       {"vladivostok", "RU"},
    {"magadan", "RU"},     {"sakhalin", "RU"},     {"kamchatka", "RU"},     {"anadyr", "RU"},
    {"volgograd", "RU"},   {"saratov", "RU"},      {"astrakhan", "RU"},     {"sao_paulo", "BR"},
    {"fortaleza", "BR"},   {"recife", "BR"},       {"manaus", "BR"},        {"belem", "BR"},
    {"cuiaba", "BR"},      {"bahia", "BR"},        {"rio_branco", "BR"},    {"noronha", "BR"},
    {"porto_velho", "BR"}, {"campo_grande", "BR"},
};

bool IsOneOf(const QString& name, std::initializer_list<const char*> names) {
  for (const char* candidate : names) {
    if (name == QLatin1String(candidate)) return true;
  }
  return false;
}

bool ContainsAny(const QString& name, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (name.contains(QLatin1String(word))) return true;
  }
  return false;
}

std::optional<QString> ByName(const QString& name, int offset) {
  if (const qsizetype slash = name.lastIndexOf('/'); slash >= 0) {
    const QString city = name.mid(slash + 1).replace(' ', '_');
    for (const auto& entry : kCities) {
      if (city == QLatin1String(entry.city.data(), entry.city.size())) {
        return QString::fromLatin1(entry.country);
      }
    }
  }
  // Abbreviations must equal the whole name, since such short strings can turn up inside unrelated
  // words; longer words may stand anywhere in it.
  if (IsOneOf(name, {"irst", "irdt"}) || name.contains(QLatin1String("iran"))) return "IR";
  if (name == QLatin1String("aft") || name.contains(QLatin1String("afghanistan"))) return "AF";
  if (name == QLatin1String("trt") || ContainsAny(name, {"turkey", "istanbul"})) return "TR";
  if (ContainsAny(name, {"china", "beijing"})) return "CN";
  // "cst" names several zones, so the offset has to agree: at 480 it is China, while at -360 it
  // falls through, finds no candidates and ends as "US".
  if (name == QLatin1String("cst") && offset == 480) return "CN";
  // "ekaterinburg" without the leading "y" matches both spellings, with and without it.
  if (ContainsAny(name, {"russia", "moscow"}) ||
      IsOneOf(name, {"msk", "yekt", "omst", "krat", "irkt", "yakt", "vlat", "magt", "pett", "sakt",
                     "sret"}) ||
      ContainsAny(name, {"ekaterinburg", "kaliningrad", "yakutsk", "vladivostok", "magadan",
                         "sakhalin", "kamchatka", "astrakhan", "saratov", "volgograd", "altai",
                         "tomsk", "transbaikal", "n. central asia", "north asia"})) {
    return "RU";
  }
  if (IsOneOf(name, {"brt", "brst"}) || ContainsAny(name, {"brazil", "brasilia"}) ||
      ContainsAny(name, {"e. south america", "central brazilian", "tocantins", "bahia"})) {
    return "BR";
  }
  return std::nullopt;
}

// The order of the result does not matter, as `ResolveByLocale` only asks whether a country is in
// it. 180 gives TR and RU, 480 gives CN and RU. IR and AF are absent because `DetectCountry`
// settles their offsets earlier.
QStringList CandidatesFor(int offset) {
  QStringList candidates;
  if (offset == 180) candidates << "TR";
  if (offset == 480) candidates << "CN";
  constexpr std::array<int, 11> kRussia = {120, 180, 240, 300, 360, 420, 480, 540, 600, 660, 720};
  if (std::find(kRussia.begin(), kRussia.end(), offset) != kRussia.end()) candidates << "RU";
  constexpr std::array<int, 4> kBrazil = {-120, -180, -240, -300};
  if (std::find(kBrazil.begin(), kBrazil.end(), offset) != kBrazil.end()) candidates << "BR";
  return candidates;
}

QString ResolveByLocale(const QStringList& candidates, const SystemLocale& locale) {
  // The locale's country goes before its language: at -180 "en_BR" gives BR. At 480 "zh-TW" names
  // no candidate, so the language decides and gives CN.
  if (locale.country && candidates.contains(*locale.country)) return *locale.country;
  static const std::array<std::pair<const char*, const char*>, 6> kLanguages = {{
      {"fa", "IR"},
      {"ps", "AF"},
      {"tr", "TR"},
      {"zh", "CN"},
      {"ru", "RU"},
      {"pt", "BR"},
  }};
  for (const auto& [language, country] : kLanguages) {
    if (locale.language == QLatin1String(language) && candidates.contains(country)) {
      return country;
    }
  }
  return "US";
}

}  // namespace

SystemLocale ParseLocaleName(const QString& name) {
  static const QRegularExpression kSeparators("[_.-]");
  const QStringList parts = name.split(kSeparators);
  SystemLocale locale;
  // Splitting an empty name yields one empty part; the defaults then stand, "en" and no country.
  if (parts.isEmpty() || parts.first().isEmpty()) return locale;
  locale.language = parts.first().toLower();
  // The first two-character part is the country, so the script in "zh-Hant-TW" is passed over and
  // TW is taken.
  for (qsizetype i = 1; i < parts.size(); ++i) {
    if (parts[i].size() == 2) {
      locale.country = parts[i].toUpper();
      break;
    }
  }
  return locale;
}

QString DetectCountry(int offset_minutes, const QString& zone_name, const SystemLocale& locale) {
  const QString name = zone_name.toLower().trimmed();
  if (offset_minutes == 210) return "IR";
  // A locale without a country compares unequal to "IR" and so gives AF.
  if (offset_minutes == 270) return locale.country == QString("IR") ? "IR" : "AF";
  if (auto country = ByName(name, offset_minutes)) return *country;
  const QStringList candidates = CandidatesFor(offset_minutes);
  // With no candidates the locale is not consulted: offset 60 with "ru_RU" is still "US".
  if (candidates.isEmpty()) return "US";
  return ResolveByLocale(candidates, locale);
}

QString RegionDetector::Detect() {
  const QTimeZone zone = QTimeZone::systemTimeZone();
  // Seconds to whole minutes, truncated toward zero.
  const int offset = zone.offsetFromUtc(QDateTime::currentDateTime()) / 60;
  return DetectCountry(offset, QString::fromUtf8(zone.id()),
                       ParseLocaleName(QLocale::system().name()));
}

RegionLocale RegionLocaleOf(const QString& country_code) {
  const QString code = country_code.toUpper();
  // IR and AF share one language, so the language alone cannot tell the region.
  if (code == "IR") return {Region::kIr, AppLocale::kFa};
  if (code == "CN") return {Region::kCn, AppLocale::kZhCn};
  if (code == "RU") return {Region::kRu, AppLocale::kRu};
  if (code == "AF") return {Region::kAf, AppLocale::kFa};
  if (code == "BR") return {Region::kBr, AppLocale::kPtBr};
  if (code == "TR") return {Region::kTr, AppLocale::kTr};
  return {Region::kOther, AppLocale::kEn};
}

// The key and the stored form both use `NameOf`, so renaming a region there breaks translation
// lookups and saved settings alike.
std::string RegionTextKey(Region region) {
  return "pages.settings.routing.regions." + settings::model::NameOf(region);
}

QString AutoAppsRegionToStored(std::optional<Region> region) {
  return region ? QString::fromStdString(settings::model::NameOf(*region)) : QString();
}

std::optional<Region> AutoAppsRegionFromStored(const QString& stored) {
  if (stored.isEmpty()) return std::nullopt;
  // This is the lookup of the settings model, not the zone matcher above. It is case-sensitive:
  // "ir" is found, "IR" reads as none.
  auto region = settings::model::ByName<Region>(stored.toStdString());
  if (!region.ok()) return std::nullopt;
  return *region;
}

}  // namespace app::features::intro
