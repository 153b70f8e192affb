/*
 * Turns option values into the texts the settings pages show, as free functions that keep no
 * changing state. Most of them choose a translation key for the value and pass it to TextOf, which
 * does the lookup and copes with keys that have no text. The rest format intervals, build the LAN
 * sharing link and mask a licence key. The two slider functions convert between an interval and
 * whole minutes, one for each direction.
 */
#include "app/features/settings/overview/settings_presenters.h"

#include <cmath>
#include <iterator>
#include <variant>

namespace app::features::settings::overview {

using model::BalancerStrategy;
using model::DomainStrategy;
using model::IPv6Mode;
using model::ServiceMode;
using model::WarpDetourMode;

// The lookup gives a variant. Anything but a string, such as a key with no text of its own, falls
// back to the key itself, so a gap in the translations shows up as a readable key and not as a
// blank.
QString TextOf(const Translations& t, std::u16string_view key) {
  const auto value = t[QStringView(key.data(), static_cast<qsizetype>(key.size()))];
  if (const auto* text = std::get_if<QString>(&value)) return *text;
  return QString::fromUtf16(key.data(), static_cast<qsizetype>(key.size()));
}

QString Present(ServiceMode mode, const Translations& t) {
  // There is no default label, so compilers can warn when a new mode is not handled. The last mode
  // leaves the switch and returns below, which gives every path a return value. The other enum
  // switches here work the same way.
  switch (mode) {
    case ServiceMode::kProxy:
      return TextOf(t, u"pages.settings.inbound.serviceModes.proxy");
    case ServiceMode::kSystemProxy:
      return TextOf(t, u"pages.settings.inbound.serviceModes.systemProxy");
    case ServiceMode::kTun:
      break;
  }
  // The suffix is fixed English text in every language; PresentShort leaves it out.
  return TextOf(t, u"pages.settings.inbound.serviceModes.tun") + " (Windows beta)";
}

QString PresentShort(ServiceMode mode, const Translations& t) {
  switch (mode) {
    case ServiceMode::kProxy:
      return TextOf(t, u"pages.settings.inbound.shortServiceModes.proxy");
    case ServiceMode::kSystemProxy:
      return TextOf(t, u"pages.settings.inbound.shortServiceModes.systemProxy");
    case ServiceMode::kTun:
      break;
  }
  return TextOf(t, u"pages.settings.inbound.shortServiceModes.tun");
}

QString Present(IPv6Mode mode, const Translations& t) {
  switch (mode) {
    case IPv6Mode::kDisable:
      return TextOf(t, u"pages.settings.routing.ipv6Modes.disable");
    case IPv6Mode::kEnable:
      return TextOf(t, u"pages.settings.routing.ipv6Modes.enable");
    case IPv6Mode::kPrefer:
      return TextOf(t, u"pages.settings.routing.ipv6Modes.prefer");
    case IPv6Mode::kOnly:
      break;
  }
  return TextOf(t, u"pages.settings.routing.ipv6Modes.only");
}

QString Present(BalancerStrategy strategy, const Translations& t) {
  switch (strategy) {
    case BalancerStrategy::kRoundRobin:
      return TextOf(t, u"pages.settings.routing.balancerStrategy.roundRobin");
    case BalancerStrategy::kConsistentHash:
      return TextOf(t, u"pages.settings.routing.balancerStrategy.consistentHash");
    case BalancerStrategy::kStickySession:
      break;
  }
  return TextOf(t, u"pages.settings.routing.balancerStrategy.stickySession");
}

QString Present(DomainStrategy strategy, const Translations& t) {
  switch (strategy) {
    case DomainStrategy::kAuto:
      return TextOf(t, u"pages.settings.dns.domainStrategy.auto");
    case DomainStrategy::kPreferIpv6:
      return TextOf(t, u"pages.settings.dns.domainStrategy.preferIpv6");
    case DomainStrategy::kPreferIpv4:
      return TextOf(t, u"pages.settings.dns.domainStrategy.preferIpv4");
    case DomainStrategy::kIpv4Only:
      return TextOf(t, u"pages.settings.dns.domainStrategy.ipv4Only");
    case DomainStrategy::kIpv6Only:
      break;
  }
  return TextOf(t, u"pages.settings.dns.domainStrategy.ipv6Only");
}

QString Present(WarpDetourMode mode, const Translations& t) {
  return mode == WarpDetourMode::kProxyOverWarp
             ? TextOf(t, u"pages.settings.warp.detourModes.proxyOverWarp")
             : TextOf(t, u"pages.settings.warp.detourModes.warpOverProxy");
}

QString PresentExplain(WarpDetourMode mode, const Translations& t) {
  return mode == WarpDetourMode::kProxyOverWarp
             ? TextOf(t, u"pages.settings.warp.detourModes.proxyOverWarpExplain")
             : TextOf(t, u"pages.settings.warp.detourModes.warpOverProxyExplain");
}

QString Present(model::Region region, const Translations& t) {
  // The key is built from the region's name, so a new region needs a translation entry under
  // exactly that name or its raw key is shown.
  const QString key = "pages.settings.routing.regions." + QString::fromStdString(model::NameOf(region));
  // The view points into key's own buffer, so key must stay alive until TextOf returns.
  return TextOf(t, std::u16string_view(reinterpret_cast<const char16_t*>(key.utf16()),
                                       static_cast<size_t>(key.size())));
}

QString Present(const model::OptionalRange& range, const Translations& t) {
  const std::string text = range.Format();
  // An unset range formats as an empty string; 10 to 30 gives "10-30" and a lone 5 gives "5".
  if (text.empty()) return TextOf(t, u"common.notSet");
  return QString::fromStdString(text);
}

QString PresentFragmentPackets(const QString& packets, const Translations& t) {
  if (packets == "tlshello") return TextOf(t, u"pages.settings.tlsTricks.packetsTlsHello");
  static constexpr std::u16string_view kNumbered[] = {
      u"pages.settings.tlsTricks.packets1_1", u"pages.settings.tlsTricks.packets1_2",
      u"pages.settings.tlsTricks.packets1_3", u"pages.settings.tlsTricks.packets1_4",
      u"pages.settings.tlsTricks.packets1_5"};
  for (size_t i = 0; i < std::size(kNumbered); ++i) {
    // Entry i stands for "1-(i+1)", so the array order matters: "1-3" matches at i = 2 and takes
    // packets1_3. An unmatched value such as "1-6" is returned as it came.
    if (packets == QString("1-%1").arg(i + 1)) return TextOf(t, kNumbered[i]);
  }
  return packets;
}

QString PresentLogLevel(model::LogLevel level) {
  return QString::fromStdString(model::NameOf(level)).toUpper();
}

// Picks the largest unit that fits, then rounds the count: 36 h is 129600 s, the unit is the day,
// 1.5 rounds to 2 and the result is "2 days". The unit is chosen before rounding, so 3599 s reads
// "60 minutes" and not "1 hour". The sign is dropped, and the words are English in every language.
QString ApproximateTime(std::chrono::milliseconds interval) {
  if (interval.count() == 0) return "zero";
  struct Unit {
    const char* word;
    double seconds;
  };
  // Must stay sorted from largest to smallest, because the loop stops at the first unit that fits.
  // Months count as 30 days and years as 365.
  static constexpr Unit kUnits[] = {{"year", 365 * 86400.0}, {"month", 30 * 86400.0},
                                    {"week", 7 * 86400.0},   {"day", 86400.0},
                                    {"hour", 3600.0},        {"minute", 60.0},
                                    {"second", 1.0}};
  const double seconds = std::abs(static_cast<double>(interval.count()) / 1000.0);
  // Starting value for intervals under a second, which no unit fits: 400 ms gives "0 seconds" and
  // 500 ms gives "1 second".
  const Unit* unit = &kUnits[std::size(kUnits) - 1];
  for (const Unit& candidate : kUnits) {
    if (seconds >= candidate.seconds) {
      unit = &candidate;
      break;
    }
  }
  const long long count = std::llround(seconds / unit->seconds);
  return QString("%1 %2%3").arg(count).arg(unit->word).arg(count == 1 ? "" : "s");
}

int UrlTestSliderStart(std::chrono::milliseconds interval) {
  // The cast drops part minutes, so 30 s becomes 0 and the clamp raises it to 1. Clamping in 64
  // bits first keeps the narrowing to int from overflowing.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(interval).count();
  return static_cast<int>(std::clamp<int64_t>(minutes, 1, 60));
}

// Fractions are cut, not rounded: 5.9 gives 5 minutes. The range is not checked here, so the
// caller keeps the value at 1 or more; 0.5 would give a zero interval.
std::chrono::milliseconds UrlTestIntervalOfSlider(double minutes) {
  return std::chrono::minutes(static_cast<int64_t>(std::trunc(minutes)));
}

LanShareLink LanShareLinkOf(const QString& address, int64_t port) {
  const QString link = QString("socks://%1:%2").arg(address).arg(port);
  // The QR text puts a title line before the link and a name after its #. The caption is the bare
  // link.
  return {"#profile-title: LAN only\n" + link + "#LAN only", link};
}

QString MaskedLicenseKey(const QString& key, const Translations& t) {
  if (key.isEmpty()) return TextOf(t, u"common.notSet");
  constexpr qsizetype kShown = 4;
  // A key this short would be shown whole by the line below, so all of it is masked. The mask
  // keeps the key's length in both cases.
  if (key.size() <= kShown) return QString(key.size(), QChar(0x2022));
  return QString(key.size() - kShown, QChar(0x2022)) + key.right(kShown);
}

}  // namespace app::features::settings::overview
