/*
 * Turns a subscription's raw counters and expiry into ratios, amounts and the texts of its usage
 * line. Sums are formed in 128 bits and brought back to smaller types only through a clamp, so
 * extreme counters cannot wrap. The current time is passed in, so equal input gives equal results.
 */
#include "app/features/profile/widget/subscription_texts.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/utils/formatters.h"

namespace app::features::profile::widget {
namespace {

using Wide = __int128;

// Both values are widened before the addition; widening the sum would come too late.
Wide Used(const model::SubscriptionInfo& info) {
  return Wide{info.upload} + Wide{info.download};
}

// Without a positive total a division would fail or flip the sign, so the part alone decides.
double Clamped(Wide part, int64_t total) {
  if (total <= 0) return part > 0 ? 1.0 : 0.0;
  return std::clamp(static_cast<double>(part) / static_cast<double>(total), 0.0, 1.0);
}

// Amounts below zero are shown as zero, those above the unsigned range as its largest value.
uint64_t Shown(Wide bytes) {
  if (bytes <= 0) return 0;
  constexpr Wide kMax = std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::min(bytes, kMax));
}

QString InGiB(Wide bytes) {
  // The formatter writes the unit right after the number; the usage line keeps a blank between.
  QString text = utils::ByteFormatter::SizeGB(Shown(bytes));
  // Steps back over the three letters of the unit: "1.5GiB" becomes "1.5 GiB". It relies on the
  // unit having that length.
  return text.insert(text.size() - 3, QLatin1Char(' '));
}

}  // namespace

double Ratio(const model::SubscriptionInfo& info) { return Clamped(Used(info), info.total); }

int64_t RemainingBW(const model::SubscriptionInfo& info) {
  const Wide left = Wide{info.total} - Used(info);
  return static_cast<int64_t>(std::clamp<Wide>(left, std::numeric_limits<int64_t>::min(),
                                               std::numeric_limits<int64_t>::max()));
}

double RemainingBWRatio(const model::SubscriptionInfo& info) {
  if (info.total <= 0) return 0.0;
  // Negative usage can leave more than the total: 5 GiB left of 4 is 1.25 and becomes 1.
  return Clamped(RemainingBW(info), info.total);
}

std::chrono::milliseconds Remaining(const model::SubscriptionInfo& info, const QDateTime& now) {
  if (!info.expire.isValid()) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(now.msecsTo(info.expire));
}

bool IsExpired(const model::SubscriptionInfo& info, const QDateTime& now) {
  return Remaining(info, now).count() <= 0;
}

QString TrafficText(const model::SubscriptionInfo& info) {
  if (info.total > kUnlimitedTotal) return QString::fromUtf8("\u221e GiB");
  return InGiB(Used(info)) + " / " + InGiB(info.total);
}

QString TrafficLabel(const model::SubscriptionInfo& info,
                     const core::localization::Translations& t) {
  return t.components().subscriptionInfo().remainingTrafficSemanticLabel(InGiB(Used(info)),
                                                                         InGiB(info.total));
}

RemainingText RemainingTextOf(const model::SubscriptionInfo& info,
                              const core::localization::Translations& t, const QDateTime& now) {
  const auto& texts = t.components().subscriptionInfo();
  // The order matters: a subscription both expired and used up reads as expired.
  if (IsExpired(info, now)) return {texts.expired(), true};
  if (Ratio(info) >= 1.0) return {texts.noTraffic(), true};
  // Cuts off part days: 365 days and a minute count as 365, still within the limit.
  const auto days = std::chrono::duration_cast<std::chrono::days>(Remaining(info, now)).count();
  if (days > 365) return {texts.remainingDuration(QString::fromUtf8("\u221e")), false};
  return {texts.remainingDuration(QString::number(days)), false};
}

}  // namespace app::features::profile::widget
