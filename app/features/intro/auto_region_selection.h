#pragma once

// The intro page's automatic choice of routing region and interface language, run at most once
// per process: from the time zone and system locale first, and only when that path fails from a
// geo-IP service's answer. Every failure is logged and swallowed; the log lines carry the
// logger name "IntroPage".

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/core/http_client/http_client.h"
#include "app/core/localization/app_locale.h"
#include "app/core/logger/logger.h"
#include "app/features/intro/region_detector.h"
#include "tarvex/common/error.h"

namespace app::features::intro {

// What the selection writes and asks; each may fail, which ends the path it is on.
struct AutoRegionHooks {
  std::function<tarvex::Result<QString>()> detect{};
  std::function<tarvex::Status(Region)> store_region{};
  std::function<tarvex::Status()> reset_direct_dns{};
  std::function<QCoro::Task<tarvex::Status>(core::localization::AppLocale)> change_locale{};
  // The geo-IP service's address and the local mixed port that the application's requests try
  // first; the client is made for the one request.
  QString geo_ip_url{};
  int proxy_port = 0;
};

inline constexpr char kGeoIpUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:123.0) Gecko/20100101 Firefox/123.0";
inline constexpr std::chrono::seconds kGeoIpTimeout{2};

class AutoRegionSelection {
 public:
  explicit AutoRegionSelection(AutoRegionHooks hooks);

  // Never fails; logs "Auto Region selection finished!" at its end.
  QCoro::Task<void> Run();

  // The process-wide flag: true the first time only, so the selection starts once per process.
  static bool TakeFirstStart();
  static void ResetFirstStartForTesting();

 private:
  QCoro::Task<tarvex::Status> FromTimeZone();
  QCoro::Task<void> FromGeoIp();

  AutoRegionHooks hooks_;
  core::logger::Logger log_{"IntroPage"};
};

}  // namespace app::features::intro
