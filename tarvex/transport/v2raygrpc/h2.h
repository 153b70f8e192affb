#pragma once

// The HTTP/2 pieces both gRPC tunnel transports (this package and v2raygrpclite) stand on:
// opening a client session through the dialer chain and the engine's TLS, writing messages,
// and serving HTTP/2 sessions on a listener.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/adapter/transport.h"
#include "tarvex/common/context.h"
#include "tarvex/common/context_asio.h"
#include "tarvex/common/http2/http2.h"
#include "tarvex/common/tls/config.h"

namespace tarvex::transport::v2raygrpc {

namespace asio = boost::asio;
namespace http2 = common::http2;

// The `User-Agent` of every request: what the clients of a widely used gRPC library send.
inline constexpr std::string_view kUserAgent = "grpc-go/1.48.0";

// How long a server waits for the first bytes (TLS handshake or HTTP/2 preface) of a new
// connection.
inline constexpr std::chrono::seconds kFirstBytesTimeout{15};

// Opens a TCP connection to `server` through `dialer`, runs the TLS client handshake of `tls`
// on it when `tls` is set (15 s limit), and starts an HTTP/2 client session over it.
asio::awaitable<Result<std::shared_ptr<http2::ClientSession>>> DialSession(
    Context ctx, std::shared_ptr<adapter::Dialer> dialer, Destination server,
    common::tls::ConfigPtr tls, http2::SessionOptions options);

// Writes `payload` as messages (split at `kMaxHunkPayload`), each header and payload in one
// `Write`; an empty payload gives one empty message.
asio::awaitable<Status> WriteHunks(adapter::Stream& stream, std::span<const uint8_t> payload);

// "host:port" of `server` for an authority, with `name` as host when it is not empty.
std::string Authority(const Destination& server, std::string_view name);

// A value set once, which any number of coroutines wait for. Thread-safe.
template <class T>
class OneShot {
 public:
  // The first call sets the value and wakes the waiters; later calls do nothing and return
  // false.
  bool Set(T value) {
    std::vector<std::function<void()>> wakers;
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(value);
      wakers.swap(wakers_);
    }
    for (auto& w : wakers) w();
    return true;
  }
  std::optional<T> TryGet() {
    std::lock_guard lock(mu_);
    return value_;
  }
  // The value, or nothing when `ctx` is done first (or the coroutine is cancelled).
  asio::awaitable<std::optional<T>> Wait(Context ctx = {}) {
    if (auto v = TryGet()) co_return v;
    common::internal::Wakeup wakeup(co_await asio::this_coro::executor);
    auto waker = wakeup.Waker();
    auto registration = ctx.OnDone(waker);
    {
      std::lock_guard lock(mu_);
      if (!value_) wakers_.push_back(waker);
    }
    while (true) {
      if (auto v = TryGet()) co_return v;
      if (ctx.Done()) co_return std::nullopt;
      if (co_await wakeup.Wait()) co_return std::nullopt;
    }
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::vector<std::function<void()>> wakers_;
};

using SessionPtr = std::shared_ptr<http2::ClientSession>;

// One attempt at opening a client session, which every dial that needs it waits for.
class SessionAttempt {
 public:
  explicit SessionAttempt(CancelFunc cancel = {}) : cancel_(std::move(cancel)) {}

  void Finish(Result<SessionPtr> result) { result_.Set(std::move(result)); }
  void SetLastError(Error e) {
    std::lock_guard lock(mu_);
    last_ = std::move(e);
  }
  // Cancels the context the attempt runs under.
  void Cancel() { cancel_(); }
  // The attempt's result; when `ctx` is done first, "<prefix>: " and the attempt's last
  // connection error (or the context's error).
  asio::awaitable<Result<SessionPtr>> Wait(Context ctx, std::string_view prefix);

 private:
  CancelFunc cancel_;
  OneShot<Result<SessionPtr>> result_;
  std::mutex mu_;
  Error last_;
};

// Serves HTTP/2 on accepted connections: each connection runs the TLS server handshake when a
// configuration is set, then must start with the HTTP/2 preface within `kFirstBytesTimeout`.
// Each request goes to `handler` on a task of its own, with the connection's remote address.
// A connection that does not start with the preface goes to `fallback` with the bytes read so
// far (or is closed when there is none). `Close` closes the listeners, the sessions and the
// connections not yet served; `Serve` then returns.
class SessionServer : public std::enable_shared_from_this<SessionServer> {
 public:
  using Handler = std::function<asio::awaitable<void>(http2::StreamPtr stream, Destination remote)>;
  using Fallback = std::function<asio::awaitable<void>(adapter::StreamPtr conn)>;

  SessionServer(common::tls::ServerConfigPtr tls, http2::SessionOptions options, Handler handler,
                Fallback fallback = nullptr);

  asio::awaitable<Status> Serve(adapter::ListenerPtr listener);
  void Close();

 private:
  asio::awaitable<void> ServeConn(adapter::StreamPtr conn);

  common::tls::ServerConfigPtr tls_;
  http2::SessionOptions options_;
  Handler handler_;
  Fallback fallback_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<adapter::ListenerPtr> listeners_;
  std::map<adapter::Stream*, std::weak_ptr<adapter::Stream>> pending_;
  std::set<std::shared_ptr<http2::ServerSession>> sessions_;
};

// A server transport over a `SessionServer` made by `MakeServer` at the first `Serve`.
// `Network` is "tcp"; `ServePacket` fails with the invalid-argument error; `Close` closes the
// session server (also one made later).
class SessionServerTransport : public adapter::V2RayServerTransport {
 public:
  Status Close() override;
  std::vector<std::string> Network() const override { return {"tcp"}; }
  asio::awaitable<Status> Serve(adapter::ListenerPtr listener) override;
  asio::awaitable<Status> ServePacket(adapter::PacketConnPtr socket) override;

 protected:
  virtual std::shared_ptr<SessionServer> MakeServer() = 0;

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<SessionServer> server_;
};

// Puts "h2" in front of the ALPN list of `config` unless it is there (in place).
void PutH2First(common::tls::Config& config);

// Keep-alive settings: none when `interval` is 0; else pings after `interval` without a frame,
// answered within `timeout` (`default_timeout` when 0).
http2::SessionOptions KeepAlive(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                                std::chrono::milliseconds default_timeout, bool without_streams);

}  // namespace tarvex::transport::v2raygrpc
