/*
 * Connects streams to HTTP/2 sessions on both sides of the gRPC transports. A client connection
 * goes from the dialer through optional TLS into a client session, and payload is cut into hunk
 * messages before it is written. On the server side an accepted connection passes optional TLS and
 * a check of its first bytes, then becomes a server session that hands its requests to the
 * handler, or goes to the fallback. `mu_` guards the server's listeners, pending connections and
 * sessions; `closed_` is tested under it before something is added, so `Close` misses nothing.
 */
#include "tarvex/transport/v2raygrpc/h2.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/deadline.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/transport/v2raygrpc/hunk.h"

namespace tarvex::transport::v2raygrpc {

asio::awaitable<Result<std::shared_ptr<http2::ClientSession>>> DialSession(
    Context ctx, std::shared_ptr<adapter::Dialer> dialer, Destination server,
    common::tls::ConfigPtr tls, http2::SessionOptions options) {
  auto tcp = co_await dialer->DialContext(ctx, "tcp", server);
  if (!tcp.ok()) co_return tcp.error();
  adapter::StreamPtr conn = *tcp;
  if (tls) {
    auto t = co_await common::tls::ClientHandshake(ctx, conn, tls);
    if (!t.ok()) co_return t.error();
    conn = *t;
  }
  co_return http2::ClientSession::New(conn, options);
}

// The loop body runs at least once, so an empty payload still sends one empty message. A payload
// of `kMaxHunkPayload` + 1 bytes becomes two messages, the second with 1 byte. After an error,
// earlier messages may already be sent.
asio::awaitable<Status> WriteHunks(adapter::Stream& stream, std::span<const uint8_t> payload) {
  do {
    size_t n = std::min(payload.size(), kMaxHunkPayload);
    // Reserves the largest header; the real one takes `h` bytes, the payload follows directly, and
    // `h + n` bytes are written.
    auto buf = common::GetBuffer(kMaxHunkHeaderSize + n);
    size_t h = PutHunkHeader(buf.span(), n);
    if (n > 0) std::memcpy(buf.data() + h, payload.data(), n);
    Status st = co_await stream.Write(std::span<const uint8_t>(buf.data(), h + n));
    if (!st.ok()) co_return st;
    payload = payload.subspan(n);
  } while (!payload.empty());
  co_return Ok();
}

// The last connection error is preferred to the context's error because it says why no session
// came about; the closed error is left when neither is set.
asio::awaitable<Result<SessionPtr>> SessionAttempt::Wait(Context ctx, std::string_view prefix) {
  auto result = co_await result_.Wait(ctx);
  if (result) co_return *result;
  std::lock_guard lock(mu_);
  co_return Error::Wrap(prefix, last_ ? last_ : (ctx.Err() ? ctx.Err() : adapter::ErrClosed()));
}

std::string Authority(const Destination& server, std::string_view name) {
  return JoinHostPort(name.empty() ? server.Host() : std::string(name), server.port);
}

namespace {

// Free coroutines with their arguments by value: the objects that call them (std::function
// handlers, the accept loop) may be gone before they end.
asio::awaitable<void> RunHandler(SessionServer::Handler handler, http2::StreamPtr stream,
                                 Destination remote) {
  co_await handler(std::move(stream), std::move(remote));
}

}  // namespace

SessionServer::SessionServer(common::tls::ServerConfigPtr tls, http2::SessionOptions options,
                             Handler handler, Fallback fallback)
    : tls_(std::move(tls)),
      options_(options),
      handler_(std::move(handler)),
      fallback_(std::move(fallback)) {}

asio::awaitable<Status> SessionServer::Serve(adapter::ListenerPtr listener) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      listener->Close();
      co_return adapter::ErrClosed();
    }
    listeners_.push_back(listener);
  }
  // Keeps the server alive while this coroutine is suspended in `Accept`; the object must be owned
  // by a `shared_ptr`.
  auto self = shared_from_this();
  while (true) {
    auto conn = co_await listener->Accept();
    if (!conn.ok()) co_return conn.error();
    // Captures nothing: the arguments are copied into the coroutine's frame, while captures would
    // die with the lambda at the end of this round.
    auto task = [](std::shared_ptr<SessionServer> server,
                   adapter::StreamPtr c) -> asio::awaitable<void> {
      co_await server->ServeConn(std::move(c));
    };
    auto executor = (*conn)->GetExecutor();
    asio::co_spawn(executor, task(self, *conn), asio::detached);
  }
}

asio::awaitable<void> SessionServer::ServeConn(adapter::StreamPtr raw) {
  Destination remote = raw->RemoteAddr();
  // Serves as a map key; `raw` stays in this coroutine's frame, so the address cannot be reused
  // while the entry exists.
  adapter::Stream* key = raw.get();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      raw->Close();
      co_return;
    }
    pending_[key] = raw;
  }
  auto forget = [this, key] {
    std::lock_guard lock(mu_);
    pending_.erase(key);
  };
  adapter::StreamPtr conn = raw;
  if (tls_) {
    auto t = co_await common::tls::ServerHandshake(Context(), conn, tls_, kFirstBytesTimeout);
    if (!t.ok()) {
      forget();
      co_return;
    }
    conn = *t;
  }
  // A client that never sends its preface must not hold the connection for ever.
  conn = adapter::WithReadDeadline(conn);
  conn->SetReadDeadline(std::chrono::steady_clock::now() + kFirstBytesTimeout);
  auto sniff = co_await http2::SniffPreface(*conn);
  // Without this the deadline of the first bytes would later cut off a working session.
  conn->SetReadDeadline(std::nullopt);
  if (!sniff.ok()) {
    conn->Close();
    forget();
    co_return;
  }
  bool is_http2 = sniff->http2;
  // Puts the bytes read by the check back in front, so the session or the fallback sees the
  // connection from its start.
  conn = adapter::NewBufferedStream(conn, std::move(sniff->read));
  if (!is_http2) {
    forget();
    if (fallback_) {
      co_await fallback_(conn);
    } else {
      conn->Close();
    }
    co_return;
  }
  Handler handler = handler_;
  auto on_request = [handler, remote](http2::StreamPtr stream) {
    return RunHandler(handler, std::move(stream), remote);
  };
  auto session = http2::ServerSession::New(conn, on_request, options_);
  forget();
  if (!session.ok()) {
    conn->Close();
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    // A `Close` between `forget` and this point finds the connection in neither collection, so the
    // session is closed here.
    if (closed_) {
      (*session)->Close();
      co_return;
    }
    sessions_.insert(*session);
  }
  co_await (*session)->Serve();
  std::lock_guard lock(mu_);
  // Does nothing when `Close` has already taken the session out.
  sessions_.erase(*session);
}

// Takes the collections out under the lock and closes their members after releasing it, so
// whatever those calls set off can take `mu_`.
void SessionServer::Close() {
  std::vector<adapter::ListenerPtr> listeners;
  std::vector<adapter::StreamPtr> pending;
  std::set<std::shared_ptr<http2::ServerSession>> sessions;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    listeners.swap(listeners_);
    for (auto& [key, weak] : pending_) {
      if (auto c = weak.lock()) pending.push_back(std::move(c));
    }
    pending_.clear();
    sessions.swap(sessions_);
  }
  for (auto& l : listeners) l->Close();
  for (auto& c : pending) c->Close();
  for (auto& s : sessions) s->Close();
}

Status SessionServerTransport::Close() {
  std::shared_ptr<SessionServer> server;
  {
    std::lock_guard lock(mu_);
    // Recorded even without a server: a later `Serve` then creates one already closed and returns
    // the closed error.
    closed_ = true;
    server = server_;
  }
  if (server) server->Close();
  return Ok();
}

asio::awaitable<Status> SessionServerTransport::Serve(adapter::ListenerPtr listener) {
  std::shared_ptr<SessionServer> server;
  {
    std::lock_guard lock(mu_);
    if (!server_) {
      server_ = MakeServer();
      if (closed_) server_->Close();
    }
    server = server_;
  }
  co_return co_await server->Serve(std::move(listener));
}

asio::awaitable<Status> SessionServerTransport::ServePacket(adapter::PacketConnPtr) {
  co_return common::tls::ErrInvalidArgument();
}

void PutH2First(common::tls::Config& config) {
  auto protos = config.NextProtos();
  // "h2" at any position leaves the list as it is: {"http/1.1", "h2"} is not reordered.
  if (std::find(protos.begin(), protos.end(), "h2") != protos.end()) return;
  protos.insert(protos.begin(), "h2");
  config.SetNextProtos(std::move(protos));
}

// An interval of 0 or less returns default options and ignores the other arguments. Durations are
// cut to whole milliseconds: 1,500,000 ns becomes 1 ms.
http2::SessionOptions KeepAlive(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                                std::chrono::milliseconds default_timeout, bool without_streams) {
  http2::SessionOptions options;
  if (interval.count() <= 0) return options;
  options.ping_interval = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
  options.ping_timeout = timeout.count() > 0
                             ? std::chrono::duration_cast<std::chrono::milliseconds>(timeout)
                             : default_timeout;
  options.ping_without_streams = without_streams;
  return options;
}

}  // namespace tarvex::transport::v2raygrpc
