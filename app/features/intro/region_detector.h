#pragma once

// The user's country guessed from the local time zone and the system locale, without the
// network, and the routing region and interface language that a country code selects.
//
// `RegionDetector::Detect` reads the system's zone (its IANA id, lower-cased) and locale through
// Qt; `DetectCountry` is the rule itself over given values, so any zone, offset and locale can be
// tried.

#include <QString>

#include <optional>
#include <string>

#include "app/core/localization/app_locale.h"
#include "app/features/settings/model/option_enums.h"

namespace app::features::intro {

using settings::model::Region;

// The system locale as the detector reads it: a lower-case language and an upper-case two-letter
// country, when the name holds one.
struct SystemLocale {
  QString language = "en";
  std::optional<QString> country;
};

// Splits a locale name such as "en_US", "fa-IR" or "pt_BR.UTF-8" at "_", "-" and ".".
SystemLocale ParseLocaleName(const QString& name);

// "IR", "AF", "TR", "CN", "RU", "BR" or "US" (a country without a region of its own), for a zone
// `offset_minutes` from UTC whose name is `zone_name` (any case, surrounding blanks ignored).
QString DetectCountry(int offset_minutes, const QString& zone_name, const SystemLocale& locale);

class RegionDetector {
 public:
  // The country of the current local zone and system locale. Does not fail.
  static QString Detect();
};

struct RegionLocale {
  Region region;
  core::localization::AppLocale locale;
  bool operator==(const RegionLocale&) const = default;
};

// The region and language of a country code (any case); a code without a region of its own
// gives `other` and English. Indonesia is never chosen this way.
RegionLocale RegionLocaleOf(const QString& country_code);

// The key of a region's text in the translation tree: "pages.settings.routing.regions.ir".
std::string RegionTextKey(Region region);

// The stored form of the optional region of the per-application automatic selection: the
// region's name, or the empty text for none; reading maps an empty or unknown text to none.
QString AutoAppsRegionToStored(std::optional<Region> region);
std::optional<Region> AutoAppsRegionFromStored(const QString& stored);

}  // namespace app::features::intro
