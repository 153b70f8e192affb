#pragma once

// Finding, downloading and opening the GeoIP and geosite databases for the router.
//
// A database file is looked for at the option `path` (or found by name, "geoip.db" and
// "geosite.db"), resolved against the engine's base directory. When it is missing (or empty, in
// which case it is deleted), up to 3 downloads are tried. A download must answer 200 within
// `kDownloadTimeout` with a body of at most the database's cap; the body goes to a temporary
// file beside the target, is opened as a database to check it, and only then renamed into
// place, so an error page or a cut download never becomes the database.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/geoip/reader.h"
#include "tarvex/common/geosite/reader.h"
#include "tarvex/log/logger.h"
#include "tarvex/option/options.h"

namespace tarvex::route::geodata {

inline constexpr auto kDownloadTimeout = std::chrono::seconds(120);
inline constexpr size_t kMaxGeoIPBytes = size_t{128} << 20;
// Used when `download_url` is empty; hosts set their own.
inline constexpr char kDefaultGeoIPURL[] = "https://geodata.quarnvpn.invalid/geoip.db";
inline constexpr char kDefaultGeositeURL[] = "https://geodata.quarnvpn.invalid/geosite.db";

struct GeoIPDatabase {
  std::shared_ptr<common::geoip::Reader> reader;
  size_t code_count = 0;
};

// Errors: "geoip path is a directory: <path>", the last download error, "open geoip database"
// with the cause.
Result<GeoIPDatabase> PrepareGeoIP(const Context& ctx, adapter::Router* router,
                                   log::ContextLogger* logger,
                                   const option::GeoResourceOptions& options);
// The geosite twin ("geosite path is a directory: ", "open geosite database").
Result<common::geosite::Reader::Opened> PrepareGeosite(const Context& ctx, adapter::Router* router,
                                                       log::ContextLogger* logger,
                                                       const option::GeoResourceOptions& options);

// One download of `url` to `path` through the outbound `detour` (the default one when empty):
// status 200 only ("unexpected status: <code> <reason>"), `check` run on the temporary file
// before the rename. Errors also: "detour outbound not found: <tag>", "open output file: <url>".
Status Download(const Context& ctx, adapter::Router* router, const std::string& url,
                const std::string& detour, const std::string& path, size_t max_bytes,
                const std::function<Status(const std::string& path)>& check);

// The route rule of a geosite code: its items compiled into a default rule without a logger.
Result<std::shared_ptr<adapter::Rule>> LoadGeositeRule(const Context& ctx, adapter::Router* router,
                                                       const common::geosite::Reader& reader,
                                                       std::string_view code);

// The GeoIP lookup of the rule items.
std::string LookupCountry(common::geoip::Reader& reader, const IPAddr& addr);

}  // namespace tarvex::route::geodata
