/*
 * Turns buffered HTTP/1.x bytes into heads, URLs, body framing and chunk lines, and formats heads
 * back into text. The Parse functions that take a byte span keep no state between calls: each
 * starts at the front of the span and reports done with a consumed count, a need for more bytes,
 * or an error, so after a need for more the caller passes the same bytes again with more appended.
 * A head goes through ReadLines, then its start line is checked, then ParseHeaders fills the
 * header list. The framing functions read that list to tell how the body ends, and a chunked body
 * is then walked with ParseChunkSize, ParseChunkEnd and ParseTrailers. Framing has to be worked
 * out before RemoveHopByHopHeaders, which deletes Transfer-Encoding.
 */
#include "tarvex/inbound/http_codec.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "tarvex/common/base64/base64.h"
#include "tarvex/common/http_token.h"
#include "tarvex/common/strings.h"

namespace tarvex::inbound {

namespace {

// Field values: visible characters, blanks, tabs and obs-text; no other control bytes.
bool IsFieldValue(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the 0x20
  // test, though obs-text is allowed. An empty value passes.
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Views into the bytes given to ReadLines, usable only while that buffer lives. After a successful
// read, element 0 is the start line and no element is empty.
struct Lines {
  std::vector<std::string_view> lines;
};

// Splits the head into lines, up to and including the empty line that ends it.
Parsed<Lines> ReadLines(std::span<const uint8_t> data, bool skip_leading_empty) {
  using P = Parsed<Lines>;
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  Lines out;
  size_t pos = 0;
  bool first = true;
  for (;;) {
    if (pos > kMaxHeadSize) return P::Invalid(Error::New("header too large"));
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      // No line end is in sight and the limit is already used up, so waiting for more bytes could
      // not help. The test is on everything buffered, not just on the current line.
      if (text.size() >= kMaxHeadSize) return P::Invalid(Error::New("header too large"));
      return P::NeedMore();
    }
    // Also bounds a head that arrives whole inside a larger buffer. A newline at index 65535 makes
    // a head of exactly 65536 bytes and is accepted; one at index 65536 is refused.
    if (nl + 1 > kMaxHeadSize) return P::Invalid(Error::New("header too large"));
    std::string_view line = text.substr(pos, nl - pos);
    // Just one CR belongs to the line end. With "a\r\r\n" the second CR stays in the line and the
    // next check refuses it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) {
      return P::Invalid(Error::New("malformed line ending"));
    }
    pos = nl + 1;
    if (line.empty()) {
      // pos has already moved past the blank line, so skipped lines count towards both the size
      // limit and the consumed total.
      if (first && skip_leading_empty) continue;
      if (out.lines.empty()) return P::Invalid(Error::New("missing start line"));
      return P::Done(pos, std::move(out));
    }
    first = false;
    // The start line is in the vector too, so this admits it plus 128 header lines and refuses the
    // next one.
    if (out.lines.size() > kMaxHeaders) return P::Invalid(Error::New("too many header lines"));
    out.lines.push_back(line);
  }
}

Status ParseHeaders(const std::vector<std::string_view>& lines, Headers& headers) {
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') {
      return Error::New("obsolete line folding");
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error::New("malformed header line");
    // The name is deliberately left untrimmed: in "Host : x" the blank before the colon stays part
    // of the name and reaches the token check. Only the first colon splits, so "Host: a:80" has
    // the value "a:80".
    std::string_view name = line.substr(0, colon);
    if (!IsHTTPToken(name)) return Error::New("malformed header name");
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (!IsFieldValue(value)) return Error::New("malformed header value");
    // Copies both parts, so the headers outlive the input buffer that the lines point into.
    headers.push_back(Header{std::string(name), std::string(value)});
  }
  return Ok();
}

// "HTTP/d.d".
bool ParseVersion(std::string_view v, int& major, int& minor) {
  // The length test comes first because the fixed indexes depend on it: in "HTTP/1.1" the digits
  // sit at 5 and 7 and the dot at 6.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (!std::isdigit(static_cast<unsigned char>(v[5])) ||
      !std::isdigit(static_cast<unsigned char>(v[7]))) {
    return false;
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Takes digits only, with no sign or blanks; leading zeros are fine. Nineteen digits reach at most
// 9999999999999999999, which is below 2^64, so the sum can't wrap before it is compared with max.
// On failure out is left untouched.
bool ParseDecimal(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

// Content-Length values, possibly repeated or listed; all must agree.
Result<std::optional<uint64_t>> ContentLength(const Headers& headers) {
  // Stays empty when the header is absent, which callers tell apart from a length of 0. "5, 5"
  // gives 5 and "5, 6" is a conflict, while "5," fails because its second item is empty. The
  // maximum keeps the length within a signed 64-bit integer.
  std::optional<uint64_t> length;
  for (std::string_view item : ListItems(headers, "Content-Length")) {
    uint64_t v = 0;
    if (!ParseDecimal(item, UINT64_MAX / 2, v)) return Error::New("bad Content-Length");
    if (length && *length != v) return Error::New("conflicting Content-Length");
    length = v;
  }
  return length;
}

// The transfer codings, in order; empty when there is no Transfer-Encoding header.
std::vector<std::string> TransferCodings(const Headers& headers) {
  std::vector<std::string> codings;
  for (std::string_view item : ListItems(headers, "Transfer-Encoding")) {
    // Drops parameters after the semicolon, then empty items: "gzip;q=1, , Chunked" yields "gzip"
    // and "chunked".
    item = TrimSpace(item.substr(0, item.find(';')));
    if (item.empty()) continue;
    std::string lower(item);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    codings.push_back(std::move(lower));
  }
  return codings;
}

// Asked separately from TransferCodings because a header whose value is empty or just "," is
// present yet yields no codings. The framing functions must not treat that as an absent header and
// fall back to Content-Length.
bool HasTransferEncoding(const Headers& headers) {
  return FindHeader(headers, "Transfer-Encoding") != nullptr;
}

// One line (chunk size or trailer) of at most kMaxChunkLine bytes.
Parsed<std::string_view> ReadLine(std::span<const uint8_t> data) {
  using P = Parsed<std::string_view>;
  // Limits the search to the line maximum plus two bytes for CRLF, so a large buffer of chunk data
  // is not scanned in full for a newline.
  std::string_view text(reinterpret_cast<const char*>(data.data()),
                        std::min(data.size(), kMaxChunkLine + 2));
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    if (data.size() >= kMaxChunkLine + 2) return P::Invalid(Error::New("chunk line too long"));
    return P::NeedMore();
  }
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos) {
    return P::Invalid(Error::New("malformed line ending"));
  }
  // The consumed count covers the line end, the returned view does not. The view points into data.
  return P::Done(nl + 1, line);
}

// Colons, brackets and percent signs are excluded, so an unbracketed host can't hold an IPv6
// literal or an escape. Underscore is accepted.
bool IsHostChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A matching header always gives at least one item: an empty value gives one empty item, and "a,
// ,b" gives "a", "" and "b". Callers decide whether empty items are skipped or are an error.
std::vector<std::string_view> ListItems(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> items;
  for (const auto& h : headers) {
    if (!common::EqualFold(h.name, name)) continue;
    std::string_view rest = h.value;
    for (;;) {
      size_t comma = rest.find(',');
      // Without a comma the count is npos, and substr then takes all that is left.
      items.push_back(TrimSpace(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return items;
}

// The pointer refers to a string inside the vector, so adding or removing headers can invalidate
// it.
const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (common::EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

// The remaining headers keep their order. Pointers from FindHeader and views from ListItems must
// not be used after this call.
void RemoveHeader(Headers& headers, std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const Header& h) { return common::EqualFold(h.name, name); }),
                headers.end());
}

Parsed<Request> ParseRequestHead(std::span<const uint8_t> data) {
  using P = Parsed<Request>;
  // Blank lines before a request are skipped, which tolerates a stray CRLF left after the previous
  // message's body on a kept-open connection. Responses get no such allowance.
  auto lines = ReadLines(data, /*skip_leading_empty=*/true);
  if (lines.status != ParseStatus::kDone) return P::From(lines);
  std::string_view start = lines.value.lines[0];
  size_t sp1 = start.find(' ');
  // When the first space is missing, sp2 becomes npos as well, so one test below covers both
  // cases. Exactly two spaces are required: "GET / HTTP/1.1" has them at 3 and 5, which leaves a
  // target of 5 - 3 - 1 = 1 byte.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : start.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || start.find(' ', sp2 + 1) != std::string_view::npos) {
    return P::Invalid(Error::New("malformed request line"));
  }
  Request req;
  std::string_view method = start.substr(0, sp1);
  std::string_view target = start.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!IsHTTPToken(method)) return P::Invalid(Error::New("malformed request method"));
  // Refuses control bytes in the target but accepts bytes from 0x80 up. The form of the target is
  // not examined here.
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7F;
      })) {
    return P::Invalid(Error::New("malformed request target"));
  }
  // Any minor digit is accepted, so HTTP/1.0 and HTTP/1.1 both pass while HTTP/2.0 is refused.
  if (!ParseVersion(start.substr(sp2 + 1), req.major, req.minor) || req.major != 1) {
    return P::Invalid(Error::New("malformed HTTP version"));
  }
  req.method = std::string(method);
  req.target = std::string(target);
  if (auto s = ParseHeaders(lines.value.lines, req.headers); !s.ok()) return P::Invalid(s.error());
  // The consumed count covers the head alone; the body, if there is one, starts at that offset in
  // data.
  return P::Done(lines.consumed, std::move(req));
}

Parsed<Response> ParseResponseHead(std::span<const uint8_t> data) {
  using P = Parsed<Response>;
  auto lines = ReadLines(data, /*skip_leading_empty=*/false);
  if (lines.status != ParseStatus::kDone) return P::From(lines);
  std::string_view start = lines.value.lines[0];
  Response resp;
  // Twelve bytes is the shortest form, "HTTP/1.1 200". Testing the size first keeps index 8 and
  // the status digits at 9 to 11 within range.
  if (start.size() < 12 || !ParseVersion(start.substr(0, 8), resp.major, resp.minor) ||
      resp.major != 1 || start[8] != ' ') {
    return P::Invalid(Error::New("malformed status line"));
  }
  uint64_t status = 0;
  // Three digits are always read, so "099" parses as a number and is turned away by the lower
  // bound.
  if (!ParseDecimal(start.substr(9, 3), 999, status) || status < 100) {
    return P::Invalid(Error::New("malformed status code"));
  }
  resp.status = static_cast<int>(status);
  // The reason is optional: "HTTP/1.1 200" with or without a trailing space gives an empty one. A
  // fourth status digit lands at index 12 and fails the space test.
  if (start.size() > 12) {
    if (start[12] != ' ') return P::Invalid(Error::New("malformed status line"));
    std::string_view reason = start.substr(13);
    if (!IsFieldValue(reason)) return P::Invalid(Error::New("malformed reason phrase"));
    resp.reason = std::string(reason);
  }
  if (auto s = ParseHeaders(lines.value.lines, resp.headers); !s.ok()) {
    return P::Invalid(s.error());
  }
  return P::Done(lines.consumed, std::move(resp));
}

Result<Destination> ParseAuthority(std::string_view authority, uint16_t default_port) {
  auto fail = [] { return Error::New("malformed host"); };
  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // Brackets decide how the port is found, since an IPv6 address has colons of its own.
  // "[::1]:443" splits into the host "::1" and the rest ":443".
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail();
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail();
      has_port = true;
      port_text = rest.substr(1);
    }
    // Refuses zone identifiers such as "fe80::1%eth0" before the address is parsed.
    if (host.find('%') != std::string_view::npos) return fail();
    auto ip = ParseAddr(host);
    if (!ip.ok() || !ip->Is6()) return fail();
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
      // A second colon means an IPv6 address without brackets, where host and port can't be told
      // apart.
      if (port_text.find(':') != std::string_view::npos) return fail();
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) return fail();
  }
  uint16_t port = default_port;
  // "host:" with nothing after the colon is treated like a missing port and takes the default.
  if (has_port && !port_text.empty()) {
    uint64_t v = 0;
    // The length test limits leading zeros: "00080" is port 80, "000080" is refused.
    if (!ParseDecimal(port_text, 65535, v) || port_text.size() > 5) {
      return Error::New("malformed port");
    }
    port = static_cast<uint16_t>(v);
  }
  // Catches both an explicit ":0" and an absent port when the caller passed 0 as the default.
  if (port == 0) return Error::New("missing port");
  Destination d = Destination::FromHostPort(host, port);
  // The host is judged on the address as written; Unmap replaces it only afterwards.
  if (!IsRequestableHost(d)) return fail();
  if (d.IsIP()) d.addr = d.addr.Unmap();
  return d;
}

Result<AbsoluteURL> ParseAbsoluteURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Error::New("not an absolute URL");
  AbsoluteURL out;
  std::string_view scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) {
    return Error::New("malformed URL scheme");
  }
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Error::New("malformed URL scheme");
    }
    out.scheme.push_back(Lower(c));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  // The npos case needs its own branch because substr throws when its start is past the end.
  std::string_view tail = path_start == std::string_view::npos ? "" : rest.substr(path_start);
  // Searches from the right, so userinfo that itself contains '@' is dropped whole: "u:p@x@h:81"
  // leaves "h:81".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return Error::New("missing host in URL");
  // Any other scheme gets 0, which makes ParseAuthority insist on an explicit port.
  uint16_t default_port = out.scheme == "http" ? 80 : out.scheme == "https" ? 443 : 0;
  TVX_ASSIGN_OR_RETURN(out.destination, ParseAuthority(authority, default_port));
  out.host = std::string(authority);
  tail = tail.substr(0, tail.find('#'));
  if (tail.empty()) {
    out.request_uri = "/";
  } else if (tail.front() == '?') {
    out.request_uri = "/" + std::string(tail);
  } else {
    out.request_uri = std::string(tail);
  }
  return out;
}

Result<Framing> RequestFraming(const Request& request) {
  // Transfer-Encoding takes precedence, and Content-Length is then not even read, so a bad value
  // there causes no error.
  if (HasTransferEncoding(request.headers)) {
    auto codings = TransferCodings(request.headers);
    // "gzip, chunked" passes and "chunked, gzip" fails. Without chunked as the last coding the end
    // of a request body can't be found, and reading until close is no option when the client is
    // waiting for a response.
    if (codings.empty() || codings.back() != "chunked") {
      return Error::New("unsupported transfer coding");
    }
    return Framing{BodyKind::kChunked, 0};
  }
  TVX_ASSIGN_OR_RETURN(auto length, ContentLength(request.headers));
  // An absent length and a length of 0 both mean no body.
  if (length && *length > 0) return Framing{BodyKind::kLength, *length};
  return Framing{};
}

Result<Framing> ResponseFraming(const Response& response, std::string_view method) {
  // These responses have no body whatever their headers say: a reply to HEAD may carry
  // Content-Length: 500 with no bytes behind it. The method is compared in exact case.
  if (method == "HEAD" || (response.status >= 100 && response.status < 200) ||
      response.status == 204 || response.status == 304) {
    return Framing{};
  }
  if (HasTransferEncoding(response.headers)) {
    auto codings = TransferCodings(response.headers);
    if (!codings.empty() && codings.back() == "chunked") return Framing{BodyKind::kChunked, 0};
    // Unlike a request, a response may be ended by closing the connection, so a final coding other
    // than chunked is not an error.
    return Framing{BodyKind::kUntilClose, 0};
  }
  TVX_ASSIGN_OR_RETURN(auto length, ContentLength(response.headers));
  // Here 0 and absent differ: a stated 0 means no body, while no length at all means reading until
  // the connection closes.
  if (length) return Framing{*length > 0 ? BodyKind::kLength : BodyKind::kNone, *length};
  return Framing{BodyKind::kUntilClose, 0};
}

Parsed<uint64_t> ParseChunkSize(std::span<const uint8_t> data) {
  using P = Parsed<uint64_t>;
  auto line = ReadLine(data);
  if (line.status != ParseStatus::kDone) return P::From(line);
  std::string_view text = line.value;
  std::string_view digits = TrimSpace(text.substr(0, text.find(';')));
  // Fifteen hex digits are 60 bits, so the size can't overflow. Leading zeros count towards the
  // limit.
  if (digits.empty() || digits.size() > 15) return P::Invalid(Error::New("malformed chunk size"));
  uint64_t size = 0;
  for (char c : digits) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return P::Invalid(Error::New("malformed chunk size"));
    }
    // For "1A;x=y" the digits give 1 * 16 + 10 = 26. A size of 0 is returned like any other; it
    // marks the last chunk, after which the trailers follow.
    size = size * 16 + static_cast<uint64_t>(v);
  }
  // Extensions are otherwise ignored, but the whole line still has to be free of control bytes.
  if (!IsFieldValue(text)) return P::Invalid(Error::New("malformed chunk extension"));
  return P::Done(line.consumed, size);
}

Parsed<bool> ParseChunkEnd(std::span<const uint8_t> data) {
  using P = Parsed<bool>;
  if (data.empty()) return P::NeedMore();
  if (data[0] == '\n') return P::Done(1, true);
  if (data[0] != '\r') return P::Invalid(Error::New("malformed chunk end"));
  // A lone CR at the end of the buffer may be half of a CRLF whose LF has not arrived yet, so it
  // is neither accepted nor refused.
  if (data.size() < 2) return P::NeedMore();
  if (data[1] != '\n') return P::Invalid(Error::New("malformed chunk end"));
  return P::Done(2, true);
}

Parsed<bool> ParseTrailers(std::span<const uint8_t> data) {
  using P = Parsed<bool>;
  size_t pos = 0;
  // One pass more than kMaxHeaders, leaving room for the closing empty line after 128 trailers.
  // Trailer lines are skipped without being parsed as headers or returned.
  for (size_t lines = 0; lines <= kMaxHeaders; ++lines) {
    auto line = ReadLine(data.subspan(pos));
    if (line.status != ParseStatus::kDone) return P::From(line);
    pos += line.consumed;
    if (line.value.empty()) return P::Done(pos, true);
  }
  return P::Invalid(Error::New("too many trailer lines"));
}

void RemoveHopByHopHeaders(Headers& headers) {
  // Owning copies are needed: ListItems returns views into the very headers that remove_if moves
  // around below, so views would change or dangle in mid-pass.
  std::vector<std::string> named;
  for (std::string_view item : ListItems(headers, "Connection")) {
    if (!item.empty()) named.emplace_back(item);
  }
  // Read whatever is needed from these headers before the call, such as proxy credentials. With
  // "Connection: close, X-Foo", X-Foo goes as well, and so does Connection itself.
  static constexpr std::array<std::string_view, 8> kHopByHop = {"Proxy-Connection",
                                                                "Proxy-Authenticate",
                                                                "Proxy-Authorization",
                                                                "TE",
                                                                "Trailers",
                                                                "Transfer-Encoding",
                                                                "Upgrade",
                                                                "Connection"};
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const Header& h) {
                                 for (auto name : kHopByHop) {
                                   if (common::EqualFold(h.name, name)) return true;
                                 }
                                 for (const auto& name : named) {
                                   if (common::EqualFold(h.name, name)) return true;
                                 }
                                 return false;
                               }),
                headers.end());
}

Result<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view value) {
  auto fail = [] { return Error::New("malformed Basic credentials"); };
  value = TrimSpace(value);
  size_t sp = value.find(' ');
  if (sp == std::string_view::npos || !common::EqualFold(value.substr(0, sp), "Basic")) return fail();
  std::string_view encoded = TrimSpace(value.substr(sp + 1));
  if (encoded.empty()) return fail();
  // Standard base64; clients that leave the padding out are taken too.
  auto decoded = common::base64::Decode(encoded, common::base64::kStd);
  // Retries without padding only when no '=' was sent: "dTpwdw" is taken as "u:pw", while input
  // with wrong padding still fails.
  if (!decoded.ok() && encoded.find('=') == std::string_view::npos) {
    decoded = common::base64::Decode(encoded, common::base64::kRawStd);
  }
  if (!decoded.ok()) return fail();
  // Splits at the first colon, so a password may contain colons but a user name can't. Either part
  // may be empty.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return fail();
  return std::pair<std::string, std::string>(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// Text is written as given, so reason, names and values must hold no line breaks; headers that
// came through ParseHeaders meet this. With an empty reason the space after the status remains,
// which ParseResponseHead accepts.
std::string FormatResponseHead(int major, int minor, int status, std::string_view reason,
                               const Headers& headers) {
  std::string out = "HTTP/" + std::to_string(major) + "." + std::to_string(minor) + " " +
                    std::to_string(status) + " ";
  out.append(reason);
  out += "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  return out;
}

// Header order and letter case are kept. The target goes out unchanged, so an absolute URL has to
// be replaced with its path form beforehand if that is what the receiver expects.
std::string FormatRequestHead(const Request& request) {
  std::string out = request.method + " " + request.target + " HTTP/" +
                    std::to_string(request.major) + "." + std::to_string(request.minor) + "\r\n";
  for (const auto& h : request.headers) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  return out;
}

std::string StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // The fallback is never empty and, for 418, reads "status code 418", which is itself usable as
    // a reason phrase.
    default:
      return "status code " + std::to_string(status);
  }
}

}  // namespace tarvex::inbound
