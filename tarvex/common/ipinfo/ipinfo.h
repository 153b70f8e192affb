#pragma once

// The public IP information seen through an outbound: which address, country and network the
// internet sees. `GetIpInfo` asks IP-information web services through the outbound, one after
// another from a random start, and returns the first answer; each service answers a plain GET
// with a JSON object in its own layout, mapped onto `IpInfo` by that layout.
//
// Thread safety: calls are independent and may run in parallel; the tries of one call run one
// after another on the caller's task.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarvex/adapter/dialer.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/log/logger.h"

namespace tarvex::common::ipinfo {

namespace asio = boost::asio;

struct IpInfo {
  std::string ip;
  std::string country_code;
  std::string region;
  std::string city;
  int64_t asn = 0;
  std::string org;
  double latitude = 0;
  double longitude = 0;
  std::string postal_code;

  // "IP: %s, Country: %s, Region: %s, City: %s, ASN: %d, Org: %s, Latitude: %.6f, Longitude:
  // %.6f, Postal Code: %s".
  std::string String() const;
  // "ip" and "country_code" always; the other keys only when not empty or zero.
  nlohmann::ordered_json ToJson() const;

  friend bool operator==(const IpInfo&, const IpInfo&) = default;
};

// The answer layouts of the services, in list order.
enum class Layout {
  kPrimary1,
  kPrimary2,
  kPrimary3,
  kPrimary4,
  kPrimary5,
  kPrimary6,
  kPrimary7,
  kPrimary8,
  kPrimary9,
  kLimited1,
  kLimited2,
};

// One IP-information service.
struct Provider {
  std::string url;
  Layout layout;
};

// The two ordered lists: full services first, then those that give only address and country.
struct Settings {
  std::vector<Provider> primary;
  std::vector<Provider> limited;
};

// The built-in services (nine primary, two limited).
const Settings& DefaultSettings();

// Maps one service's answer onto a fresh record. A value of another JSON type than expected is
// left empty. Layouts 6 and 7 of the primary list fill nothing unless the service's own verdict
// ("status" "success", "success" true) says so.
IpInfo FromLayout(Layout layout, const nlohmann::json& object);

// The two-letter code of an English country name, or "Unknown".
std::string CountryCodeFromName(std::string_view name);

struct Lookup {
  IpInfo info;
  uint16_t delay = 0;  // milliseconds from the request to the end of the answer
};

// One service: GET `provider.url` over a connection opened through `dialer`, or without one
// straight from this machine (redirects are not followed; any status but 200 fails), then
// `FromLayout`. Errors: "non-200 response from [url]: status", "failed to read response from
// [url]: ..." (the body of a 200 answer), "failed to parse JSON from [url]: ...", and those of
// the URL, the dial and the request.
asio::awaitable<Result<Lookup>> FetchProvider(Context ctx, const Provider& provider,
                                              std::shared_ptr<adapter::Dialer> dialer);

// Tries the primary list from a random start (wrapping around), then the limited list the same
// way, each try under its own 15 s limit; a failed try logs the warning "Failed try " n " to get
// IP info: " url " " error (n counts from 0 within a list). Fails with "unable to retrieve IP
// info: " and the last error of the primary list when every try failed. A null `dialer` asks
// the services straight from this machine.
asio::awaitable<Result<Lookup>> GetIpInfo(log::ContextLogger* logger, Context ctx,
                                          std::shared_ptr<adapter::Dialer> dialer,
                                          const Settings& settings = DefaultSettings());

}  // namespace tarvex::common::ipinfo
