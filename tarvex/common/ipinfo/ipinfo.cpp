/*
 * Turns the JSON answer of an IP-information web service into one common record, and drives the
 * HTTP requests that fetch it. GetIpInfo runs TryList on the primary services and then on the
 * limited ones; TryList calls FetchProvider per service, and FetchProvider hands a parsed 200
 * answer to FromLayout. FromLayout is driven by a table of field paths per layout, with extra
 * steps for two layouts that need splitting or a name lookup. The reading helpers write their
 * output only when the value is present and of the right type, so a field not found keeps its
 * default. What calls share is read-only once built, apart from a random generator held per
 * thread.
 */
#include "tarvex/common/ipinfo/ipinfo.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <unordered_map>

#include "tarvex/adapter/conn.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/httpclient/client.h"
#include "tarvex/common/netip.h"
#include "tarvex/log/values.h"
#include "tarvex/option/dialer.h"

namespace tarvex::common::ipinfo {

namespace {

constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:123.0) Gecko/20100101 Firefox/123.0";
template <class... A>
Error Errorf(const A&... values) {
  // The values are joined in order, with no format string: "parse URL: " and a message become one
  // text.
  return Error::New(log::JoinValues(values...));
}

// The returned pointer points into `object` and is valid only as long as that document. A key
// holding JSON null gives a non-null pointer, so callers still check the value's type.
const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Handles the three ways the JSON library stores a number; `out` changes only when the value fits
// int64_t.
void Integer(const nlohmann::json* v, int64_t& out) {
  if (v == nullptr || !v->is_number()) return;
  if (v->is_number_float()) {
    // Converting a double outside the int64_t range is undefined behaviour, so the bounds sit just
    // inside 2^63 (about 9.223e18). NaN fails both comparisons and is dropped too.
    double d = v->get<double>();
    // Truncation of values that fit; anything else stays empty.
    if (d > -9.2e18 && d < 9.2e18) out = static_cast<int64_t>(d);
  } else if (v->is_number_unsigned()) {
    // The parser stores non-negative integers as unsigned, so an ordinary 15169 takes this branch;
    // the signed branch below is left with the negative ones.
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) out = static_cast<int64_t>(u);
  } else {
    out = v->get<int64_t>();
  }
}

// "AS15169" gives 15169; anything else leaves `out` as it is.
void ParseASN(std::string_view text, int64_t& out) {
  if (text.substr(0, 2) != "AS") return;
  text.remove_prefix(2);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole rest must be digits: "AS15169x" stops before the end and "AS" alone is an error for
  // from_chars, as is a number too large for int64_t.
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) out = value;
}

// The result is a view into the caller's text, which must outlive it. Text of blanks only gives an
// empty view; with no blank after the word, find_first_of returns npos and substr takes everything
// left.
std::string_view FirstWord(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\n\r\v\f");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return text.substr(0, text.find_first_of(" \t\n\r\v\f"));
}

bool ParseDouble(std::string_view text, double& out) {
  // strtod needs a terminating zero, which a view into a longer string does not have at its end.
  std::string copy(text);
  if (copy.empty()) return false;
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  // Trailing characters make the parse fail, so "37.4N" leaves `out` alone. Leading blanks are
  // accepted, because strtod skips them.
  if (end != copy.c_str() + copy.size()) return false;
  out = value;
  return true;
}

}  // namespace

std::string IpInfo::String() const {
  char numbers[128];
  // Fixed notation gives six decimals, 37.4 becoming "37.400000", where the stream's default would
  // print 37.4. The buffer holds both coordinates and the label between them; snprintf cuts longer
  // text instead of overrunning it.
  std::snprintf(numbers, sizeof(numbers), "%.6f, Longitude: %.6f", latitude, longitude);
  std::ostringstream out;
  out << "IP: " << ip << ", Country: " << country_code << ", Region: " << region
      << ", City: " << city << ", ASN: " << asn << ", Org: " << org << ", Latitude: " << numbers
      << ", Postal Code: " << postal_code;
  return out.str();
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output. A coordinate of exactly 0 cannot be told from an unset one and is left out.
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
  // Built once, on the first call; the initialisation of a local static is thread-safe, and later
  // calls only read. The map is never freed, so it stays usable during program exit. Its views
  // point at string literals, and emplace keeps the first row if a name occurs twice.
  static const auto* table = [] {
    static const std::pair<const char*, const char*> kRows[] = {
#include "tarvex/common/ipinfo/country_names.inc"
    };
    auto* map = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& [n, c] : kRows) map->emplace(n, c);
    return map;
  }();
  // The match is exact, including case and spacing.
  auto it = table->find(name);
  return it == table->end() ? "Unknown" : std::string(it->second);
}

namespace {

// How a layout spells its ASN.
enum class AsnForm {
  kNone,
  kNumber,     // a JSON number
  kText,       // "AS15169"
  kFirstWord,  // "AS15169 Google LLC": the first word is the ASN text
};

// Where a layout keeps each field: dotted paths into nested objects, nullptr when absent.
struct FieldPaths {
  // PathsOf fills these by position, so the order of the fields must match every row there. A row
  // may stop early: the limited layouts give two paths and leave the rest null.
  const char* ip = nullptr;
  const char* country_code = nullptr;
  const char* region = nullptr;
  const char* city = nullptr;
  const char* asn = nullptr;
  AsnForm asn_form = AsnForm::kNone;
  const char* org = nullptr;
  const char* latitude = nullptr;
  const char* longitude = nullptr;
  const char* postal_code = nullptr;
};

// Follows a dotted path; nullptr when any step is missing or not an object.
const nlohmann::json* At(const nlohmann::json& object, std::string_view path) {
  const nlohmann::json* node = &object;
  while (node != nullptr) {
    // "connection.asn" is cut at index 10: the first round steps into "connection", the second
    // finds no dot, takes "asn" as the whole key and returns. A key that itself contains a dot
    // cannot be reached this way.
    size_t dot = path.find('.');
    std::string key(path.substr(0, dot));
    node = Member(*node, key.c_str());
    if (dot == std::string_view::npos) return node;
    path.remove_prefix(dot + 1);
  }
  return nullptr;
}

void TextAt(const nlohmann::json& o, const char* path, std::string& out) {
  if (path == nullptr) return;
  if (auto* v = At(o, path); v != nullptr && v->is_string()) out = v->get<std::string>();
}

void NumberAt(const nlohmann::json& o, const char* path, double& out) {
  if (path == nullptr) return;
  if (auto* v = At(o, path); v != nullptr && v->is_number()) out = v->get<double>();
}

void AsnAt(const nlohmann::json& o, const char* path, AsnForm form, int64_t& out) {
  if (path == nullptr) return;
  if (form == AsnForm::kNumber) {
    Integer(At(o, path), out);
    return;
  }
  // This string must live until ParseASN returns, since FirstWord and the view both point into it.
  // If the field is missing it stays empty, which ParseASN rejects.
  std::string text;
  TextAt(o, path, text);
  ParseASN(form == AsnForm::kFirstWord ? FirstWord(text) : std::string_view(text), out);
}

// No default case, so a compiler that warns about unhandled enumerators can point out a new layout
// without a row. A value outside the enum gets no paths and yields an empty record.
FieldPaths PathsOf(Layout layout) {
  switch (layout) {
    case Layout::kPrimary1:
      return {"ip",
              "country_code",
              "region",
              "city",
              "connection.asn",
              AsnForm::kNumber,
              "connection.org",
              "latitude",
              "longitude",
              "postal"};
    case Layout::kPrimary2:
      return {"ip",        "country_code",   "region",           "city",
              "asn",       AsnForm::kNumber, "asn_organization", "latitude",
              "longitude", "postal_code"};
    case Layout::kPrimary3:
      return {"ip",           "country_code", "region",   "city",      "asn",
              AsnForm::kText, "org",          "latitude", "longitude", "postal"};
    case Layout::kPrimary4:  // org and loc are split below
      return {"ip",           "country", "region", "city",  nullptr,
              AsnForm::kNone, nullptr,   nullptr,  nullptr, "postal"};
    case Layout::kPrimary5:
      return {"ipAddress",    "countryCode", "regionName", "cityName",  nullptr,
              AsnForm::kNone, nullptr,       "latitude",   "longitude", "zipCode"};
    case Layout::kPrimary6:
      return {"query", "countryCode", "region", "city", "as", AsnForm::kFirstWord,
              "org",   "lat",         "lon",    "zip"};
    case Layout::kPrimary7:  // the country comes as a name, mapped below
      return {
          "userIp",  nullptr,        "userRegion",    "userCity", "userHost", AsnForm::kFirstWord,
          "userOrg", "userLatitude", "userLongitude", nullptr};
    case Layout::kPrimary8:
      return {"ip",       "country.code", "region",       "city", "asn.number", AsnForm::kNumber,
              "asn.name", "location.lat", "location.lon", nullptr};
    case Layout::kPrimary9:
      return {"ip",           "country_code", "region_name", "city",      nullptr,
              AsnForm::kNone, nullptr,        "latitude",    "longitude", "zip_code"};
    case Layout::kLimited1:
      return {"ip", "cc"};
    case Layout::kLimited2:
      return {"ip", "country"};
  }
  return {};
}

// Layouts 6 and 8 carry the service's own verdict; without success they fill nothing.
bool Succeeded(Layout layout, const nlohmann::json& o) {
  // The verdict must have the exact type as well: the string "success" here, the boolean true for
  // layout 8. A missing verdict counts as failure.
  if (layout == Layout::kPrimary6) {
    auto* status = Member(o, "status");
    return status != nullptr && status->is_string() && status->get<std::string>() == "success";
  }
  if (layout == Layout::kPrimary8) {
    auto* success = Member(o, "success");
    return success != nullptr && success->is_boolean() && success->get<bool>();
  }
  return true;
}

}  // namespace

// The table-driven pass runs first; the layout-specific part afterwards fills only what the paths
// left null.
IpInfo FromLayout(Layout layout, const nlohmann::json& o) {
  IpInfo info;
  if (!Succeeded(layout, o)) return info;
  const FieldPaths paths = PathsOf(layout);
  TextAt(o, paths.ip, info.ip);
  TextAt(o, paths.country_code, info.country_code);
  TextAt(o, paths.region, info.region);
  TextAt(o, paths.city, info.city);
  AsnAt(o, paths.asn, paths.asn_form, info.asn);
  TextAt(o, paths.org, info.org);
  NumberAt(o, paths.latitude, info.latitude);
  NumberAt(o, paths.longitude, info.longitude);
  TextAt(o, paths.postal_code, info.postal_code);

  if (layout == Layout::kPrimary4) {
    // "org": "AS15169 Google LLC"; "loc": "37.4,-122.1".
    std::string org;
    TextAt(o, "org", org);
    // Cut at the first blank only, so "AS15169 Google LLC" gives 15169 and "Google LLC". Without a
    // blank the whole text becomes the organisation and the ASN stays 0.
    if (auto blank = org.find(' '); blank == std::string::npos) {
      info.org = org;
    } else {
      ParseASN(std::string_view(org).substr(0, blank), info.asn);
      info.org = org.substr(blank + 1);
    }
    std::string loc;
    TextAt(o, "loc", loc);
    // Exactly one comma is required. Each half is parsed by itself, so a malformed one leaves just
    // its own coordinate at 0.
    if (auto comma = loc.find(',');
        comma != std::string::npos && loc.find(',', comma + 1) == std::string::npos) {
      ParseDouble(std::string_view(loc).substr(0, comma), info.latitude);
      ParseDouble(std::string_view(loc).substr(comma + 1), info.longitude);
    }
  } else if (layout == Layout::kPrimary7) {
    // A name absent from the table gives "Unknown", while a missing field leaves the code empty.
    if (auto* v = Member(o, "userCountryCode"); v != nullptr && v->is_string()) {
      info.country_code = CountryCodeFromName(v->get<std::string>());
    }
  }
  return info;
}

const Settings& DefaultSettings() {
  // Each URL must be paired with the layout its service answers in: FromLayout cannot detect a
  // mismatch and would simply find fewer fields. The object lives until program exit, so
  // references to it, such as GetIpInfo's default argument, stay valid across suspensions.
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

// `provider` is held by reference across suspensions, and the parsed URL is a view into its text,
// so the caller must keep it alive and unchanged until the coroutine ends.
asio::awaitable<Result<Lookup>> FetchProvider(Context ctx, const Provider& provider,
                                              std::shared_ptr<adapter::Dialer> dialer) {
  auto parsed = boost::urls::parse_uri(provider.url);
  if (!parsed) co_return Errorf("parse URL: ", parsed.error().message());
  std::string scheme(parsed->scheme());
  // An explicit port wins; otherwise "https" gives 443 and "http" 80. The port is needed only for
  // the dial below, as the client gets the full URL.
  uint16_t port = parsed->has_port()  ? parsed->port_number()
                  : scheme == "https" ? 443
                  : scheme == "http"  ? 80
                                      : 0;
  // host_address gives an IPv6 literal without its brackets.
  std::string host(parsed->host_address());

  httpclient::Options options;
  options.max_body_size = 1 << 20;
  auto start = std::chrono::steady_clock::now();
  if (dialer) {
    auto conn = co_await dialer->DialContext(ctx, "tcp", Destination::FromHostPort(host, port));
    if (!conn.ok()) co_return conn.error();
    // With a handshake still pending, the clock restarts and the reported delay leaves out the
    // dial; otherwise the dial's time stays included.
    if (adapter::NeedHandshake(conn->get())) start = std::chrono::steady_clock::now();
    options.dialer = httpclient::SingleConnectionDialer(*conn);
  } else {
    // No outbound to ask through: the client connects by itself, straight from this machine.
    auto direct = common::dialer::New(nullptr, option::DialerOptions{});
    if (!direct.ok()) co_return direct.error();
    options.dialer = std::move(*direct);
  }
  httpclient::Client client(options);
  httpclient::Request request;
  request.url = provider.url;
  request.headers.push_back({"User-Agent", kUserAgent});
  httpclient::Progress progress;
  auto response = co_await client.Do(ctx, std::move(request), &progress);
  client.CloseIdleConnections();
  // When the request fails, `progress` still tells which status had arrived, 0 meaning none. A 503
  // whose body breaks off is thus reported as a non-200 response, not as a read failure.
  const int status = response.ok() ? response->status : progress.status;
  if (status != 0 && status != 200) {
    co_return Errorf("non-200 response from [", provider.url, "]: ", status);
  }
  if (!response.ok()) {
    // The answer's head had come: what failed was its body.
    if (status == 200) {
      co_return Errorf("failed to read response from [", provider.url,
                       "]: ", response.error().message());
    }
    co_return response.error();
  }
  // Taken before the JSON is parsed, so the delay covers only the network exchange.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  // With exceptions off, bad input comes back as a discarded value, which the next check turns
  // into an error.
  auto object = nlohmann::json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) {
    co_return Errorf("failed to parse JSON from [", provider.url,
                     "]: ", object.is_discarded() ? "invalid JSON" : "not an object");
  }
  Lookup lookup;
  lookup.info = FromLayout(provider.layout, object);
  // 16 bits hold up to 65535 ms; a try made through GetIpInfo has a limit of 15000 ms.
  lookup.delay = static_cast<uint16_t>(elapsed);
  co_return lookup;
}

namespace {

// Tries `list` from a random start; the last error when every try failed.
asio::awaitable<Result<Lookup>> TryList(log::ContextLogger* logger, const Context& ctx,
                                        const std::shared_ptr<adapter::Dialer>& dialer,
                                        const std::vector<Provider>& list) {
  if (list.empty()) co_return Error::New("no provider");
  // One generator per thread needs no lock. It is used only before the first co_await, so a
  // coroutine resumed on another thread does not touch it again.
  thread_local std::mt19937 random{std::random_device{}()};
  // The bounds are inclusive. The check for an empty list must come first, as size() - 1 would
  // wrap around.
  size_t start = std::uniform_int_distribution<size_t>(0, list.size() - 1)(random);
  Error last = Error::New("no provider");
  for (size_t n = 0; n < list.size(); ++n) {
    // With nine services and a start of 7 the order is 7, 8, 0, 1 and on to 6, so each is tried at
    // most once.
    const Provider& provider = list[(start + n) % list.size()];
    // A fresh limit for each try, derived from the caller's context, keeps one slow service from
    // using up the time of the next.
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

// `settings` is held by reference until the coroutine ends, so a caller passing its own must keep
// it alive that long. With the built-in lists the worst case is 11 tries of 15 s, or 165 s.
asio::awaitable<Result<Lookup>> GetIpInfo(log::ContextLogger* logger, Context ctx,
                                          std::shared_ptr<adapter::Dialer> dialer,
                                          const Settings& settings) {
  auto primary = co_await TryList(logger, ctx, dialer, settings.primary);
  if (primary.ok()) co_return primary;
  auto limited = co_await TryList(logger, ctx, dialer, settings.limited);
  if (limited.ok()) co_return limited;
  // The primary list's error is reported even though the limited list failed later; the latter's
  // errors reach only the log.
  co_return Error::Wrap("unable to retrieve IP info", primary.error());
}

}  // namespace tarvex::common::ipinfo
