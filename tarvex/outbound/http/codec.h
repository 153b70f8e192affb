#pragma once

// The HTTP CONNECT exchange of the HTTP proxy client as functions over bytes, without I/O.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::outbound::http {

// The User-Agent sent when the configuration names none.
inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36";

// What shapes a CONNECT request besides its destination.
struct RequestParams {
  // The Host override ("" for none): the first "Host" value of the configured headers.
  std::string host;
  // The request target instead of the destination ("" for none).
  std::string path;
  std::string username;
  std::string password;
  // Configured headers, canonical names (without "Host"), values in order.
  std::map<std::string, std::vector<std::string>> headers;
};

// The request head, ending in the empty line:
//   CONNECT <target> HTTP/1.1
//   Host: <host>
//   User-Agent: <configured, else kDefaultUserAgent>
//   then sorted by name: Proxy-Connection: Keep-Alive, the configured headers (one line per
//   value), and with a user name Proxy-Authorization: Basic base64(user ":" password).
// The target is `dest` as host:port, or the escaped `path`. The Host line carries the override
// when it is set and differs from the destination's domain name, else `dest` as host:port.
// Line breaks inside values are sent as spaces.
// Failures: "Host header and path are not allowed at the same time" for an override that
// differs from the destination's domain name together with a path; for a bad path the URL
// error (`parse "<path>": ` and the reason); "invalid header field name " and the quoted name.
Result<std::string> BuildConnectRequest(const Destination& dest, const RequestParams& params);

// The request target for `path`: characters outside the URL path set percent-encoded, valid
// escapes kept. Fails with `parse "<path>": invalid URL escape "%.."` or
// `parse "<path>": invalid control character in URL`.
Result<std::string> EscapePath(std::string_view path);

struct ResponseHead {
  int code = 0;
  // Code and reason, e.g. "403 Forbidden".
  std::string status;
};

// Where the response head ends (just after the empty line, CR LF or bare LF), or npos.
size_t FindHeadEnd(std::string_view data);

// Parses the status line of `head`. Fails with "malformed HTTP response " and the quoted line,
// or "malformed HTTP version " and the quoted version.
Result<ResponseHead> ParseResponseHead(std::string_view head);

// Success for 200; "method not allowed" for 405, "authentication required" for 407,
// "unexpected status: " and the status text for any other code.
Status CheckResponse(const ResponseHead& head);

}  // namespace tarvex::outbound::http
