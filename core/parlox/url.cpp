/*
 * Cuts a share link into its parts from the outside in, without judging the characters between the
 * separators. ParseRawUrl takes the fragment off first, then the scheme, the query, the path, the
 * user part and the port, each step working on what the last one left. ParseUrl builds on that
 * result: it applies the default port, unpacks a base64 user part and turns the raw query from
 * ParseQuery into normalised keys. Broken structure is returned as an error, while a bad escape in
 * a name or user part only leaves that text undecoded.
 */
#include "core/parlox/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "tarvex/common/base64/base64.h"

namespace core::parlox {

using tarvex::Error;
using tarvex::Result;

namespace {

// The byte that two hexadecimal digits stand for.
std::optional<char> HexByte(std::string_view two) {
  // The size test refuses an escape cut off by the end of the text, and the end test refuses one
  // with a single good digit: "4g" parses as 4 but stops one character early.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(two.data(), two.data() + two.size(), value, 16);
  if (two.size() != 2 || ec != std::errc() || end != two.data() + 2) return std::nullopt;
  return static_cast<char>(value);
}

bool IsSchemeChar(char c, bool first) {
  // The cast matters for non-ASCII bytes: a negative char handed to isalpha is undefined
  // behaviour.
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// True for empty text as well, which ParseRawUrl relies on for links without a port; PortNumber
// has to test for empty itself.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The decoded text, or the text as written when it holds a bad escape: names and user parts of
// real links carry stray "%" often enough that refusing them would lose the link.
std::string UnescapeOrKeep(std::string_view text) {
  // One bad escape keeps the whole text undecoded, good escapes included: "a%20b%" comes back
  // unchanged. A "+" stays a plus here.
  auto decoded = Unescape(text, false);
  return decoded.ok() ? std::move(decoded).value() : std::string(text);
}

// The digits as a port; above 65535 (or too long to be one) gives nothing.
std::optional<uint16_t> PortNumber(std::string_view digits) {
  if (digits.empty() || !AllDigits(digits)) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing inside the loop also keeps the sum from overflowing: before each step the value is
    // at most 65535, so the next is at most 655359, however many digits follow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string RawUrl::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::string RawUrl::HostPort() const { return port.empty() ? host : host + ":" + port; }

Result<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // With "%" as the last character the start equals the text's size, which substr accepts;
      // HexByte then gets empty text and refuses it.
      auto byte = HexByte(text.substr(i + 1, 2));
      if (!byte) {
        return Error::New("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
      }
      out.push_back(*byte);
      // Together with the loop's own step this passes all three characters: "%41" adds one "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<RawUrl> ParseRawUrl(std::string_view link) {
  RawUrl url;
  std::string_view rest = link;
  // The fragment goes first so that a ":", "?" or "@" in a link's name can't be taken for a
  // separator.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = UnescapeOrKeep(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Error::New("parse \"" + std::string(link.substr(0, 64)) + "\": missing protocol scheme");
  }
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(rest[i], i == 0)) {
      return Error::New("parse: first path segment in URL cannot contain colon");
    }
  }
  url.scheme.assign(rest.substr(0, colon));
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  rest = rest.substr(colon + 1);
  // Cut before the authority is searched, so "/" or "@" inside a query value can't move the host.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") {
    url.path.assign(rest);
    return url;
  }
  rest = rest.substr(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // The guard is needed: substr(0, npos) above takes all the rest, but substr(npos) would throw.
  if (slash != std::string_view::npos) url.path.assign(rest.substr(slash));

  // The last "@" ends the user part and the first ":" splits it: "u:p@s:s@h:1" gives user "u",
  // password "p@s:s" and host "h". Decoding comes after the split, so an escaped ":" stays in its
  // field.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    url.has_user = true;
    if (size_t c = userinfo.find(':'); c != std::string_view::npos) {
      url.has_password = true;
      url.password = UnescapeOrKeep(userinfo.substr(c + 1));
      userinfo = userinfo.substr(0, c);
    }
    url.username = UnescapeOrKeep(userinfo);
  }

  std::string_view port_part;
  // Colons inside the brackets belong to the address, so the port is looked for only behind "]":
  // "[::1]:443" gives host "[::1]" and port "443".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("parse: missing ']' in host");
    url.host.assign(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::New("parse: invalid port after host");
      port_part = after.substr(1);
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    url.host.assign(authority.substr(0, c));
    port_part = authority.substr(c + 1);
  } else {
    url.host.assign(authority);
  }
  // Only the digits are checked, not the range: "h:" and "h" both pass with an empty port, and
  // "h:99999" passes too.
  if (!AllDigits(port_part)) {
    return Error::New("parse: invalid port \":" + std::string(port_part.substr(0, 32)) +
                      "\" after host");
  }
  url.port.assign(port_part);
  return url;
}

std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw_query) {
  std::map<std::string, std::vector<std::string>> out;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits, so "k=ab==" keeps the value "ab==". A pair without "=" is kept
    // with an empty value.
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    if (!key.ok()) continue;
    auto value =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value.ok()) continue;
    out[*key].push_back(std::move(value).value());
  }
  return out;
}

Result<UrlSchema> ParseUrl(std::string_view link, uint16_t default_port) {
  TVX_ASSIGN_OR_RETURN(RawUrl url, ParseRawUrl(link));
  UrlSchema out;
  out.scheme = url.scheme;
  // A missing port and one above 65535 both end up as the default.
  out.port = PortNumber(url.port).value_or(default_port);
  out.username = url.username;
  if (url.has_password) out.password = url.password;
  out.hostname = url.Hostname();
  out.name = url.fragment;
  // For the three schemes named here the user part stays as it is. For others "YTpi" decodes to
  // "a:b" and gives user "a" and password "b", replacing a password from the link; decoded text
  // without ":" changes nothing.
  if (out.scheme != "vless" && out.scheme != "svless" && out.scheme != "xvless") {
    auto decoded = DecodeBase64FaultTolerant(out.username);
    if (decoded.ok()) {
      if (size_t c = decoded->find(':'); c != std::string::npos) {
        out.password = decoded->substr(c + 1);
        out.username = decoded->substr(0, c);
      }
    }
  }
  // Raw keys are visited in sorted order; of two that normalise alike, the later one wins.
  for (auto& [raw_key, values] : ParseQuery(url.raw_query)) {
    std::string key;
    key.reserve(raw_key.size());
    for (unsigned char c : raw_key) {
      if (c != '_') key.push_back(static_cast<char>(std::tolower(c)));
    }
    std::string joined;
    // Repeated keys keep their order: "a=1&a=2" becomes "1,2".
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined.push_back(',');
      joined += values[i];
    }
    out.params[std::move(key)] = std::move(joined);
  }
  return out;
}

Result<std::string> DecodeBase64FaultTolerant(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kBlanks);
  // Empty or all-blank text has no first character to cut from; substr would throw on npos.
  if (begin == std::string_view::npos) {
    text = {};
  } else {
    text = text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
  }
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto standard = tarvex::common::base64::Decode(padded, tarvex::common::base64::kStd);
  if (standard.ok()) return standard;
  return tarvex::common::base64::Decode(padded, tarvex::common::base64::kUrl);
}

}  // namespace core::parlox
