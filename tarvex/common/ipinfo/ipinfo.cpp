#include "tarvex/common/ipinfo/ipinfo.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <unordered_map>

#include "tarvex/common/bufio/conn.h"
#include "tarvex/common/httpclient/client.h"
#include "tarvex/common/netip.h"
#include "tarvex/log/values.h"

namespace tarvex::ipinfo {

namespace {

constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:123.0) Gecko/20100101 Firefox/123.0";
template <class... A>
Error Errorf(const A&... values) {
  return Error::New(log::JoinValues(values...));
}

const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void Text(const nlohmann::json& object, const char* key, std::string& out) {
  if (auto* v = Member(object, key); v != nullptr && v->is_string()) out = v->get<std::string>();
}

void Number(const nlohmann::json& object, const char* key, double& out) {
  if (auto* v = Member(object, key); v != nullptr && v->is_number()) out = v->get<double>();
}

void Integer(const nlohmann::json& object, const char* key, int64_t& out) {
  auto* v = Member(object, key);
  if (v == nullptr || !v->is_number()) return;
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Truncation of values that fit; anything else stays empty.
    if (d > -9.2e18 && d < 9.2e18) out = static_cast<int64_t>(d);
  } else if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) out = static_cast<int64_t>(u);
  } else {
    out = v->get<int64_t>();
  }
}

const nlohmann::json& Nested(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  auto* v = Member(object, key);
  return v != nullptr && v->is_object() ? *v : kEmpty;
}

// "AS15169" gives 15169; anything else leaves `out` as it is.
void ParseASN(std::string_view text, int64_t& out) {
  if (text.substr(0, 2) != "AS") return;
  text.remove_prefix(2);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) out = value;
}

std::string_view FirstWord(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\n\r\v\f");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return text.substr(0, text.find_first_of(" \t\n\r\v\f"));
}

bool ParseDouble(std::string_view text, double& out) {
  std::string copy(text);
  if (copy.empty()) return false;
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  out = value;
  return true;
}

}  // namespace

std::string IpInfo::String() const {
  char numbers[128];
  std::snprintf(numbers, sizeof(numbers), "%.6f, Longitude: %.6f", latitude, longitude);
  std::ostringstream out;
  out << "IP: " << ip << ", Country: " << country_code << ", Region: " << region
      << ", City: " << city << ", ASN: " << asn << ", Org: " << org << ", Latitude: " << numbers
      << ", Postal Code: " << postal_code;
  return out.str();
}

nlohmann::ordered_json IpInfo::ToJson() const {
  nlohmann::ordered_json j;
  j["ip"] = ip;
  j["country_code"] = country_code;
  if (!region.empty()) j["region"] = region;
  if (!city.empty()) j["city"] = city;
  if (asn != 0) j["asn"] = asn;
  if (!org.empty()) j["org"] = org;
  if (latitude != 0) j["latitude"] = latitude;
  if (longitude != 0) j["longitude"] = longitude;
  if (!postal_code.empty()) j["postal_code"] = postal_code;
  return j;
}

std::string CountryCodeFromName(std::string_view name) {
  static const auto* table = [] {
    static const std::pair<const char*, const char*> kRows[] = {
#include "tarvex/common/ipinfo/country_names.inc"
    };
    auto* map = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& [n, c] : kRows) map->emplace(n, c);
    return map;
  }();
  auto it = table->find(name);
  return it == table->end() ? "Unknown" : std::string(it->second);
}

IpInfo FromLayout(Layout layout, const nlohmann::json& o) {
  IpInfo info;
  switch (layout) {
    case Layout::kPrimary1: {
      Text(o, "ip", info.ip);
      Text(o, "country_code", info.country_code);
      Text(o, "region", info.region);
      Text(o, "city", info.city);
      Integer(Nested(o, "connection"), "asn", info.asn);
      Text(Nested(o, "connection"), "org", info.org);
      Number(o, "latitude", info.latitude);
      Number(o, "longitude", info.longitude);
      Text(o, "postal", info.postal_code);
      break;
    }
    case Layout::kPrimary2:
      Text(o, "ip", info.ip);
      Text(o, "country_code", info.country_code);
      Text(o, "region", info.region);
      Text(o, "city", info.city);
      Integer(o, "asn", info.asn);
      Text(o, "asn_organization", info.org);
      Number(o, "latitude", info.latitude);
      Number(o, "longitude", info.longitude);
      Text(o, "postal_code", info.postal_code);
      break;
    case Layout::kPrimary3: {
      Text(o, "ip", info.ip);
      Text(o, "country_code", info.country_code);
      Text(o, "region", info.region);
      Text(o, "city", info.city);
      std::string as;
      Text(o, "asn", as);
      ParseASN(as, info.asn);
      Text(o, "org", info.org);
      Number(o, "latitude", info.latitude);
      Number(o, "longitude", info.longitude);
      Text(o, "postal", info.postal_code);
      break;
    }
    case Layout::kPrimary4: {
      Text(o, "ip", info.ip);
      Text(o, "country", info.country_code);
      Text(o, "region", info.region);
      Text(o, "city", info.city);
      std::string org;
      Text(o, "org", org);
      if (auto blank = org.find(' '); blank == std::string::npos) {
        info.org = org;
      } else {
        ParseASN(std::string_view(org).substr(0, blank), info.asn);
        info.org = org.substr(blank + 1);
      }
      std::string loc;
      Text(o, "loc", loc);
      if (auto comma = loc.find(',');
          comma != std::string::npos && loc.find(',', comma + 1) == std::string::npos) {
        ParseDouble(std::string_view(loc).substr(0, comma), info.latitude);
        ParseDouble(std::string_view(loc).substr(comma + 1), info.longitude);
      }
      Text(o, "postal", info.postal_code);
      break;
    }
    case Layout::kPrimary5:
      Text(o, "ipAddress", info.ip);
      Text(o, "countryCode", info.country_code);
      Text(o, "regionName", info.region);
      Text(o, "cityName", info.city);
      Number(o, "latitude", info.latitude);
      Number(o, "longitude", info.longitude);
      Text(o, "zipCode", info.postal_code);
      break;
    case Layout::kPrimary6: {
      auto* status = Member(o, "status");
      if (status == nullptr || !status->is_string() || status->get<std::string>() != "success") {
        break;
      }
      Text(o, "query", info.ip);
      Text(o, "countryCode", info.country_code);
      Text(o, "region", info.region);
      Text(o, "city", info.city);
      std::string as;
      Text(o, "as", as);
      ParseASN(FirstWord(as), info.asn);
      Text(o, "org", info.org);
      Number(o, "lat", info.latitude);
      Number(o, "lon", info.longitude);
      Text(o, "zip", info.postal_code);
      break;
    }
    case Layout::kPrimary7: {
      Text(o, "userIp", info.ip);
      if (auto* v = Member(o, "userCountryCode"); v != nullptr && v->is_string()) {
        info.country_code = CountryCodeFromName(v->get<std::string>());
      }
      Text(o, "userRegion", info.region);
      Text(o, "userCity", info.city);
      std::string host;
      Text(o, "userHost", host);
      ParseASN(FirstWord(host), info.asn);
      Text(o, "userOrg", info.org);
      Number(o, "userLatitude", info.latitude);
      Number(o, "userLongitude", info.longitude);
      break;
    }
    case Layout::kPrimary8: {
      auto* success = Member(o, "success");
      if (success == nullptr || !success->is_boolean() || !success->get<bool>()) break;
      Text(o, "ip", info.ip);
      Text(Nested(o, "country"), "code", info.country_code);
      Text(o, "region", info.region);
      Text(o, "city", info.city);
      Integer(Nested(o, "asn"), "number", info.asn);
      Text(Nested(o, "asn"), "name", info.org);
      Number(Nested(o, "location"), "lat", info.latitude);
      Number(Nested(o, "location"), "lon", info.longitude);
      break;
    }
    case Layout::kPrimary9:
      Text(o, "ip", info.ip);
      Text(o, "country_code", info.country_code);
      Text(o, "region_name", info.region);
      Text(o, "city", info.city);
      Number(o, "latitude", info.latitude);
      Number(o, "longitude", info.longitude);
      Text(o, "zip_code", info.postal_code);
      break;
    case Layout::kLimited1:
      Text(o, "ip", info.ip);
      Text(o, "cc", info.country_code);
      break;
    case Layout::kLimited2:
      Text(o, "ip", info.ip);
      Text(o, "country", info.country_code);
      break;
  }
  return info;
}

const Settings& DefaultSettings() {
  static const Settings kSettings{
      {
          {"https://ipwho.is/", Layout::kPrimary1},
          {"https://api.ip.sb/geoip", Layout::kPrimary2},
          {"https://ipapi.co/json/", Layout::kPrimary3},
          {"https://ipinfo.io/json", Layout::kPrimary4},
          {"https://freeipapi.com/api/json", Layout::kPrimary5},
          {"http://ip-api.com/json/", Layout::kPrimary6},
          {"https://www.ipaddress.my/json", Layout::kPrimary7},
          {"https://api.ipapi.is/", Layout::kPrimary8},
          {"https://reallyfreegeoip.org/json/", Layout::kPrimary9},
      },
      {
          {"https://api.myip.com/", Layout::kLimited1},
          {"https://api.country.is/", Layout::kLimited2},
      },
  };
  return kSettings;
}

asio::awaitable<Result<Lookup>> FetchProvider(Context ctx, const Provider& provider,
                                              std::shared_ptr<adapter::Dialer> dialer) {
  auto parsed = boost::urls::parse_uri(provider.url);
  if (!parsed) co_return Errorf("parse URL: ", parsed.error().message());
  std::string scheme(parsed->scheme());
  uint16_t port = parsed->has_port()  ? parsed->port_number()
                  : scheme == "https" ? 443
                  : scheme == "http"  ? 80
                                      : 0;
  std::string host(parsed->host_address());
  if (!dialer) co_return Error::New("no dialer");

  auto start = std::chrono::steady_clock::now();
  auto conn = co_await dialer->DialContext(ctx, "tcp", Destination::FromHostPort(host, port));
  if (!conn.ok()) co_return conn.error();
  if (bufio::NeedHandshake(conn->get())) start = std::chrono::steady_clock::now();

  httpclient::Options options;
  options.dialer = httpclient::SingleConnectionDialer(*conn);
  options.max_body_size = 1 << 20;
  httpclient::Client client(options);
  httpclient::Request request;
  request.url = provider.url;
  request.headers.push_back({"User-Agent", kUserAgent});
  auto response = co_await client.Do(ctx, std::move(request));
  client.CloseIdleConnections();
  if (!response.ok()) co_return response.error();
  if (response->status != 200) {
    co_return Errorf("non-200 response from [", provider.url, "]: ", response->status);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  auto object = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) {
    co_return Errorf("failed to parse JSON from [", provider.url,
                     "]: ", object.is_discarded() ? "invalid JSON" : "not an object");
  }
  Lookup lookup;
  lookup.info = FromLayout(provider.layout, object);
  lookup.delay = static_cast<uint16_t>(elapsed);
  co_return lookup;
}

namespace {

// Tries `list` from a random start; the last error when every try failed.
asio::awaitable<Result<Lookup>> TryList(log::ContextLogger* logger, const Context& ctx,
                                        const std::shared_ptr<adapter::Dialer>& dialer,
                                        const std::vector<Provider>& list) {
  if (list.empty()) co_return Error::New("no provider");
  thread_local std::mt19937 random{std::random_device{}()};
  size_t start = std::uniform_int_distribution<size_t>(0, list.size() - 1)(random);
  Error last = Error::New("no provider");
  for (size_t n = 0; n < list.size(); ++n) {
    const Provider& provider = list[(start + n) % list.size()];
    auto [try_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(15));
    auto result = co_await FetchProvider(try_ctx, provider, dialer);
    cancel();
    if (result.ok()) co_return result;
    last = result.error();
    if (logger != nullptr) {
      logger->Warn("Failed try ", n, " to get IP info: ", provider.url, " ", last.message());
    }
  }
  co_return last;
}

}  // namespace

asio::awaitable<Result<Lookup>> GetIpInfo(log::ContextLogger* logger, Context ctx,
                                          std::shared_ptr<adapter::Dialer> dialer,
                                          const Settings& settings) {
  auto primary = co_await TryList(logger, ctx, dialer, settings.primary);
  if (primary.ok()) co_return primary;
  auto limited = co_await TryList(logger, ctx, dialer, settings.limited);
  if (limited.ok()) co_return limited;
  co_return Error::Wrap("unable to retrieve IP info", primary.error());
}

}  // namespace tarvex::ipinfo
