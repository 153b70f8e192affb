/*
 * Guesses the region and language in two coroutine steps over injected hooks: Run awaits
 * FromTimeZone and turns to FromGeoIp only when the first returns an error status. Both map a
 * country code with RegionLocaleOf and then write through the hooks, region before locale. The
 * first path hands its error to Run for logging, while the second logs its own. Run does not check
 * the process-wide flag, so a caller asks TakeFirstStart beforehand.
 */
#include "app/features/intro/auto_region_selection.h"

#include <QJsonObject>

#include <optional>
#include <string>
#include <utility>

#include "app/features/settings/model/option_enums.h"

namespace app::features::intro {

namespace {

bool first_start_taken = false;

std::string LogText(const RegionLocale& selection) {
  return " " + settings::model::ToString(selection.region) +
         " Locale: " + core::localization::AppLocaleLogText(selection.locale);
}

}  // namespace

AutoRegionSelection::AutoRegionSelection(AutoRegionHooks hooks) : hooks_(std::move(hooks)) {}

// The exchange reads the old value and sets the flag in one step: the first call finds false and
// returns true, later calls find true and return false.
bool AutoRegionSelection::TakeFirstStart() { return !std::exchange(first_start_taken, true); }

void AutoRegionSelection::ResetFirstStartForTesting() { first_start_taken = false; }

QCoro::Task<void> AutoRegionSelection::Run() {
  tarvex::Status zone = co_await FromTimeZone();
  if (!zone.ok()) {
    log_.Warning("Could not get the local country code based on timezone", zone.error());
    co_await FromGeoIp();
  }
  log_.Debug("Auto Region selection finished!");
}

QCoro::Task<tarvex::Status> AutoRegionSelection::FromTimeZone() {
  tarvex::Result<QString> code = hooks_.detect();
  if (!code.ok()) co_return code.error();
  const RegionLocale selection = RegionLocaleOf(*code);
  log_.Debug("Timezone Region:" + LogText(selection));
  // A later failure does not undo this write. If the language switch then fails, Run goes on to
  // the geo-IP path, which can overwrite the region stored here.
  if (tarvex::Status stored = hooks_.store_region(selection.region); !stored.ok()) {
    co_return stored;
  }
  if (tarvex::Status reset = hooks_.reset_direct_dns(); !reset.ok()) co_return reset;
  co_return co_await hooks_.change_locale(selection.locale);
}

QCoro::Task<void> AutoRegionSelection::FromGeoIp() {
  core::http_client::DioHttpClient client(kGeoIpTimeout, kGeoIpUserAgent);
  client.SetProxyPort(hooks_.proxy_port);
  const core::http_client::HttpResult result = co_await client.Get(hooks_.geo_ip_url);
  std::optional<int> status;
  if (result.ok()) {
    status = result.response().status;
  } else if (result.failure().response) {
    status = result.failure().response->status;
  }
  if (!status) {
    log_.Warning("Could not get the local country code from ip",
                 core::logger::ErrorValue(result.failure().message));
    co_return;
  }
  if (*status != 200) {
    log_.Warning("Request failed with status: " + std::to_string(*status));
    co_return;
  }
  const auto* body = std::get_if<QJsonValue>(&result.response().body);
  if (!body || !body->isObject()) {
    log_.Warning("Could not get the local country code from ip",
                 core::logger::ErrorValue(std::string("the answer is not a JSON object")));
    co_return;
  }
  // A missing or non-string country_code reads as an empty string, so it still selects something
  // and is not treated as a failure.
  const RegionLocale selection = RegionLocaleOf(body->toObject().value("country_code").toString());
  log_.Debug("Region:" + LogText(selection));
  tarvex::Status stored = hooks_.store_region(selection.region);
  if (stored.ok()) stored = co_await hooks_.change_locale(selection.locale);
  if (!stored.ok()) log_.Warning("Could not get the local country code from ip", stored.error());
}

}  // namespace app::features::intro
