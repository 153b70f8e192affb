#pragma once

// What a tile shows of a subscription's usage: the derived values of `SubscriptionInfo` and the
// texts of its usage line. Usage values come from the provider's headers, so they may be negative
// or as large as the type allows; every value here stays defined for all of them.

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>

#include "app/core/localization/translations.h"
#include "app/features/profile/model/profile_entity.h"

namespace app::features::profile::widget {

// Above this total the usage line shows "∞ GiB": 10 TiB.
inline constexpr int64_t kUnlimitedTotal = int64_t{10} << 40;

// (upload + download) / total, clamped to 0 .. 1; 0 when the total is not positive and nothing
// was used, 1 when something was.
double Ratio(const model::SubscriptionInfo& info);
// total − upload − download, saturated to the 64-bit range; negative when over quota.
int64_t RemainingBW(const model::SubscriptionInfo& info);
// RemainingBW / total, clamped to 0 .. 1 (0 when the total is not positive).
double RemainingBWRatio(const model::SubscriptionInfo& info);
// From `now` until the expiry; negative after it.
std::chrono::milliseconds Remaining(const model::SubscriptionInfo& info, const QDateTime& now);
// True when the expiry is at or before `now` (or unknown).
bool IsExpired(const model::SubscriptionInfo& info, const QDateTime& now);

// The left text of the usage line: "∞ GiB" above 10 TiB, else "<used> / <total>" in GiB.
QString TrafficText(const model::SubscriptionInfo& info);
// Its accessible label, "<consumed> of <total> traffic consumed", with the real total.
QString TrafficLabel(const model::SubscriptionInfo& info,
                     const core::localization::Translations& t);

struct RemainingText {
  QString text;
  bool error = false;  // drawn in the error colour
  friend bool operator==(const RemainingText&, const RemainingText&) = default;
};
// The right text: "Expired", "Out of quota", "∞ days remaining" beyond 365 days, else the whole
// days left.
RemainingText RemainingTextOf(const model::SubscriptionInfo& info,
                              const core::localization::Translations& t, const QDateTime& now);

}  // namespace app::features::profile::widget
