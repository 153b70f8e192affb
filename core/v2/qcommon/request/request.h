#pragma once

// Plain HTTP(S) requests of the core library, made from the calling thread: a thin layer over
// the engine's HTTP client (HTTP/1.1 and HTTP/2, TLS with a settable CA, a body cap). `Get` and
// `Do` dial straight from this machine; `Fetch` and `Send` also follow redirects and may go
// through a local SOCKS 5 port (an independent instance's, or a running core's) or through the
// proxy the environment names. Every call blocks until the answer is in or the time limit ends.
//
//   auto response = Send("GET", url, /*socks_port=*/12334, std::chrono::seconds(5));
//   if (response.ok() && response->status_code == 200) Use(response->body);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/httpclient/client.h"

namespace core::v2::qcommon::request {

struct Options {
  // The whole request, answer body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // Answers with a larger body fail.
  size_t max_body_size = size_t{4} << 20;
  // PEM certificates to trust in place of the system's roots; empty for the system's.
  std::string ca_pem;
};

// A GET of `url`; the status is not judged.
tarvex::Result<tarvex::common::httpclient::Response> Get(const std::string& url,
                                                         const Options& options = {});

// Any request (method, headers, body); the status is not judged.
tarvex::Result<tarvex::common::httpclient::Response> Do(tarvex::common::httpclient::Request request,
                                                        const Options& options = {});

// Response headers by name in canonical form ("Content-Type"), each with its values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// A finished exchange; the status is not judged.
struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string body;
  Header header;
};

// How `Fetch` reaches the server.
enum class Route {
  kDirect,       // straight from this machine; proxy environment variables are ignored
  kLocalSocks,   // through the SOCKS 5 proxy at 127.0.0.1:`socks_port`, names resolved there
  kEnvironment,  // through the proxy that HTTP_PROXY, HTTPS_PROXY and NO_PROXY name, if any
};

inline constexpr int kMaxRedirects = 10;
// Subscription and profile bodies larger than this fail ("http: response body too large").
inline constexpr size_t kMaxFetchBodySize = size_t{16} << 20;

struct FetchOptions {
  Route route = Route::kDirect;
  uint16_t socks_port = 0;
  // The whole exchange, redirects included; none when empty.
  std::optional<std::chrono::milliseconds> timeout;
  size_t max_body_size = kMaxFetchBodySize;
  // Sent with every request of the exchange; without a User-Agent the HTTP layer's own goes.
  std::vector<tarvex::common::httpclient::HeaderField> headers;
  // PEM certificates to trust in place of the system's roots; empty for the system's.
  std::string ca_pem;
  // When set, tells how far the exchange came: the final answer's status once its head had
  // arrived, so that a failure with a status failed while reading the body.
  tarvex::common::httpclient::Progress* progress = nullptr;
};

// A request without body that follows up to `kMaxRedirects` redirects in a row (one more fails
// with "stopped after 10 redirects"); 301, 302 and 303 turn any method but HEAD into GET.
// Failures: "empty method", "empty url", a URL the HTTP layer refuses, the route's dial errors,
// the deadline's error, and the HTTP layer's protocol errors.
tarvex::Result<Response> Fetch(std::string_view method, std::string_view url,
                               const FetchOptions& options);

// `Fetch` through the local SOCKS 5 port `socks_port`, or with `socks_port` 0 directly with no
// proxy at all, within `timeout`.
tarvex::Result<Response> Send(std::string_view method, std::string_view url, uint16_t socks_port,
                              std::chrono::milliseconds timeout);

// "content-type" -> "Content-Type": the first letter and each letter after a hyphen upper case,
// the others lower case.
std::string CanonicalHeaderKey(std::string_view name);

// The proxy that the environment names for `url` (HTTPS_PROXY for https, HTTP_PROXY for http,
// upper case before lower case; none for loopback hosts and NO_PROXY matches), as
// "scheme://host:port" with an optional "user:password@"; empty for none.
std::string ProxyFromEnvironment(std::string_view url);

}  // namespace core::v2::qcommon::request
