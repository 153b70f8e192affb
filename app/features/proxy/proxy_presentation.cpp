/*
 * Turns the core's raw values into what the proxy screen displays: delay texts and colours,
 * information rows, badges, flag paths and map links. The functions keep no state, so a result
 * depends on the arguments, the constant tables here and, for the test time, the local time zone.
 * The list model calls the delay and flag functions when a view asks for a role. OutboundInfoRows
 * passes its values through one filter that recognises blank data by its formatted text, which
 * ties it to the output of DecimalText.
 */
#include "app/features/proxy/proxy_presentation.h"

#include <QDateTime>
#include <QLocale>
#include <QUrlQuery>

#include <array>
#include <cctype>
#include <cmath>
#include <string>

namespace app::features::proxy {
namespace {

constexpr int kTimeoutDelay = 65000;
constexpr double kTileWidth = 268;

struct BadgeEntry {
  std::string_view key;
  QRgb rgb;
};
// Searched from the top, so order decides when a name contains two keys. Keys must be lower-case
// ASCII, because they are compared with lower-cased text.
constexpr std::array<BadgeEntry, 11> kBadges = {{
    {"cloudflare", 0xF38020},
    {"hetzner", 0xD50C2D},
    {"ovh", 0x123F6D},
    {"azure", 0x0078D4},
    {"amazon", 0x232F3E},
    {"oracle", 0xF80000},
    {"fastly", 0xFF282D},
    {"digitalocean", 0x0080FF},
    {"alibaba", 0xFF6A00},
    {"google", 0x4285F4},
    {"starlink", 0x000000},
}};

// The length is passed along because a view need not end in a null character.
QString Text(std::string_view text) { return QString::fromUtf8(text.data(), text.size()); }
QString Mark(bool value) { return value ? QStringLiteral("✅") : QStringLiteral("❌"); }

}  // namespace

QString DelayText(int delay_ms) {
  if (delay_ms == 0) return {};
  if (delay_ms > kTimeoutDelay) return QStringLiteral("×");
  return QString::number(delay_ms);
}

DelayLevel DelayLevelOf(int delay_ms) {
  // Zero is tested first, or an unmeasured member would count as fast. Delays above the timeout
  // limit fall through to slow.
  if (delay_ms == 0) return DelayLevel::kNone;
  if (delay_ms < 800) return DelayLevel::kFast;
  if (delay_ms < 1500) return DelayLevel::kMedium;
  return DelayLevel::kSlow;
}

QColor DelayColor(DelayLevel level, bool dark) {
  switch (level) {
    // An invalid QColor, which a caller can tell by isValid().
    case DelayLevel::kNone: return {};
    case DelayLevel::kFast: return dark ? QColor(0x81C784) : QColor(0x2E7D32);
    case DelayLevel::kMedium: return dark ? QColor(0xFFA726) : QColor(0xE64A19);
    case DelayLevel::kSlow: return dark ? QColor(0xE57373) : QColor(0xC62828);
  }
  return {};
}

int GridColumns(double width) {
  // 535 / 268 is just under 2 and gives one column, 536 gives two; a width below one tile still
  // gives one.
  return std::max(1, static_cast<int>(std::floor(width / kTileWidth)));
}

QString DecimalText(double value) {
  // The size limit keeps the cast within long long and the whole number exact. Larger values,
  // infinities and NaN take the general format below.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    return QString::number(static_cast<long long>(value)) + QStringLiteral(".0");
  }
  return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QUrl MapUrl(double latitude, double longitude) {
  QUrl url(QStringLiteral("https://maps.apple.com/"));
  QUrlQuery query;
  // DecimalText writes a point whatever the user's locale, so the comma can only be the separator:
  // 52.5 and 13 give "52.5,13.0".
  query.addQueryItem(QStringLiteral("ll"), DecimalText(latitude) + "," + DecimalText(longitude));
  url.setQuery(query);
  return url;
}

std::vector<InfoRow> OutboundInfoRows(const quarnvpncore::OutboundRow& info,
                                      const core::localization::Translations& t) {
  const auto& l = t.dialogs().proxyInfo();
  std::vector<InfoRow> rows;
  auto add = [&rows](QString label, QString value, bool location = false) {
    // Compared as text after formatting: a zero ASN or port arrives as "0" and a zero point as
    // "0.0, 0.0", so changing those formats would let the blank rows through.
    if (value.isEmpty() || value == "0" || value == "0.0, 0.0") return;
    rows.push_back({std::move(label), std::move(value), location});
  };
  add(l.fullTag(), Text(info.tag));
  add(l.type(), Text(info.type));
  // Whole milliseconds: 2 s and 500000000 ns give 2500; the rest of the nanoseconds is dropped.
  const qint64 ms = info.url_test_seconds * 1000 + info.url_test_nanos / 1000000;
  add(l.testTime(),
      QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString("yyyy-MM-dd HH:mm:ss"));
  add(l.testDelay(), QString::number(info.url_test_delay) + " ms");
  const quarnvpncore::IpInfoRow& ip = info.ipinfo;
  add(l.ip(), Text(ip.ip));
  add(l.countryCode(), Text(ip.country_code));
  add(l.region(), Text(ip.region));
  add(l.city(), Text(ip.city));
  add(l.asn(), QString::number(ip.asn));
  add(l.organization(), Text(ip.org));
  // The flag marks this row as the one that opens the map.
  add(l.location(), DecimalText(ip.latitude) + ", " + DecimalText(ip.longitude), true);
  add(l.postalCode(), Text(ip.postal_code));
  add(l.isSelected(), Mark(info.is_selected));
  add(l.isGroup(), Mark(info.is_group));
  add(l.isSecure(), Mark(info.is_secure));
  add(l.port(), QString::number(info.port));
  add(l.host(), Text(info.host));
  return rows;
}

std::optional<OrganisationBadge> OrganisationBadgeOf(std::string_view organisation) {
  const QString lower = QString::fromUtf8(organisation.data(), organisation.size()).toLower();
  for (const auto& entry : kBadges) {
    if (lower.contains(QLatin1String(entry.key.data(), entry.key.size()))) {
      // The key views a string literal of the table, so it stays valid after the call.
      return OrganisationBadge{entry.key, QColor(entry.rgb)};
    }
  }
  return std::nullopt;
}

QString CountryFlagSource(std::string_view country_code) {
  // Only letters reach the image path: the code comes from the server's IP information.
  if (country_code.empty() || country_code.size() > 16) return {};
  for (char c : country_code) {
    // std::isalpha is undefined for negative values, which a plain char may hold for non-ASCII
    // bytes.
    if (!std::isalpha(static_cast<unsigned char>(c))) return {};
  }
  QString code = QString::fromUtf8(country_code.data(), country_code.size()).toLower();
  // Compared after lower-casing, so "IR" and "Ir" are caught as well.
  if (code == "ir") code = QStringLiteral("ir-shir");
  return QStringLiteral("qrc:/quarnvpn/flags/") + code + QStringLiteral(".png");
}

}  // namespace app::features::proxy
