#pragma once

// The engine's small HTTP client: GET, HEAD, POST and the like over connections opened through
// an engine dialer (an outbound or a dialer chain), HTTPS through the standard TLS layer with
// ALPN "h2,http/1.1", HTTP/2 when the server agrees and HTTP/1.1 otherwise. Redirects are not
// followed: a redirect is the answer. Bodies are held in memory up to a size cap.
//
// Errors are those of the dialer, of the TLS handshake (limited to 15 s by default), of the
// context (the caller's deadline or cancellation, and the client's total limit when one is set)
// and "http: ..." texts for answers that break the protocol or the caps.
//
// Thread safety: `Do` may run on many tasks at once; each request uses a connection of its own
// (an idle one when the pool has one for the same scheme, host and port). Idle connections are
// closed after `idle_timeout` (checked whenever the pool is used), by `CloseIdleConnections`
// and by the destructor.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/dialer.h"
#include "tarvex/common/context.h"
#include "tarvex/option/tls.h"

namespace tarvex::common::httpclient {

namespace asio = boost::asio;

struct HeaderField {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;  // "http://..." or "https://..."
  std::vector<HeaderField> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string reason;  // as sent over HTTP/1.1; the standard text over HTTP/2
  std::string proto;   // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::vector<HeaderField> headers;
  std::string body;

  // The first value of header `name` (ignoring case), or "".
  std::string Get(std::string_view name) const;
  // "404 Not Found".
  std::string Status() const;
};

struct Options {
  // Opens every connection ("tcp" to the URL's host and port). Required.
  std::shared_ptr<adapter::Dialer> dialer;
  // Offers HTTP/2 (ALPN "h2" before "http/1.1") over HTTPS.
  bool attempt_http2 = true;
  std::chrono::milliseconds tls_handshake_timeout = std::chrono::seconds(15);
  // A limit on each whole request, answer body included; none when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // Answers with a larger body fail with "http: response body too large".
  size_t max_body_size = 64 << 20;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  size_t max_idle_per_host = 2;
  // Sent when the request has no User-Agent header.
  std::string user_agent = "tarvex-http/1.0";
  // TLS settings for HTTPS (`enabled` is implied; an empty `server_name` means the URL's
  // host; the ALPN list is set by the client). Default: verification against the system's
  // roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
  option::OutboundTLSOptions tls;
};

// How far a request came: the final answer's status once its head had arrived, 0 before. A
// failed `Do` with a status failed while reading the answer's body.
struct Progress {
  int status = 0;
};

class Client {
 public:
  explicit Client(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends `request` and reads the whole answer. The request ends when `ctx` is done. With
  // `progress`, also tells how far the request came, failed or not.
  asio::awaitable<Result<Response>> Do(Context ctx, Request request, Progress* progress = nullptr);
  // Closes every idle connection now.
  void CloseIdleConnections();

 private:
  struct Idle;
  struct Pool;

  const Options options_;
  std::shared_ptr<Pool> pool_;
};

// A dialer that hands `conn` to the first dial, whatever its address, and fails every later
// one; for requests that must go over a connection the caller opened (and timed) itself.
std::shared_ptr<adapter::Dialer> SingleConnectionDialer(adapter::StreamPtr conn);

}  // namespace tarvex::common::httpclient
