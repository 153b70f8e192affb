#pragma once

// The HTTP/1.x pieces a proxy server reads and writes, as bytes: request and response heads,
// URLs and authorities, body framing, chunk lines, hop-by-hop headers and the Basic scheme.
// No I/O here: http_proxy.h drives these over a connection.
//
// Heads are bounded (kMaxHeadSize bytes, kMaxHeaders header lines); lines may end in CRLF or
// in a bare LF; obsolete line folding is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/common/netip.h"
#include "tarvex/inbound/parse.h"

namespace tarvex::inbound {

inline constexpr size_t kMaxHeadSize = 64 * 1024;
inline constexpr size_t kMaxHeaders = 128;
// A chunk-size line or a trailer line.
inline constexpr size_t kMaxChunkLine = 4096;

struct Header {
  std::string name;
  std::string value;
};

using Headers = std::vector<Header>;

// The value of the first header named `name` (any letter case), or null.
const std::string* FindHeader(const Headers& headers, std::string_view name);
// The comma-separated items of every header named `name`, in order, each trimmed of blanks
// (empty items included). The views point into `headers`.
std::vector<std::string_view> ListItems(const Headers& headers, std::string_view name);
// Every header named `name` removed.
void RemoveHeader(Headers& headers, std::string_view name);
// `s` without leading and trailing blanks and tabs.
std::string_view TrimSpace(std::string_view s);

struct Request {
  std::string method;
  std::string target;
  int major = 1;
  int minor = 1;
  Headers headers;
};

struct Response {
  int major = 1;
  int minor = 1;
  int status = 0;
  std::string reason;
  Headers headers;
};

Parsed<Request> ParseRequestHead(std::span<const uint8_t> data);
Parsed<Response> ParseResponseHead(std::span<const uint8_t> data);

// "host:port" (CONNECT targets, Host values): a domain, an IPv4 address or a bracketed IPv6
// address. Without a port, `default_port` is taken, and 0 there means the port is required.
Result<Destination> ParseAuthority(std::string_view authority, uint16_t default_port);

// An absolute URL "scheme://[userinfo@]host[:port][/path][?query]".
struct AbsoluteURL {
  std::string scheme;       // lower case
  Destination destination;  // the port defaults to 80 for "http"
  std::string host;         // host[:port] as written, the userinfo left out
  std::string request_uri;  // path and query, "/" when empty
};
Result<AbsoluteURL> ParseAbsoluteURL(std::string_view url);

enum class BodyKind { kNone, kLength, kChunked, kUntilClose };
struct Framing {
  BodyKind kind = BodyKind::kNone;
  uint64_t length = 0;
};

// The framing of a request body: chunked when the last transfer coding is "chunked", else
// Content-Length, else none. Fails for a transfer coding that does not end in "chunked", for
// unreadable or conflicting Content-Length values.
Result<Framing> RequestFraming(const Request& request);
// The framing of a response body to a request of `method` (RFC 9112 section 6.3).
Result<Framing> ResponseFraming(const Response& response, std::string_view method);

// A chunk-size line "HEX[;extensions]" and its line end; `value` is the size.
Parsed<uint64_t> ParseChunkSize(std::span<const uint8_t> data);
// The CRLF (or LF) after a chunk's data.
Parsed<bool> ParseChunkEnd(std::span<const uint8_t> data);
// The trailer section after the last chunk, up to and including its empty line (at most
// kMaxHeaders lines of at most kMaxChunkLine bytes).
Parsed<bool> ParseTrailers(std::span<const uint8_t> data);

// Removes the hop-by-hop headers: "Proxy-Connection", "Proxy-Authenticate",
// "Proxy-Authorization", "TE", "Trailers", "Transfer-Encoding", "Upgrade", "Connection" and
// every header that "Connection" names.
void RemoveHopByHopHeaders(Headers& headers);

// The user name and password of a "Proxy-Authorization" value in the Basic scheme (the
// scheme name in any letter case, standard base64 of "user:password"). Fails without
// repeating the value.
Result<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view value);

// "HTTP/<major>.<minor> <status> <reason>\r\n" followed by the headers and an empty line.
std::string FormatResponseHead(int major, int minor, int status, std::string_view reason,
                               const Headers& headers);
// "<method> <target> HTTP/<major>.<minor>\r\n" followed by the headers and an empty line.
std::string FormatRequestHead(const Request& request);

// The standard reason phrase of `status`, or "status code N" for unknown ones.
std::string StatusText(int status);

}  // namespace tarvex::inbound
