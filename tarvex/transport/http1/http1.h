#pragma once

// The HTTP/1.1 pieces the upgrade-style transports share: reading one message head from a
// stream with a size bound, parsing request and response heads, writing simple answers, the
// client source address from `X-Forwarded-For`, and the loop that serves upgrade requests.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/adapter/stream.h"
#include "tarvex/adapter/transport.h"
#include "tarvex/common/context.h"
#include "tarvex/common/tls/config.h"

namespace tarvex::transport::http1 {

namespace asio = boost::asio;

// The User-Agent the clients send when the options set none.
inline constexpr char kDefaultUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/122.0.0.0 Safari/537.36";

// Head size bound of the servers.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

struct HttpHead {
  // Requests.
  std::string method;
  std::string target;  // the request URI as received
  // Responses.
  int status = 0;
  std::string reason;
  std::string version;
  // In order as received; names as received.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of `name` (compared without regard to case), or nullptr.
  const std::string* Get(std::string_view name) const;
};

struct ReadHead {
  HttpHead head;
  std::vector<uint8_t> rest;  // bytes read beyond the head
};

// Reads until the empty line that ends a head (at most `limit` bytes), then parses it as a
// request (`request` true) or a response. Failures: the stream's error, "http: header too
// large", "http: malformed request line", "http: malformed status line", "http: malformed
// header line".
asio::awaitable<Result<ReadHead>> ReadHttpHead(adapter::Stream& stream, size_t limit, bool request);

// Percent-decodes a URL path. Failures: "invalid URL escape \"%..\"".
Result<std::string> UnescapePath(std::string_view escaped);
// Escapes a path for a request line (keeps unreserved characters, "/" and sub-delims).
std::string EscapePath(std::string_view path);
// Checks that `path` is a valid escaped path and returns it with "/" in front.
Result<std::string> NormalizePath(std::string_view path);

// "HTTP/1.1 <code> <reason>\r\n...Content-Length...\r\n\r\n<body>" with Connection: close.
std::string SimpleResponse(int status);
// The answer to a request head that could not be read (`ReadHttpHead`'s failure), or empty when
// none is due: nothing for an ended or timed-out connection, 431 for a head above the bound,
// else 400.
std::string HeadFailureResponse(const Error& error);
std::string_view StatusText(int status);

// The request's remote address, replaced by the first item of `X-Forwarded-For` that parses as
// an IP address (unmapped), keeping the port.
Destination SourceAddress(const Destination& remote, const HttpHead& head);

// Serves upgrade-style HTTP/1.1 on accepted connections: each connection's first request head
// is read (15 s, 1 MiB) and given to `handle`, which either answers and refuses it or takes
// the connection. Connections not yet taken are closed by `Close`.
class UpgradeServer : public std::enable_shared_from_this<UpgradeServer> {
 public:
  // Handles one request on `conn` (which has `rest` bytes read ahead). Takes ownership.
  using Handler = std::function<asio::awaitable<void>(adapter::StreamPtr conn, ReadHead head)>;

  explicit UpgradeServer(Handler handler) : handler_(std::move(handler)) {}

  asio::awaitable<Status> Serve(adapter::ListenerPtr listener);
  void Close();
  // Called by the handler when it keeps the connection (no longer closed by `Close`).
  void Release(adapter::Stream* conn);

 private:
  asio::awaitable<void> ServeConn(adapter::StreamPtr conn);

  Handler handler_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<adapter::ListenerPtr> listeners_;
  std::map<adapter::Stream*, std::weak_ptr<adapter::Stream>> pending_;
};

// A server transport that serves upgrade-style HTTP/1.1 (optionally under TLS) and gives each
// request head to `ServeHTTP`. `Network` is "tcp"; `ServePacket` fails with the invalid-argument
// error; `Close` closes the listeners and the connections not yet taken over.
class HttpServerTransport : public adapter::V2RayServerTransport,
                            public std::enable_shared_from_this<HttpServerTransport> {
 public:
  // `default_alpn`: an empty ALPN list of `tls` becomes "http/1.1" when serving starts.
  HttpServerTransport(common::tls::ServerConfigPtr tls, bool default_alpn)
      : tls_(std::move(tls)), default_alpn_(default_alpn) {}

  Status Close() override;
  std::vector<std::string> Network() const override { return {"tcp"}; }
  asio::awaitable<Status> Serve(adapter::ListenerPtr listener) override;
  asio::awaitable<Status> ServePacket(adapter::PacketConnPtr socket) override;

 protected:
  // Handles one request; owns `conn`.
  virtual asio::awaitable<void> ServeHTTP(adapter::StreamPtr conn, ReadHead request) = 0;

 private:
  common::tls::ServerConfigPtr tls_;
  bool default_alpn_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<UpgradeServer> http_;
};

// Reports a refused request: writes the status (when above 0) and reports "process connection
// from <remote>: <cause>" to the handler.
asio::awaitable<void> InvalidRequest(adapter::Stream& conn, adapter::V2RayServerTransportHandler& h,
                                     const Context& ctx, const Destination& remote, int status,
                                     const Error& cause);

}  // namespace tarvex::transport::http1
