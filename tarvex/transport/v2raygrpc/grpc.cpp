/*
 * Carries byte streams as gRPC calls over HTTP/2, for client and server. A client dial obtains a
 * shared session through `Connect`, brought up if needed by a retrying `Run`, opens one POST
 * stream on it and wraps it in a `ClientConn`; the response head is looked at when that stream is
 * first read. On the server, `HandleCall` checks the request, answers, hands a `ServerConn` to the
 * handler and waits on a context whose cancellation ends the call with trailers. Stream errors
 * pass through `TranslateError`, so callers see plain EOF, closed or canceled errors where one
 * applies.
 */
#include "tarvex/transport/v2raygrpc/grpc.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <random>

#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/context_asio.h"
#include "tarvex/common/domain.h"
#include "tarvex/transport/v2raygrpc/h2.h"
#include "tarvex/transport/v2raygrpc/hunk.h"

namespace tarvex::transport::v2raygrpc {

namespace {

using namespace std::chrono_literals;

// With these values the delays before jitter go 500 ms, 750 ms, 1125 ms and on up to 12.8 s, then
// stay at 19 s from the tenth attempt.
constexpr auto kBaseDelay = 500ms;
constexpr double kMultiplier = 1.5;
constexpr double kJitter = 0.2;
constexpr auto kMaxDelay = 19s;
constexpr auto kMinConnectTimeout = 5s;
// The library's default wait for a keep-alive answer.
constexpr auto kDefaultPingTimeout = 20s;

const char* CodeName(int code) {
  // The position in the table is the numeric code, so the order must not change.
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return nullptr;
}

std::string CodeText(int code) {
  const char* name = CodeName(code);
  return name ? name : "Code(" + std::to_string(code) + ")";
}

// The gRPC status a library gives an HTTP status that is not 200.
int CodeFromHTTPStatus(int status) {
  switch (status) {
    case 400:
      return 13;  // Internal
    case 401:
      return 16;  // Unauthenticated
    case 403:
      return 7;  // PermissionDenied
    case 404:
      return 12;  // Unimplemented
    case 429:
    case 502:
    case 503:
    case 504:
      return 14;  // Unavailable
    default:
      return 2;  // Unknown
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "grpc-message" is percent-encoded; a bad escape stays as it is.
std::string DecodeMessage(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the percent sign, so "a%20b" becomes "a b", while "50%"
    // and "%zz" come out unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The code's name becomes part of the text, and `TranslateError` later searches that text: code 1
// yields "code = Canceled", which it maps to `ErrCanceled`.
Error StatusError(int code, std::string_view message) {
  return Error::New("rpc error: code = " + CodeText(code) + " desc = " + std::string(message));
}

// The status of a finished call from its trailers (or a trailers-only response head): none
// for OK, the closed-connection error when there is no status.
Status CallStatus(const http2::Headers& trailers) {
  const std::string* status = http2::FindHeader(trailers, "grpc-status");
  if (status == nullptr) {
    return Error::Wrap("server closed the stream without sending trailers", adapter::ErrClosed());
  }
  int code = 2;
  try {
    size_t used = 0;
    // `used` catches trailing junk: "5" gives 5, but "5x" stops after one character and counts as
    // 2, Unknown. Text that is no number or is out of range throws and ends up as 2 too.
    code = std::stoi(*status, &used);
    if (used != status->size()) code = 2;
  } catch (...) {
    code = 2;
  }
  if (code == 0) return Ok();
  const std::string* message = http2::FindHeader(trailers, "grpc-message");
  return StatusError(code, message ? DecodeMessage(*message) : "");
}

// The cap is applied before the jitter, so the longest wait is 19 s times 1.2, or 22.8 s. For
// `retries` 2 the base is 500 * 1.5 * 1.5 = 1125 ms, giving 900 to 1350 ms.
std::chrono::milliseconds Backoff(int retries) {
  double delay = std::chrono::duration<double, std::milli>(kBaseDelay).count();
  double max = std::chrono::duration<double, std::milli>(kMaxDelay).count();
  for (int i = 0; i < retries && delay < max; ++i) delay *= kMultiplier;
  delay = std::min(delay, max);
  thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<double> jitter(1 - kJitter, 1 + kJitter);
  return std::chrono::milliseconds(static_cast<int64_t>(delay * jitter(rng)));
}

// Sleeps for `d` or until `ctx` is done.
asio::awaitable<void> Sleep(Context ctx, std::chrono::milliseconds d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  common::ContextCancellation cancel(ctx, executor);
  // `as_tuple` turns a cancelled wait into a normal return instead of an exception, so the caller
  // isn't told why the sleep ended and has to check `ctx` itself, as the loop in `Run` does.
  co_await timer.async_wait(
      asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
}

// A call's stream on the client side.
class ClientConn final : public adapter::OpaqueStream {
 public:
  ClientConn(http2::StreamPtr stream, const Context& ctx)
      : OpaqueStream(stream), stream_(std::move(stream)) {
    // The callback holds a weak pointer so that a long-lived context doesn't keep a finished
    // stream alive. The context given to the dial thus bounds the whole call, not just the dial.
    std::weak_ptr<http2::Stream> weak = stream_;
    registration_ = ctx.OnDone([weak] {
      if (auto s = weak.lock()) s->Close();
    });
  }
  ~ClientConn() override { stream_->Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    // A read error is sticky: `Fail` stores it and closes the stream, and later reads return the
    // same error without touching the stream.
    if (read_error_) co_return read_error_;
    if (!response_read_) {
      response_read_ = true;
      Status st = co_await ReadResponse();
      if (!st.ok()) co_return Fail(st.error());
    }
    auto n = co_await reader_.Read(*stream_, buf);
    if (n.ok()) co_return n;
    if (n.error().Is(adapter::ErrEOF())) {
      // End of data isn't yet success, as the trailers decide: status 0 gives EOF, another status
      // its RPC error, and a missing status the closed error.
      Status st = CallStatus(stream_->trailers());
      co_return Fail(st.ok() ? adapter::ErrEOF() : st.error());
    }
    co_return Fail(n.error());
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    Status st = co_await WriteHunks(*stream_, buf);
    if (!st.ok()) {
      Error e = TranslateError(st.error());
      stream_->Close();
      co_return e;
    }
    co_return Ok();
  }

  void Close() override {
    registration_.Reset();
    stream_->Close();
  }

 private:
  asio::awaitable<Status> ReadResponse() {
    auto response = co_await stream_->ReadResponse();
    if (!response.ok()) co_return response.error();
    const std::string* type = http2::FindHeader(response->headers, "content-type");
    bool grpc = type != nullptr && type->rfind("application/grpc", 0) == 0;
    if (response->status != 200 || !grpc) {
      // Either condition alone fails the call. A 503 with a gRPC content type gives "code =
      // Unavailable" and "503 (Service Unavailable)"; a 200 with another type gives Unknown and
      // mentions the content type.
      int code = response->status == 200 ? 2 : CodeFromHTTPStatus(response->status);
      std::string reason(StatusReason(response->status));
      co_return StatusError(
          code, "unexpected HTTP status code received from server: " +
                    std::to_string(response->status) + (reason.empty() ? "" : " (" + reason + ")") +
                    (grpc ? "" : "; transport: received unexpected content-type"));
    }
    // A trailers-only answer: the status comes with the head.
    if (http2::FindHeader(response->headers, "grpc-status")) {
      Status st = CallStatus(response->headers);
      // Status 0 in the head means the call is over with no data, which the reader has to see as
      // EOF.
      co_return st.ok() ? Status(adapter::ErrEOF()) : st;
    }
    co_return Ok();
  }

  static std::string_view StatusReason(int status) {
    switch (status) {
      case 400:
        return "Bad Request";
      case 401:
        return "Unauthorized";
      case 403:
        return "Forbidden";
      case 404:
        return "Not Found";
      case 405:
        return "Method Not Allowed";
      case 415:
        return "Unsupported Media Type";
      case 429:
        return "Too Many Requests";
      case 500:
        return "Internal Server Error";
      case 502:
        return "Bad Gateway";
      case 503:
        return "Service Unavailable";
      case 504:
        return "Gateway Timeout";
      default:
        return "";
    }
  }

  Error Fail(const Error& e) {
    read_error_ = TranslateError(e);
    // A failed read ends the call.
    stream_->Close();
    return read_error_;
  }

  // The same stream as `lower_`, with its HTTP/2 calls.
  const http2::StreamPtr stream_;
  DoneRegistration registration_;
  HunkReader reader_;
  bool response_read_ = false;
  Error read_error_;
};

class Client final : public adapter::V2RayClientTransport,
                     public std::enable_shared_from_this<Client> {
 public:
  Client(Context ctx, std::shared_ptr<adapter::Dialer> dialer, common::tls::ConfigPtr tls,
         Destination server, const option::V2RayGRPCOptions& options)
      : ctx_(std::move(ctx)), dialer_(std::move(dialer)), server_(std::move(server)) {
    authority_ = server_.ToString();
    // Must equal the path the server builds, or the call gets status 12: service name "Example"
    // gives "/Example/Tun" on both sides.
    path_ = "/" + options.service_name + "/Tun";
    if (tls) {
      if (tls->NextProtos().empty()) tls->SetNextProtos({"h2"});
      if (tls->ServerName().empty()) {
        auto copy = tls->Clone();
        copy->SetServerName(server_.Host());
        tls = std::move(copy);
      }
    }
    tls_ = std::move(tls);
    session_options_ = KeepAlive(options.idle_timeout.chrono(), options.ping_timeout.chrono(),
                                 kDefaultPingTimeout, options.permit_without_stream);
  }

  ~Client() override { (void)Close(); }

  // Takes everything out under the lock and closes it after the lock is released. Clearing
  // `attempt_` also tells a running `Run` that its session is no longer wanted. The client stays
  // usable: the next dial finds no session and starts a new attempt.
  Status Close() override {
    std::shared_ptr<http2::ClientSession> conn;
    std::shared_ptr<SessionAttempt> attempt;
    std::vector<std::shared_ptr<http2::ClientSession>> retired;
    {
      std::lock_guard lock(mu_);
      conn.swap(conn_);
      attempt.swap(attempt_);
      retired.swap(retired_);
    }
    if (attempt) attempt->Cancel();
    if (conn) conn->Close();
    for (auto& r : retired) r->Close();
    return Ok();
  }

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx) override {
    auto session = co_await Connect(ctx);
    if (!session.ok()) co_return session.error();
    http2::Request request;
    request.method = "POST";
    request.scheme = tls_ ? "https" : "http";
    request.authority = authority_;
    request.path = path_;
    request.headers.push_back(http2::Header{"content-type", "application/grpc"});
    request.headers.push_back(http2::Header{"user-agent", std::string(kUserAgent)});
    request.headers.push_back(http2::Header{"te", "trailers"});
    auto stream = co_await (*session)->OpenStream(std::move(request));
    if (!stream.ok()) co_return TranslateError(stream.error());
    co_return adapter::StreamPtr(std::make_shared<ClientConn>(*stream, ctx));
  }

 private:
  // Returns the shared session if it can take a stream, otherwise joins the running attempt or
  // starts one, so parallel dials share a single connection attempt.
  asio::awaitable<Result<std::shared_ptr<http2::ClientSession>>> Connect(Context ctx) {
    std::shared_ptr<SessionAttempt> attempt;
    auto executor = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(mu_);
      // Sessions replaced earlier are closed once their last stream has ended.
      std::erase_if(retired_, [](const std::shared_ptr<http2::ClientSession>& s) {
        if (s->Alive() && s->ActiveStreams() > 0) return false;
        s->Close();
        return true;
      });
      if (conn_ && conn_->Alive()) {
        if (conn_->CanTakeNewStream()) co_return conn_;
        // Draining (GOAWAY) or full: a new connection takes the new streams.
        retired_.push_back(std::move(conn_));
      }
      conn_.reset();
      if (!attempt_) {
        // The attempt hangs off the client's context, not the caller's, so one dial giving up
        // doesn't stop it for the others that wait on it.
        auto [actx, cancel] = WithTimeout(ctx_, kConnectWaitLimit);
        attempt_ = std::make_shared<SessionAttempt>(cancel);
        // The lambda captures nothing and takes its state as parameters, since those are copied
        // into the coroutine frame while the closure is gone when this block ends.
        auto run = [](std::shared_ptr<Client> self, std::shared_ptr<SessionAttempt> a,
                      Context c) -> asio::awaitable<void> { co_await self->Run(a, c); };
        asio::co_spawn(executor, run(shared_from_this(), attempt_, actx), asio::detached);
      }
      // A local copy is needed because `Run` clears `attempt_` once it is done. The wait comes
      // after the lock is released, as `Run` takes the same mutex.
      attempt = attempt_;
    }
    co_return co_await attempt->Wait(ctx, "v2ray-grpc: connect");
  }

  // Dials until one session comes up or `ctx` ends. Each path out calls `Finish`, which the dials
  // waiting in `Connect` depend on.
  asio::awaitable<void> Run(std::shared_ptr<SessionAttempt> attempt, Context ctx) {
    Error last;
    for (int retries = 0; !ctx.Done(); ++retries) {
      auto delay = Backoff(retries);
      // One delay serves twice: as the pause after a failure and, when above 5 s, as the dial's
      // time limit. Through the sixth attempt the 5 s minimum applies (3797 ms * 1.2 is 4556 ms);
      // after that the delay can exceed it.
      auto [dctx, dcancel] =
          WithTimeout(ctx, std::max<std::chrono::milliseconds>(delay, kMinConnectTimeout));
      auto session = co_await DialSession(dctx, dialer_, server_, tls_, session_options_);
      dcancel();
      if (session.ok()) {
        bool kept = false;
        {
          std::lock_guard lock(mu_);
          // `attempt_` still pointing at this attempt shows that `Close` hasn't taken it. The
          // session is stored in the same locked step, so a new dial sees either the attempt or
          // the session and doesn't start a second connection in between.
          if (attempt_ == attempt) {
            attempt_.reset();
            conn_ = *session;
            kept = true;
          }
        }
        if (!kept) {
          // The client was closed meanwhile.
          (*session)->Close();
          attempt->Finish(Error::Wrap("v2ray-grpc: connect", adapter::ErrClosed()));
          co_return;
        }
        attempt->Finish(*session);
        co_return;
      }
      last = session.error();
      attempt->SetLastError(last);
      co_await Sleep(ctx, delay);
    }
    {
      std::lock_guard lock(mu_);
      if (attempt_ == attempt) attempt_.reset();
    }
    // The last dial error says more than a timeout; `ctx.Err()` is used when no dial has failed,
    // as when the context was done from the start.
    attempt->Finish(Error::Wrap("v2ray-grpc: connect", last ? last : ctx.Err()));
  }

  Context ctx_;
  std::shared_ptr<adapter::Dialer> dialer_;
  Destination server_;
  common::tls::ConfigPtr tls_;
  std::string authority_;
  std::string path_;
  http2::SessionOptions session_options_;
  // Guards `conn_`, `attempt_` and `retired_`, and isn't held across a `co_await`; the fields
  // above are set in the constructor and not reassigned.
  std::mutex mu_;
  std::shared_ptr<http2::ClientSession> conn_;
  std::shared_ptr<SessionAttempt> attempt_;
  std::vector<std::shared_ptr<http2::ClientSession>> retired_;
};

// A call's stream on the server side; failures and `Close` end the call.
class ServerConn final : public adapter::OpaqueStream {
 public:
  ServerConn(http2::StreamPtr stream, CancelFunc cancel)
      : OpaqueStream(stream), stream_(std::move(stream)), cancel_(std::move(cancel)) {}

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return adapter::ErrClosed();
    auto n = co_await reader_.Read(*stream_, buf);
    if (n.ok()) co_return n;
    Error e = TranslateError(n.error());
    // EOF counts as well: once the client has ended its sending side, the whole call is wound up.
    cancel_();
    co_return e;
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (closed_) co_return adapter::ErrClosed();
    Status st = co_await WriteHunks(*stream_, buf);
    if (st.ok()) co_return st;
    Error e = TranslateError(st.error());
    cancel_();
    co_return e;
  }

  // Only signals. The stream itself is closed by `HandleCall`, which wakes from its wait, sends
  // the trailers and then closes it.
  void Close() override {
    closed_ = true;
    cancel_();
  }

  // Ending the sending side ends the call.
  asio::awaitable<Status> CloseWrite() override { return Stream::CloseWrite(); }

 private:
  // The same stream as `lower_`, with its HTTP/2 calls.
  const http2::StreamPtr stream_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  HunkReader reader_;
};

asio::awaitable<void> RunConnection(std::shared_ptr<adapter::V2RayServerTransportHandler> handler,
                                    Context ctx, std::shared_ptr<ServerConn> conn,
                                    adapter::ConnectionMetadata metadata) {
  (void)co_await handler->NewConnection(ctx, conn, std::move(metadata));
  // The handler is done with the stream: end the call.
  conn->Close();
}

class Server final : public SessionServerTransport, public std::enable_shared_from_this<Server> {
 public:
  Server(Context ctx, std::string service_name, http2::SessionOptions options,
         common::tls::ServerConfigPtr tls,
         std::shared_ptr<adapter::V2RayServerTransportHandler> handler)
      : ctx_(std::move(ctx)),
        path_("/" + service_name + "/Tun"),
        options_(options),
        tls_(std::move(tls)),
        handler_(std::move(handler)) {
    if (tls_) PutH2First(*tls_);
  }

 protected:
  std::shared_ptr<SessionServer> MakeServer() override {
    // A weak pointer, so the session server doesn't keep its `Server` alive; `HandleCall` drops
    // calls that come in after the `Server` is gone.
    std::weak_ptr<Server> weak = shared_from_this();
    auto handler = [weak](http2::StreamPtr stream, Destination remote) {
      return HandleCall(weak.lock(), std::move(stream), std::move(remote));
    };
    return std::make_shared<SessionServer>(tls_, options_, handler);
  }

 private:
  static asio::awaitable<void> HandleCall(std::shared_ptr<Server> self, http2::StreamPtr stream,
                                          Destination remote) {
    if (!self) co_return;
    const http2::Request& request = stream->request();
    const std::string* type = http2::FindHeader(request.headers, "content-type");
    http2::Response response;
    response.status = 200;
    // A wrong method or content type is refused with a plain HTTP status and no gRPC part. An
    // unknown path is refused inside gRPC instead, with HTTP 200 and `grpc-status` 12,
    // Unimplemented.
    if (request.method != "POST") {
      response.status = 405;
    } else if (type == nullptr || type->rfind("application/grpc", 0) != 0) {
      response.status = 415;
    }
    if (response.status != 200) {
      (void)co_await stream->Respond(std::move(response), true);
      co_return;
    }
    response.headers.push_back(http2::Header{"content-type", "application/grpc"});
    if (request.path != self->path_) {
      // What a library server answers for a method it does not have: a trailers-only reply.
      response.headers.push_back(http2::Header{"grpc-status", "12"});
      response.headers.push_back(http2::Header{"grpc-message", "unknown method " + request.path});
      (void)co_await stream->Respond(std::move(response), true);
      co_return;
    }
    // The head goes out before the handler runs, because the client's first read waits for it.
    if (!(co_await stream->Respond(std::move(response))).ok()) co_return;
    auto [ctx, cancel] = WithCancel(self->ctx_);
    auto conn = std::make_shared<ServerConn>(stream, cancel);
    std::vector<std::string> forwarded;
    for (const auto& h : request.headers) {
      if (h.name == "x-forwarded-for") forwarded.push_back(h.value);
    }
    adapter::ConnectionMetadata metadata;
    metadata.source = CallSource(remote, forwarded);
    // The handler runs as a task of its own while this coroutine stays behind to finish the call.
    // `ctx` ends when the handler returns or closes the stream, on a read or write failure, or
    // with the server's context.
    asio::co_spawn(stream->GetExecutor(),
                   RunConnection(self->handler_, ctx, conn, std::move(metadata)), asio::detached);
    (void)co_await common::Wait(ctx);
    http2::Headers trailers;
    // Whatever ended the call, the status is 0, so a client whose read reaches these trailers gets
    // EOF.
    trailers.push_back(http2::Header{"grpc-status", "0"});
    (void)co_await stream->CloseWriteWithTrailers(std::move(trailers));
    stream->Close();
  }

  Context ctx_;
  std::string path_;
  http2::SessionOptions options_;
  common::tls::ServerConfigPtr tls_;
  std::shared_ptr<adapter::V2RayServerTransportHandler> handler_;
};

}  // namespace

// Checks the error's identity first and its text only after that, because an error that arrived as
// an RPC status has just its text to go by. A match returns the bare error without its wrapping,
// so the wrapped missing-trailers error becomes plain `ErrClosed`; an error that matches nothing
// is returned unchanged.
Error TranslateError(const Error& error) {
  if (!error) return error;
  if (error.Is(adapter::ErrEOF()) || error.Is(adapter::ErrClosed()) || error.Is(ErrCanceled())) {
    return error.Is(adapter::ErrEOF())      ? adapter::ErrEOF()
           : error.Is(adapter::ErrClosed()) ? adapter::ErrClosed()
                                            : ErrCanceled();
  }
  const std::string& text = error.message();
  if (text.find("EOF") != std::string::npos) return adapter::ErrEOF();
  if (text.find("Canceled") != std::string::npos) return ErrCanceled();
  if (text.find("the client connection is closing") != std::string::npos ||
      text.find("server closed the stream without sending trailers") != std::string::npos) {
    return adapter::ErrClosed();
  }
  return error;
}

Destination CallSource(const Destination& remote, const std::vector<std::string>& forwarded_for) {
  Destination source = remote;
  std::string joined;
  for (size_t i = 0; i < forwarded_for.size(); ++i) {
    if (i > 0) joined += ',';
    joined += forwarded_for[i];
  }
  if (forwarded_for.empty()) return source;
  std::string_view rest = joined;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (auto addr = ParseAddr(item); addr.ok()) {
      source = Destination(addr->Unmap(), 0);
    } else if (auto dest = ParseDestination(item); dest.ok()) {
      if (dest->IsIP()) {
        source = Destination(dest->addr.Unmap(), dest->port);
      } else if (IsValidDomainName(dest->fqdn)) {
        source = *dest;
      }
    } else if (IsValidDomainName(item)) {
      source = Destination(std::string(item), 0);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return source;
}

std::shared_ptr<adapter::V2RayClientTransport> NewClient(const Context& ctx,
                                                         std::shared_ptr<adapter::Dialer> dialer,
                                                         common::tls::ConfigPtr tls,
                                                         Destination server,
                                                         const option::V2RayGRPCOptions& options) {
  return std::make_shared<Client>(ctx, std::move(dialer), std::move(tls), std::move(server),
                                  options);
}

std::shared_ptr<adapter::V2RayServerTransport> NewServer(
    const Context& ctx, std::string service_name, std::chrono::nanoseconds idle_timeout,
    std::chrono::nanoseconds ping_timeout, common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  // The last argument is fixed here, whereas the client passes its `permit_without_stream` option.
  auto options = KeepAlive(idle_timeout, ping_timeout, kDefaultPingTimeout, true);
  return std::make_shared<Server>(ctx, std::move(service_name), options, std::move(tls),
                                  std::move(handler));
}

}  // namespace tarvex::transport::v2raygrpc
