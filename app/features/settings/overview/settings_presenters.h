#pragma once

// The texts the settings screens show for option values, each from the value and the current
// translations, and the texts built from values: the URL-test interval as approximate time, the
// local-network sharing link and the masked WARP+ key.

#include <QString>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/core/localization/translations.h"
#include "app/features/settings/model/option_enums.h"

namespace app::features::settings::overview {

using core::localization::Translations;
namespace model = settings::model;

// The text of a dotted key in `t` (the key itself when `t` has no plain text for it).
QString TextOf(const Translations& t, std::u16string_view key);

QString Present(model::ServiceMode mode, const Translations& t);
QString PresentShort(model::ServiceMode mode, const Translations& t);
QString Present(model::IPv6Mode mode, const Translations& t);
QString Present(model::BalancerStrategy strategy, const Translations& t);
QString Present(model::DomainStrategy strategy, const Translations& t);
QString Present(model::WarpDetourMode mode, const Translations& t);
QString PresentExplain(model::WarpDetourMode mode, const Translations& t);
QString Present(model::Region region, const Translations& t);
// The range's text form; "Not set" (`common.notSet`) for the empty range.
QString Present(const model::OptionalRange& range, const Translations& t);
// "TLS Hello" for "tlshello", the texts of "1-1" to "1-5", any other text as it is.
QString PresentFragmentPackets(const QString& packets, const Translations& t);
// The level's name in capitals ("TRACE").
QString PresentLogLevel(model::LogLevel level);

// The count of the interval's largest whole unit (second up to year), rounded, with the English
// unit word ("10 minutes", "1 hour"); "zero" for no time.
QString ApproximateTime(std::chrono::milliseconds interval);
// The URL-test slider: it opens at the interval's whole minutes held within 1 to 60, and its
// value is stored as that many whole minutes.
int UrlTestSliderStart(std::chrono::milliseconds interval);
std::chrono::milliseconds UrlTestIntervalOfSlider(double minutes);

// The local-network sharing link of the mixed port at `address`: the QR code's two lines and
// the caption under it.
struct LanShareLink {
  QString qr_text;
  QString caption;
};
LanShareLink LanShareLinkOf(const QString& address, int64_t port);

// The WARP+ key as the WARP screen shows it: "Not set" for none, otherwise masked but for its
// last four characters (a key of four characters or fewer is masked whole).
QString MaskedLicenseKey(const QString& key, const Translations& t);

}  // namespace app::features::settings::overview
