/*
 * Turns a subscription URL into a stored profile. AddByUrl returns the record already stored for
 * that URL, or else makes an id, downloads the body, has the core parse it, writes it to a file
 * named after the id, and fills the record from the response headers. Those headers come from the
 * HTTP response and from comment lines at the top of the body, with the comment lines winning. The
 * file is written before the database record, so a record inserted here has its content on disk.
 */
#include "core/v2/qcore/profile/profile.h"

#include <google/protobuf/util/json_util.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/parlox/url.h"
#include "core/v2/db/table.h"
#include "core/v2/qcommon/app_settings.h"
#include "core/v2/qcommon/request/text.h"
#include "core/v2/qcore/instance/instance.h"
#include "core/v2/qcore/setup.h"
#include "core/v2/quarnvpnoptions/overrides.h"
#include "tarvex/common/base64/base64.h"
#include "tarvex/common/private_file.h"
#include "tarvex/common/process/searcher.h"

namespace core::v2::qcore::profile {

namespace request = core::v2::qcommon::request;
using request::LowerAscii;
using request::TrimSpace;
using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

namespace {

// Applies to each download attempt separately, not to the three together.
constexpr auto kAttemptTimeout = std::chrono::seconds(5);
constexpr size_t kMaxCommentLines = 29;
constexpr uint8_t kTcpListen = 10;

// The first value of header `name` (canonical), or none.
const std::string* First(const request::Header& header, const std::string& name) {
  auto it = header.find(name);
  if (it == header.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

bool IsBase64Char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
}

// Standard Base64 with padding; on bad input, what the whole groups before it decode to.
std::string DecodeBase64Prefix(std::string_view text) {
  auto whole = tarvex::common::base64::Decode(text, tarvex::common::base64::kStd);
  if (whole.ok()) return std::move(*whole);
  // Copies characters up to the first one outside the alphabet and skips line breaks. For
  // "SGVsbG8*" this keeps seven characters, the cut to whole groups leaves "SGVs", and the result
  // is "Hel".
  std::string clean;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (!IsBase64Char(c) && c != '=') break;
    clean.push_back(c);
  }
  clean.resize(clean.size() / 4 * 4);
  // Drop whole groups from the end until the rest decodes (padding inside stops a decoder).
  for (; !clean.empty(); clean.resize(clean.size() - 4)) {
    auto prefix = tarvex::common::base64::Decode(clean, tarvex::common::base64::kStd);
    if (prefix.ok()) return std::move(*prefix);
  }
  return "";
}

// Absolute URLs and absolute paths, as a request line takes them.
bool IsRequestUri(std::string_view text) {
  if (text.starts_with("/")) return true;
  auto url = core::parlox::ParseRawUrl(text);
  return url.ok() && !url->scheme.empty();
}

// Looser than a real UUID: one to 64 hex digits and dashes in any arrangement. UpdateContent
// builds a file name from the id, and this set contains neither a dot nor a path separator.
bool IsUuidText(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

}  // namespace

// Goes through protobuf's own JSON text, so the field names follow its JSON mapping. Failure is
// thrown, because this nlohmann hook has no return value to report it with.
void to_json(nlohmann::json& json, const ProfileEntityRecord& record) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  if (!google::protobuf::util::MessageToJsonString(record.entity, &text, options).ok()) {
    throw nlohmann::json::other_error::create(501, "profile record cannot be encoded",
                                              static_cast<const nlohmann::json*>(nullptr));
  }
  json = nlohmann::json::parse(text);
}

void from_json(const nlohmann::json& json, ProfileEntityRecord& record) {
  google::protobuf::util::JsonParseOptions options;
  // Lets a record load even if it holds fields this message does not know.
  options.ignore_unknown_fields = true;
  auto status = google::protobuf::util::JsonStringToMessage(json.dump(), &record.entity, options);
  if (!status.ok()) {
    throw nlohmann::json::other_error::create(501,
                                              "profile record: " + std::string(status.message()),
                                              static_cast<const nlohmann::json*>(nullptr));
  }
  // Only the entity is written out, so the record's key is restored from the id inside it.
  record.Id = record.entity.id();
}

// Builds a random version 4 UUID, or returns an error when the random source fails rather than
// using the zeroed bytes.
Result<std::string> GenerateUuid() {
  std::array<uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Error::New("secure random source failed");
  }
  // The high half of this byte becomes the version, 4: 0xAB turns into 0x4B.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the standard variant: 0xFF turns into 0xBF and 0x00 into
  // 0x80.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

// Never fails: empty or malformed text such as "12x" gives 0, and a number too large for 64 bits
// gives the nearest limit. Callers therefore cannot tell bad input from a real zero.
int64_t ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  }
  int64_t value = 0;
  // from_chars accepts a leading minus but no plus, so the sign is rebuilt. Keeping the minus in
  // the text also lets the lowest 64-bit value parse without overflow.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  auto [end, ec] =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
  return value;
}

::profile::SubscriptionInfo ParseSubscriptionInfo(std::string_view value) {
  // The transparent comparator allows lookups by string view without building a string.
  std::map<std::string, int64_t, std::less<>> numbers;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = value.substr(start, end - start);
    start = end + 1;
    const size_t eq = part.find('=');
    // Only parts with exactly one equals sign count. In "upload=5; total; download=7" the middle
    // part is skipped, and upload is 5 and download 7.
    if (eq == std::string_view::npos || part.find('=', eq + 1) != std::string_view::npos) {
      continue;
    }
    // A repeated key keeps its last value.
    numbers[std::string(TrimSpace(part.substr(0, eq)))] = ParseInt(TrimSpace(part.substr(eq + 1)));
  }
  auto get = [&](std::string_view key) {
    auto it = numbers.find(key);
    return it == numbers.end() ? int64_t{0} : it->second;
  };
  ::profile::SubscriptionInfo info;
  info.set_upload(get("upload"));
  info.set_download(get("download"));
  const int64_t total = get("total");
  // A total that is missing, zero or unreadable means no limit; expire below works the same way.
  info.set_total(total == 0 ? kUnlimitedTotal : total);
  const int64_t expire = get("expire");
  info.set_expire(expire == 0 ? kNoExpiry : expire);
  return info;
}

// Reads "key: value" pairs from comment lines near the top of a body, which may be Base64 as a
// whole. "#profile-title: My list" gives the key "profile-title" with the value "My list". Keys
// come back in lower case, and a repeated key keeps its last value.
std::map<std::string, std::vector<std::string>> ParseHeadersFromContent(std::string_view body) {
  std::string decoded;
  std::string_view text = body;
  if (auto whole = tarvex::common::base64::Decode(body, tarvex::common::base64::kStd); whole.ok()) {
    // The view below points into this string, so it has to live as long as the parsing does.
    decoded = std::move(*whole);
    text = decoded;
  }
  std::map<std::string, std::vector<std::string>> keys;
  size_t start = 0;
  // A line is read only when a line feed ends it, and only the first 29 are.
  for (size_t line_no = 0; line_no < kMaxCommentLines; ++line_no) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("#") && !line.starts_with("//")) continue;
    const size_t colon = line.find(':');
    // A slash right after the first colon marks a commented-out URL rather than a key, so that
    // line is skipped. With a space after the colon, a URL as the value is accepted.
    if (colon == std::string_view::npos || colon + 1 == line.size() || line[colon + 1] == '/') {
      continue;
    }
    std::string_view raw_key = line.substr(0, colon);
    // Removes one hash sign only; the slashes of a "//" comment are removed after trimming, so "#
    // // key" works too.
    if (raw_key.starts_with("#")) raw_key.remove_prefix(1);
    std::string key(TrimSpace(LowerAscii(raw_key)));
    if (key.starts_with("//")) key = std::string(TrimSpace(std::string_view(key).substr(2)));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (value.empty()) continue;
    keys[key] = {std::string(value)};
  }
  return keys;
}

namespace internal {

bool LocalListenerIsOurs(uint16_t port) {
  const uint32_t uid = ::getuid();
  bool found = false;
  // Both tables are needed, since an IPv6 listener on the unspecified address can take IPv4
  // connections as well. If either cannot be read, the answer is no.
  for (bool ipv6 : {false, true}) {
    auto sockets = tarvex::common::process::LocalTCPSockets(port, ipv6, kTcpListen);
    if (!sockets.ok()) return false;
    for (const auto& socket : *sockets) {
      // 127.0.0.1 is reached by listeners on it and on the unspecified addresses.
      const std::string host = socket.local.ToString();
      if (host != "127.0.0.1" && host != "0.0.0.0" && host != "::" && host != "::ffff:127.0.0.1") {
        continue;
      }
      // One listener of another user settles it, even if one of our own was found before.
      if (socket.uid != uid) return false;
      found = true;
    }
  }
  return found;
}

// Returns nanoseconds for a signed run of numbers with units: "1h30m" adds 3600e9 and 1800e9 to
// give 5,400,000,000,000. Apart from a bare "0", every number needs a unit.
Result<int64_t> ParseDuration(std::string_view text) {
  const std::string original(text);
  // Uses the saved copy, because the text itself is consumed while parsing.
  auto invalid = [&] { return Error::New("time: invalid duration \"" + original + "\""); };
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return int64_t{0};
  if (text.empty()) return invalid();
  long double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    while (i < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
      ++i;
    }
    std::string_view number = text.substr(0, i);
    // Rejects a unit without a number, a lone dot, and a number with two dots.
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return invalid();
    text.remove_prefix(i);
    size_t u = 0;
    while (u < text.size() && !std::isdigit(static_cast<unsigned char>(text[u])) &&
           text[u] != '.') {
      ++u;
    }
    std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    static constexpr std::pair<std::string_view, long double> kUnits[] = {
        {"ns", 1},   {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3},
        {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
    long double scale = 0;
    for (const auto& [name, nanos] : kUnits) {
      if (unit == name) scale = nanos;
    }
    // Still zero when the unit is unknown or absent.
    if (scale == 0) return invalid();
    total += std::strtold(std::string(number).c_str(), nullptr) * scale;
    // 64-bit nanoseconds end near 2.56 million hours; a larger sum is reported as invalid instead
    // of being cut down.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  }
  // Drops any part of a nanosecond, so "1.5ns" gives 1.
  const auto nanos = static_cast<int64_t>(total);
  return negative ? -nanos : nanos;
}

}  // namespace internal

// Fills the entity from headers in canonical form. The title comes from the first source that
// yields one: Profile-Title, the Content-Disposition file name, the URL fragment, the last path
// segment without its extension, then host and port. It is used only if the entity has no name
// yet.
void Parse(::profile::ProfileEntity& entity, const request::Header& header) {
  std::string title;
  if (const std::string* value = First(header, "Profile-Title"); value && !value->empty()) {
    if (value->size() < 7) {
      title = TrimSpace(*value);
    } else if (value->starts_with("base64:")) {
      // The prefix is seven characters long, so "base64:SGVsbG8=" decodes the rest to "Hello".
      // Damaged Base64 still gives the part that could be read.
      title = DecodeBase64Prefix(std::string_view(*value).substr(7));
    } else {
      title = TrimSpace(*value);
    }
  }
  if (const std::string* value = First(header, "Content-Disposition"); title.empty() && value) {
    if (size_t at = value->find("filename=\""); at != std::string::npos) {
      // Ten is the length of the searched text including its opening quote. Without a closing
      // quote the title stays empty and the URL is tried.
      const size_t begin = at + 10;
      if (size_t close = value->find('"', begin); close != std::string::npos) {
        title = value->substr(begin, close - begin);
      }
    }
  }
  if (auto url = core::parlox::ParseRawUrl(entity.url()); url.ok() && title.empty()) {
    title = url->fragment;
    if (title.empty()) {
      std::string path = url->path;
      // If unescaping fails, the path is used as it stands.
      if (auto unescaped = core::parlox::Unescape(path, false); unescaped.ok()) path = *unescaped;
      const size_t slash = path.rfind('/');
      std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
      // Not tied to the end of the name: everything from the first such extension on is cut, so
      // "home.yaml.bak" becomes "home".
      static const RE2 kExtension(R"(\.(json|yaml|yml|txt)[\s\S]*)");
      RE2::GlobalReplace(&last, kExtension, "");
      title = last;
    }
    // Reached when the path is empty, ends in a slash, or consists only of an extension.
    if (title.empty()) title = url->HostPort();
  }

  std::optional<::profile::ProfileOptions> options;
  if (const std::string* value = First(header, "Profile-Update-Interval")) {
    options.emplace();
    // The header is a plain number of hours, so the unit is added here. "24" becomes "24h", or
    // 86,400,000,000,000 nanoseconds, stored as 86,400,000 milliseconds; text that does not parse
    // gives 0.
    auto nanos = internal::ParseDuration(*value + "h");
    options->set_update_interval(nanos.ok() ? *nanos / 1000000 : 0);
  }
  std::optional<::profile::SubscriptionInfo> info;
  // The web page and support links are stored inside this block, so they are read only when the
  // usage header is present.
  if (const std::string* value = First(header, "Subscription-Userinfo")) {
    info = ParseSubscriptionInfo(*value);
    if (const std::string* page = First(header, "Profile-Web-Page-Url");
        page && IsRequestUri(*page)) {
      info->set_web_page_url(*page);
    }
    if (const std::string* support = First(header, "Support-Url");
        support && IsRequestUri(*support)) {
      info->set_support_url(*support);
    }
  }
  if (entity.name().empty()) entity.set_name(title.empty() ? kRemoteProfileName : title);
  // A missing header clears the field, so parsing an entity again does not leave old values
  // behind.
  if (options) {
    *entity.mutable_options() = std::move(*options);
  } else {
    entity.clear_options();
  }
  if (info) {
    *entity.mutable_sub_info() = std::move(*info);
  } else {
    entity.clear_sub_info();
  }
  entity.mutable_override_quarnvpn_options()->CopyFrom(
      *core::v2::quarnvpnoptions::GetOverridableQuarnVPNOptions(header));
}

// Tries up to three routes, each only if the one before gave no response: the local core's port,
// port 0, and the port of an engine started just for this download.
Result<request::Response> DownloadProfileContent(std::string_view url) {
  // Starts as an error, so when the local port is not used the next attempt runs.
  Result<request::Response> response = Error::New("no local core");
  if (internal::LocalListenerIsOurs(kLocalCorePort)) {
    response = request::Send("GET", url, kLocalCorePort, kAttemptTimeout);
  }
  if (!response.ok()) response = request::Send("GET", url, 0, kAttemptTimeout);
  if (!response.ok()) {
    // Kept because the last attempt overwrites the response, and a final failure reports both
    // errors.
    const Error direct = response.error();
    auto engine = instance::RunInstance(nullptr, tarvex::option::Options{});
    if (!engine.ok()) {
      return Error::New(direct.message() + ",error running instance: " + engine.error().message());
    }
    (void)(*engine)->Ping(instance::ConnectivityCheckUrl());
    // The engine is closed before this result is checked, so it ends on success and on failure
    // alike.
    response = request::Send("GET", url, (*engine)->ListenPort(), kAttemptTimeout);
    (void)(*engine)->Close();
    if (!response.ok()) {
      return Error::New(direct.message() + ", Fragment: " + response.error().message());
    }
  }
  // Only 401 becomes an error here. A response with another status, such as 404, is returned with
  // its body.
  if (response->status_code == 401) {
    return Error::New("Authentication error: " + std::to_string(response->status_code));
  }
  for (auto& [key, values] : ParseHeadersFromContent(response->body)) {
    // Keys are turned into the canonical form that Parse looks up, and a value from the body
    // replaces the HTTP header of the same name.
    response->header[request::CanonicalHeaderKey(key)] = std::move(values);
  }
  return response;
}

Status UpdateContent(std::string_view id, std::string_view body) {
  // Checked first, because the id goes into the file path below.
  if (!IsUuidText(id)) return Error::New("invalid profile id " + std::string(id));
  if (!std::filesystem::exists(kProfilesFolder)) {
    if (Status made = tarvex::common::MakePrivateDirs(kProfilesFolder); !made.ok()) {
      return Error::Wrap("failed to create directory", made.error());
    }
  }
  ::qcore::ParseRequest check;
  check.set_content(std::string(body));
  // The core must accept the content before it is written, so a rejected body leaves an existing
  // file untouched.
  TVX_RETURN_IF_ERROR(qcore::Parse(check).status);
  return tarvex::common::WritePrivateFile(
      std::string(kProfilesFolder) + "/" + std::string(id) + ".info", body);
}

// Scans all records and compares the URL text exactly, so two spellings of one address count as
// different profiles. Not found is also an error; its text ends in "<nil>" instead of a database
// message.
Result<::profile::ProfileEntity> GetByUrl(std::string_view url) {
  auto all = db::GetTable<ProfileEntityRecord>().All();
  if (all.ok()) {
    for (auto& record : *all) {
      if (record.entity.url() == url) return std::move(record.entity);
    }
  }
  return Error::New("error fetching profile by ID: " +
                    (all.ok() ? std::string("<nil>") : all.error().message()));
}

// The choice is kept in the settings table under one fixed key, not in the profile records.
Status SetActiveProfile(const ::profile::ProfileEntity& entity) {
  return db::GetTable<qcommon::AppSettings>().UpdateInsert(
      qcommon::AppSettings{std::string(qcommon::kActiveProfileKey), entity.id()});
}

Result<::profile::ProfileEntity> AddByUrl(std::string_view url, std::string_view name,
                                          bool mark_as_active) {
  // A known URL returns the stored profile as it is: nothing is downloaded, and name and
  // mark_as_active have no effect.
  if (auto stored = GetByUrl(url); stored.ok()) return stored;
  TVX_ASSIGN_OR_RETURN(std::string id, GenerateUuid());
  auto response = DownloadProfileContent(url);
  if (!response.ok()) return Error::Wrap("error downloading profile", response.error());
  if (Status updated = UpdateContent(id, response->body); !updated.ok()) {
    return Error::Wrap("error updating profile content", updated.error());
  }
  ::profile::ProfileEntity entity;
  entity.set_id(id);
  entity.set_url(std::string(url));
  // Counted in microseconds since the system clock's epoch.
  entity.set_last_update(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
  Parse(entity, response->header);
  // Set after Parse, so a name given by the caller wins over the title found in the headers or the
  // URL.
  if (!name.empty()) entity.set_name(std::string(name));
  ProfileEntityRecord record{id, entity};
  if (Status stored = db::GetTable<ProfileEntityRecord>().UpdateInsert(record); !stored.ok()) {
    return Error::Wrap("error inserting new profile into the database", stored.error());
  }
  // The profile is already stored, so failing to mark it active does not fail the call.
  if (mark_as_active) (void)SetActiveProfile(entity);
  return entity;
}

}  // namespace core::v2::qcore::profile
