#pragma once

// What the proxies screen shows of a member: the delay's text and colour range, the grid's
// column count, the rows of the information panel, the organisation badge and the country
// flag's image.

#include <QColor>
#include <QString>
#include <QUrl>

#include <optional>
#include <string_view>
#include <vector>

#include "app/core/localization/translations.h"
#include "app/quarnvpncore/group_list.h"

namespace app::features::proxy {

// The colour range of a measured delay.
enum class DelayLevel { kNone, kFast, kMedium, kSlow };

// "" for 0 (not measured), the number up to 65000, "×" above (a failed or timed-out test).
QString DelayText(int delay_ms);
// Below 800 ms fast, below 1500 ms medium, else slow; none for 0.
DelayLevel DelayLevelOf(int delay_ms);
QColor DelayColor(DelayLevel level, bool dark);

// The grid's columns for a list area `width` logical pixels wide: max(1, floor(width / 268)).
int GridColumns(double width);

struct InfoRow {
  QString label;
  QString value;
  bool location = false;  // tapping it opens the map at the point
};
// The information panel's rows in order; a row whose value is empty, "0" or "0.0, 0.0" is left
// out. The test time is local, "yyyy-MM-dd HH:mm:ss".
std::vector<InfoRow> OutboundInfoRows(const quarnvpncore::OutboundRow& info,
                                      const core::localization::Translations& t);
// The shortest decimal text of a double, with ".0" for whole numbers ("52.5", "13.0").
QString DecimalText(double value);
// The map page at a point: the query `ll` = latitude + "," + longitude.
QUrl MapUrl(double latitude, double longitude);

struct OrganisationBadge {
  std::string_view key;  // "cloudflare", "hetzner", ...
  QColor color;
};
// The first table key the lower-cased organisation contains; none when no key matches.
std::optional<OrganisationBadge> OrganisationBadgeOf(std::string_view organisation);

// The flag image of a country code ("qrc:/quarnvpn/flags/de.png"); "ir" in any case gives the
// alternative "ir-shir"; empty for an empty code or one that is not all letters.
QString CountryFlagSource(std::string_view country_code);

}  // namespace app::features::proxy
