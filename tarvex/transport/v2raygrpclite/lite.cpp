/*
 * Carries a byte stream in both directions over one HTTP/2 request, in the gRPC tunnel's message
 * framing. On the client a dial returns its connection at once, while a detached task opens a
 * pooled HTTP/2 stream and waits for the response; writes wait for the stream, reads for the
 * response. The two sides of that hand-over share two set-once values, so a close or a
 * cancellation that comes first wins over a late result. The server checks each request head,
 * answers it, and lends the handler a connection that is closed when the handler returns.
 */
#include "tarvex/transport/v2raygrpclite/lite.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tarvex/adapter/deadline.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/http2/pool.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/transport/http1/http1.h"
#include "tarvex/transport/v2raygrpc/h2.h"
#include "tarvex/transport/v2raygrpc/hunk.h"

namespace tarvex::transport::v2raygrpclite {

namespace {

using namespace std::chrono_literals;
namespace http2 = common::http2;
using v2raygrpc::HunkReader;
using v2raygrpc::OneShot;
using v2raygrpc::WriteHunks;

// The HTTP/2 client's default wait for a health-check answer.
constexpr auto kDefaultPingTimeout = 15s;
// How long a closed client stream waits for the server to end its response.
constexpr auto kLingerTimeout = 10s;

// Text for the error of a refused request; a status not listed, such as 418, comes out as the bare
// number.
std::string StatusLine(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 415:
      return "415 Unsupported Media Type";
    case 500:
      return "500 Internal Server Error";
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    case 504:
      return "504 Gateway Timeout";
    default:
      return std::to_string(status);
  }
}

// One stream of the client. The request task fills `opened_` (the HTTP/2 stream, or the
// failure) and then `created_` (the response arrived, or the failure).
class ClientConn final : public adapter::Stream {
 public:
  explicit ClientConn(adapter::Executor executor) : executor_(std::move(executor)) {}
  // The request task holds a reference too, so dropping the dialled connection closes it only
  // after that task has ended.
  ~ClientConn() override { Close(); }

  adapter::Executor GetExecutor() override { return executor_; }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto created = co_await created_.Wait();
    if (closed_) co_return adapter::ErrClosed();
    if (!created) co_return adapter::ErrClosed();
    if (!created->ok()) co_return created->error();
    // `created_` is OK only after `Opened` has succeeded, so the value is present and holds a
    // stream.
    auto stream = **opened_.TryGet();
    // Paired with `Close`: either it sees this read and resets the stream, or this read sees
    // the close.
    reading_ = true;
    // This side raises `reading_` and then looks at `closed_`; `Close` does the reverse. Checking
    // before raising would leave a gap in which neither sees the other.
    if (closed_) {
      reading_ = false;
      co_return adapter::ErrClosed();
    }
    auto n = co_await reader_.Read(*stream, buf);
    reading_ = false;
    if (!n.ok()) {
      // After a local close the reader gets the closed error, whatever error the reset produced
      // below.
      if (closed_) co_return adapter::ErrClosed();
      co_return TranslateError(n.error());
    }
    co_return n;
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    // Waits for the stream only, not for the response, so the first messages can reach a server
    // that answers after reading them.
    auto stream = co_await Stream();
    if (!stream.ok()) co_return stream.error();
    Status st = co_await WriteHunks(**stream, buf);
    if (!st.ok()) co_return closed_ ? adapter::ErrClosed() : TranslateError(st.error());
    co_return Ok();
  }

  asio::awaitable<Status> CloseWrite() override {
    auto stream = co_await Stream();
    if (!stream.ok()) co_return stream.error();
    co_return co_await (*stream)->CloseWrite();
  }

  // Ends the request body, so that the server reads end of stream, and lets the stream end
  // when the server ends its response (reading and dropping what is left of it, for at most
  // `kLingerTimeout`): no reset, which servers count against the peer. A read still pending is
  // cancelled by resetting the stream at once.
  void Close() override {
    // Only the first call acts; the destructor calls this again after an explicit close.
    if (closed_.exchange(true)) return;
    // Lets go of the dial's context first, so that its end does not abort a stream that is being
    // wound down.
    registration_.Reset();
    // Wakes reads and writes still waiting. If a result is already there, these calls change
    // nothing.
    opened_.Set(adapter::ErrClosed());
    created_.Set(adapter::ErrClosed());
    auto opened = opened_.TryGet();
    // With no stream yet there is nothing to end here: the request task finds `opened_` taken and
    // closes the stream it gets.
    if (!opened || !opened->ok()) return;
    http2::StreamPtr stream = **opened;
    if (reading_) {
      stream->Close();
      return;
    }
    // The stream is a parameter, not a capture: the coroutine outlives the lambda object and
    // possibly this connection, and parameters live in its own frame.
    auto end = [](http2::StreamPtr s) -> asio::awaitable<void> {
      (void)co_await s->CloseWrite();
      asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTimeout);
      std::weak_ptr<http2::Stream> weak = s;
      auto expired = [weak](boost::system::error_code ec) {
        // Cancelling the timer sets `ec`, so only a real expiry closes the stream, which in turn
        // ends the read loop below.
        if (auto stream = weak.lock(); stream && !ec) stream->Close();
      };
      timer.async_wait(std::move(expired));
      std::vector<uint8_t> drop(4096);
      // Ends on the end of the stream as well as on an error, since both come back as a result
      // that is not OK.
      while ((co_await s->ReadSome(drop)).ok()) {
      }
      timer.cancel();
      s->Close();
    };
    asio::co_spawn(stream->GetExecutor(), end(stream), asio::detached);
  }

  // Called once by the request task.
  bool Opened(http2::StreamPtr stream) { return opened_.Set(std::move(stream)); }
  void Created(Status st) { created_.Set(std::move(st)); }
  // Values already set stay: a failure after the stream was opened reaches the waiting reads but
  // leaves `opened_` alone.
  void Fail(const Error& e) {
    opened_.Set(e);
    created_.Set(e);
  }
  // Cancelling the dial's context aborts the request.
  void AbortOn(const Context& ctx, std::weak_ptr<ClientConn> self) {
    // The registration is a member of the connection, so the callback holds a weak pointer; a
    // shared one would keep the connection alive through itself.
    registration_ = ctx.OnDone([self] {
      if (auto conn = self.lock()) conn->Abort();
    });
  }

 private:
  void Abort() {
    // Failing first closes a gap: a stream not yet opened is turned away by `Opened` later, and
    // one that got in before is found and closed on the next line. `closed_` stays false, so
    // waiting calls report the cancellation rather than a local close.
    Fail(ErrCanceled());
    if (auto opened = opened_.TryGet(); opened && opened->ok()) (**opened)->Close();
  }

  asio::awaitable<Result<http2::StreamPtr>> Stream() {
    auto opened = co_await opened_.Wait();
    // `closed_` is checked apart from the value, because `opened_` still holds its stream after a
    // close.
    if (closed_ || !opened) co_return adapter::ErrClosed();
    if (!opened->ok()) co_return opened->error();
    co_return **opened;
  }

  adapter::Executor executor_;
  OneShot<Result<http2::StreamPtr>> opened_;
  OneShot<Status> created_;
  std::atomic<bool> closed_{false};
  // True while a read is on the HTTP/2 stream. A single flag is enough because `reader_` allows
  // one read at a time.
  std::atomic<bool> reading_{false};
  DoneRegistration registration_;
  HunkReader reader_;
};

// Opens the connection of a new pooled session: TCP through the dialer chain, then TLS.
asio::awaitable<Result<adapter::StreamPtr>> DialConn(Context ctx,
                                                     std::shared_ptr<adapter::Dialer> dialer,
                                                     Destination server,
                                                     common::tls::ConfigPtr tls) {
  auto tcp = co_await dialer->DialContext(ctx, "tcp", server);
  // Returns both a failed dial and a connection without TLS, on which HTTP/2 runs directly over
  // TCP.
  if (!tcp.ok() || !tls) co_return tcp;
  auto conn = co_await common::tls::ClientHandshake(ctx, *tcp, tls);
  if (!conn.ok()) co_return conn.error();
  co_return adapter::StreamPtr(*conn);
}

class Client final : public adapter::V2RayClientTransport,
                     public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<adapter::Dialer> dialer, common::tls::ConfigPtr tls, Destination server,
         const option::V2RayGRPCOptions& options) {
    // A slash inside the service name is escaped too, so "a/b" gives "/a%2Fb/Tun" and remains one
    // segment.
    path_ = "/" + EscapePathSegment(options.service_name) + "/Tun";
    // Changes the caller's configuration in place, but only when it has no ALPN list; a list that
    // is set is kept, even one without "h2".
    if (tls && tls->NextProtos().empty()) tls->SetNextProtos({"h2"});
    authority_ = v2raygrpc::Authority(server, tls ? tls->ServerName() : "");
    // The lambda owns copies of all it needs and does not refer to this client. `DialConn` takes
    // its arguments by value, so they last as long as its coroutine.
    auto dial = [dialer = std::move(dialer), server, tls](Context ctx) {
      return DialConn(std::move(ctx), dialer, server, tls);
    };
    // An `idle_timeout` of 0 turns pings off; with pings on, a `ping_timeout` of 0 means 15 s.
    pool_ = std::make_unique<http2::ClientPool>(
        dial, v2raygrpc::KeepAlive(options.idle_timeout.chrono(), options.ping_timeout.chrono(),
                                   kDefaultPingTimeout, true));
  }

  Status Close() override {
    pool_->Close();
    return Ok();
  }

  // Returns before anything is known about the server: a failed connection or a refused request
  // shows up as the error of a later read or write.
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx) override {
    auto executor = co_await asio::this_coro::executor;
    auto conn = std::make_shared<ClientConn>(executor);
    // The tie to `ctx` lasts until the connection is closed, so cancelling it aborts a stream
    // already in use, not just a dial in progress.
    conn->AbortOn(ctx, conn);
    asio::co_spawn(executor, RoundTrip(shared_from_this(), conn, ctx), asio::detached);
    co_return adapter::StreamPtr(conn);
  }

 private:
  // Static with `self` by value, so that the client and its pool outlive the request even if the
  // caller drops the client.
  static asio::awaitable<void> RoundTrip(std::shared_ptr<Client> self,
                                         std::shared_ptr<ClientConn> conn, Context ctx) {
    http2::Request request;
    request.method = "POST";
    request.scheme = "https";
    request.authority = self->authority_;
    request.path = self->path_;
    request.headers.push_back(http2::Header{"content-type", "application/grpc"});
    request.headers.push_back(http2::Header{"user-agent", std::string(v2raygrpc::kUserAgent)});
    // The gRPC protocol over HTTP/2 requires this header of clients.
    request.headers.push_back(http2::Header{"te", "trailers"});
    auto opened = co_await self->pool_->OpenStream(ctx, std::move(request));
    if (!opened.ok()) {
      conn->Fail(opened.error());
      co_return;
    }
    http2::StreamPtr stream = *opened;
    // When this fails nobody else holds the new stream, so it has to be closed here.
    if (!conn->Opened(stream)) {
      // Closed or cancelled meanwhile.
      stream->Close();
      co_return;
    }
    // Writes may already be running at this point; only reads depend on what follows.
    auto response = co_await stream->ReadResponse();
    if (!response.ok()) {
      conn->Created(response.error());
      co_return;
    }
    if (response->status != 200) {
      // Writers are past `opened_` by now, so closing the stream is what stops them. Readers get
      // the text set next, for example "v2ray-grpc: unexpected status: 404 Not Found".
      stream->Close();
      conn->Created(Error::New("v2ray-grpc: unexpected status: " + StatusLine(response->status)));
      co_return;
    }
    conn->Created(Ok());
  }

  std::string path_;
  std::string authority_;
  std::unique_ptr<http2::ClientPool> pool_;
};

// Ends a response with an OK status. A library client takes a response that ends without
// status for a failed call and drops the messages it has not handed out yet, so the end of a
// stream would cost it the last bytes.
asio::awaitable<Status> EndResponse(http2::StreamPtr stream) {
  http2::Headers trailers;
  trailers.push_back(http2::Header{"grpc-status", "0"});
  co_return co_await stream->CloseWriteWithTrailers(std::move(trailers));
}

// One stream of the server: the request body is read, the response body written. Once closed
// (the handler returned), writes fail with the closed-connection error.
class ServerConn final : public adapter::OpaqueStream {
 public:
  // The base class is initialised before the member, so `stream` is copied first and moved from
  // afterwards.
  explicit ServerConn(http2::StreamPtr stream) : OpaqueStream(stream), stream_(std::move(stream)) {}

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return adapter::ErrClosed();
    auto n = co_await reader_.Read(*stream_, buf);
    // As on the client, a local close takes precedence over the error it caused.
    if (!n.ok()) co_return closed_ ? adapter::ErrClosed() : TranslateError(n.error());
    co_return n;
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (closed_) co_return adapter::ErrClosed();
    Status st = co_await WriteHunks(*stream_, buf);
    if (!st.ok()) co_return closed_ ? adapter::ErrClosed() : TranslateError(st.error());
    co_return Ok();
  }

  asio::awaitable<Status> CloseWrite() override {
    if (closed_) co_return adapter::ErrClosed();
    // Only the response ends: the request body can still be read.
    co_return co_await EndResponse(stream_);
  }

  // Ends the stream: the response ends, and pending reads end.
  void Close() override {
    // The handler may close the connection itself before `ServeHTTP` does; the second call then
    // does nothing.
    if (closed_.exchange(true)) return;
    // Runs as a task of its own because `Close` cannot wait. The stream is a parameter, so this
    // connection may be gone before the task ends, and the trailers go out before the stream is
    // closed.
    auto end = [](http2::StreamPtr s) -> asio::awaitable<void> {
      (void)co_await EndResponse(s);
      s->Close();
    };
    asio::co_spawn(stream_->GetExecutor(), end(stream_), asio::detached);
  }

 private:
  // The same stream as `lower_`, with its HTTP/2 calls.
  const http2::StreamPtr stream_;
  std::atomic<bool> closed_{false};
  HunkReader reader_;
};

// The checks of a request head; the refusal's cause, or none.
Error CheckRequest(const std::string& path, const std::string& method,
                   const std::string* content_type, const std::string& want_path) {
  // The query is cut off and the rest unescaped before the comparison: "/a%2Fb/Tun?x=1" is
  // compared as "/a/b/Tun", so `want_path` must be in unescaped form. A path with a bad escape is
  // refused and reported as received.
  std::string escaped = path.substr(0, path.find('?'));
  auto unescaped = http1::UnescapePath(escaped);
  std::string request_path = unescaped.ok() ? *unescaped : escaped;
  if (!unescaped.ok() || request_path != want_path) return Error::New("bad path: " + request_path);
  if (method != "POST") return Error::New("bad method: " + method);
  // A missing header counts as an empty type and is refused. The test is on the prefix, so
  // "application/grpc+proto" passes.
  std::string type = content_type ? *content_type : "";
  if (type.rfind("application/grpc", 0) != 0) return Error::New("bad content type: " + type);
  return Error();
}

class Server final : public v2raygrpc::SessionServerTransport,
                     public std::enable_shared_from_this<Server> {
 public:
  Server(Context ctx, std::string path, std::chrono::nanoseconds idle_timeout,
         common::tls::ServerConfigPtr tls,
         std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
      : ctx_(std::move(ctx)),
        path_(std::move(path)),
        tls_(std::move(tls)),
        handler_(std::move(handler)) {
    // The cast drops fractions of a millisecond, so 999 microseconds become 0.
    options_.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(idle_timeout);
  }

 protected:
  std::shared_ptr<v2raygrpc::SessionServer> MakeServer() override {
    if (tls_) v2raygrpc::PutH2First(*tls_);
    // This transport owns the session server, which owns both callbacks; a shared pointer in them
    // would close a cycle and none would be freed.
    std::weak_ptr<Server> weak = shared_from_this();
    auto handler = [weak](http2::StreamPtr stream, Destination remote) {
      // The lock happens on each call, and the result is passed by value, so the transport lives
      // as long as the request it serves. A null result means it is already gone.
      return ServeHTTP(weak.lock(), std::move(stream), std::move(remote));
    };
    auto fallback = [weak](adapter::StreamPtr conn) {
      return ServeHTTP1(weak.lock(), std::move(conn));
    };
    return std::make_shared<v2raygrpc::SessionServer>(tls_, options_, handler, fallback);
  }

 private:
  static asio::awaitable<void> ServeHTTP(std::shared_ptr<Server> self, http2::StreamPtr stream,
                                         Destination remote) {
    if (!self) co_return;
    const http2::Request& request = stream->request();
    Error refusal = CheckRequest(request.path, request.method,
                                 http2::FindHeader(request.headers, "content-type"), self->path_);
    if (refusal) {
      http2::Response response;
      // Each refusal answers 404, also for a wrong method or content type; the actual cause goes
      // only to the handler.
      response.status = 404;
      (void)co_await stream->Respond(std::move(response), true);
      self->handler_->NewError(
          self->ctx_, Error::Wrap("process connection from " + remote.ToString(), refusal));
      co_return;
    }
    http2::Response response;
    response.status = 200;
    response.headers.push_back(http2::Header{"content-type", "application/grpc"});
    response.headers.push_back(http2::Header{"te", "trailers"});
    // Sent before the handler runs, because the client's reads wait for the response head. If it
    // cannot be sent, the handler is not called.
    if (!(co_await stream->Respond(std::move(response))).ok()) co_return;
    http1::HttpHead head;
    // `SourceAddress` takes an HTTP/1 head, so the forwarding header is repacked into one.
    if (const std::string* xff = http2::FindHeader(request.headers, "x-forwarded-for")) {
      head.headers.emplace_back("X-Forwarded-For", *xff);
    }
    adapter::ConnectionMetadata metadata;
    metadata.source = http1::SourceAddress(remote, head);
    auto conn = std::make_shared<ServerConn>(stream);
    // A context for each request, cancelled when the handler returns, so that work it left running
    // under that context is told to stop.
    auto [ctx, cancel] = WithCancel(self->ctx_);
    (void)co_await self->handler_->NewConnection(ctx, conn, std::move(metadata));
    cancel();
    // Nothing more is written once the handler is done.
    conn->Close();
  }

  // A connection that spoke HTTP/1.1: refused, with the checks' answers where they fail.
  static asio::awaitable<void> ServeHTTP1(std::shared_ptr<Server> self, adapter::StreamPtr conn) {
    if (!self) {
      conn->Close();
      co_return;
    }
    Destination remote = conn->RemoteAddr();
    conn = adapter::WithReadDeadline(conn);
    // The deadline covers the whole head: a client that stalls halfway makes the read fail, and
    // the connection is closed without an answer.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + v2raygrpc::kFirstBytesTimeout);
    auto head = co_await http1::ReadHttpHead(*conn, http1::kMaxHeaderBytes, true);
    if (!head.ok()) {
      conn->Close();
      co_return;
    }
    Error refusal = CheckRequest(head->head.target, head->head.method,
                                 head->head.Get("Content-Type"), self->path_);
    // A head that would pass over HTTP/2 gets 400 and "HTTP/2 required"; others get the same 404
    // and cause as an HTTP/2 request.
    int status = refusal ? 404 : 400;
    if (!refusal) refusal = Error::New("HTTP/2 required");
    co_await http1::InvalidRequest(*conn, *self->handler_, self->ctx_, remote, status, refusal);
  }

  Context ctx_;
  std::string path_;
  http2::SessionOptions options_;
  common::tls::ServerConfigPtr tls_;
  std::shared_ptr<adapter::V2RayServerTransportHandler> handler_;
};

}  // namespace

// Turns the errors of a peer or a local side hanging up into the plain closed error, so that
// callers need not tell them apart from an ordinary close. Success and end of stream pass through
// unchanged. The match is by message text, so rewording one of these errors where it is made
// changes the result here.
Error TranslateError(const Error& error) {
  if (!error || error.Is(adapter::ErrEOF())) return error;
  const std::string& text = error.message();
  for (const char* closed :
       {"client disconnected", "body closed by handler", "response body closed", "; CANCEL"}) {
    if (text.find(closed) != std::string::npos) return adapter::ErrClosed();
  }
  return error;
}

std::string EscapePathSegment(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative `char` would give a negative index into `kHex`. Each
  // byte is escaped by itself, so "a b" becomes "a%20b" and a two-byte UTF-8 letter becomes two
  // escapes.
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::shared_ptr<adapter::V2RayClientTransport> NewClient(const Context& ctx,
                                                         std::shared_ptr<adapter::Dialer> dialer,
                                                         common::tls::ConfigPtr tls,
                                                         Destination server,
                                                         const option::V2RayGRPCOptions& options) {
  // The client must be owned by a shared pointer, since `DialContext` calls `shared_from_this`.
  return std::make_shared<Client>(std::move(dialer), std::move(tls), std::move(server), options);
}

// `path` is the full request path in unescaped form, whereas the client builds its own from a
// service name.
std::shared_ptr<adapter::V2RayServerTransport> NewServer(
    const Context& ctx, std::string path, std::chrono::nanoseconds idle_timeout,
    common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  return std::make_shared<Server>(ctx, std::move(path), idle_timeout, std::move(tls),
                                  std::move(handler));
}

}  // namespace tarvex::transport::v2raygrpclite
