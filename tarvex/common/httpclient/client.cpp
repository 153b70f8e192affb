/*
 * Sends a request and reads its whole answer over a pooled or newly dialed connection, in HTTP/2
 * or HTTP/1.x as the TLS handshake settled. `Do` takes a matching idle connection or dials and
 * secures one, runs the codec or the reader over it, then puts the connection back or closes it. A
 * connection in use is out of the pool, so no two requests share one at the same time. The pool's
 * mutex guards the idle list and the TLS configs and is not held across a `co_await`.
 */
#include "tarvex/common/httpclient/client.h"

#include <algorithm>
#include <map>

#include "tarvex/common/httpclient/internal/message.h"
#include "tarvex/common/tls/client.h"

namespace tarvex::common::httpclient {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 16 * 1024;

// The sizes are compared first because `std::equal` reads as many characters of `b` as `a` has.
// The casts keep bytes above 127 from reaching `tolower` as negative values.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Methods that may be sent again when a reused connection turns out to be dead.
bool Idempotent(std::string_view method) {
  // POST is absent because the server may have acted on the first copy before the connection
  // broke. The match is exact, so "get" is not sent again.
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" ||
         method == "DELETE" || method == "TRACE";
}

class SingleDialer final : public adapter::Dialer {
 public:
  explicit SingleDialer(adapter::StreamPtr conn) : conn_(std::move(conn)) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination) override {
    adapter::StreamPtr conn;
    {
      // Moving the stream out under the lock gives it to one of several concurrent dials; the
      // others find null and get the error below.
      std::lock_guard lock(mu_);
      conn = std::move(conn_);
    }
    if (!conn) co_return Error::New("http: the connection was used already");
    co_return conn;
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("http: no packet connections");
  }

 private:
  std::mutex mu_;
  adapter::StreamPtr conn_;
};

// One connection with its protocol state.
struct Connection {
  std::string key;
  adapter::StreamPtr stream;
  // It lives as long as the connection, since HTTP/2 state carries over from one request to the
  // next.
  std::shared_ptr<internal::H2Codec> h2;  // null for HTTP/1.x
  bool reused = false;
};

}  // namespace

struct Client::Idle {
  Connection conn;
  Clock::time_point since;
};

// The configs stay after the idle connections are closed, so a later dial to the same host does
// not build one again.
struct Client::Pool {
  std::mutex mu;
  std::vector<Idle> idle;
  std::map<std::string, tls::ConfigPtr> tls;  // by host
};

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoringCase(h.name, name)) return h.value;
  }
  // A missing header and one with an empty value look the same to the caller.
  return {};
}

std::string Response::Status() const { return std::to_string(status) + " " + reason; }

Client::Client(Options options) : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}

Client::~Client() { CloseIdleConnections(); }

void Client::CloseIdleConnections() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(pool_->mu);
    // The swap keeps the lock short: the streams are closed after it is released. Connections that
    // requests are using are not in this list and stay open.
    idle.swap(pool_->idle);
  }
  for (auto& entry : idle) entry.conn.stream->Close();
}

asio::awaitable<Result<Response>> Client::Do(Context ctx, Request request, Progress* progress) {
  if (!options_.dialer) co_return Error::New("http: no dialer");
  auto url = internal::ParseURL(request.url);
  if (!url.ok()) co_return url.error();
  CancelFunc cancel;
  // Set once before the loop, so the limit covers the dial, the handshake, the answer and a second
  // attempt together.
  if (options_.timeout) std::tie(ctx, cancel) = WithTimeout(ctx, *options_.timeout);
  struct Release {
    CancelFunc cancel;
    ~Release() { cancel(); }
  } release{cancel};
  const std::string key = url->scheme + "://" + url->authority + "#" + std::to_string(url->port);
  // The answer to a HEAD may state a length though no body follows, so the HTTP/1.x reader has to
  // know.
  const bool head = request.method == "HEAD";
  // The copy keeps the pool alive while this call runs. `options_` is still read through the
  // client, so the client must outlive the call.
  auto pool = pool_;

  // Another pass comes only after a reused connection failed before any answer. A fresh connection
  // has `reused` false, so its failure is final.
  for (;;) {
    // An idle connection first; a fresh one when there is none left.
    std::optional<Connection> conn;
    {
      std::lock_guard lock(pool->mu);
      auto now = Clock::now();
      // The walk goes on after a match, so expired connections to other hosts are closed here too.
      for (auto it = pool->idle.begin(); it != pool->idle.end();) {
        if (now - it->since >= options_.idle_timeout) {
          it->conn.stream->Close();
          it = pool->idle.erase(it);
        } else if (!conn && it->conn.key == key) {
          conn = std::move(it->conn);
          conn->reused = true;
          it = pool->idle.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!conn) {
      auto dialed = co_await options_.dialer->DialContext(
          ctx, "tcp", Destination::FromHostPort(url->host, url->port));
      if (!dialed.ok()) co_return dialed.error();
      conn.emplace();
      conn->key = key;
      conn->stream = std::move(*dialed);
      if (url->scheme == "https") {
        tls::ConfigPtr config;
        {
          std::lock_guard lock(pool->mu);
          // For a new host this inserts a null entry, which reads as "not made yet".
          config = pool->tls[url->host];
        }
        // The config is built without the lock, so two first requests to a host may each make one;
        // the later store stays in the map.
        if (!config) {
          option::OutboundTLSOptions tls_options = options_.tls;
          tls_options.enabled = true;
          // An address is verified against the certificate's IP names.
          if (tls_options.server_name.empty()) tls_options.server_name = url->host;
          tls_options.alpn = options_.attempt_http2
                                 ? option::Listable<std::string>{"h2", "http/1.1"}
                                 : option::Listable<std::string>{"http/1.1"};
          auto made = tls::NewSTDClient(ctx, url->host, tls_options);
          if (!made.ok()) {
            conn->stream->Close();
            co_return made.error();
          }
          config = *made;
          std::lock_guard lock(pool->mu);
          pool->tls[url->host] = config;
        }
        auto secured = co_await tls::ClientHandshake(ctx, conn->stream, config,
                                                     options_.tls_handshake_timeout);
        if (!secured.ok()) co_return secured.error();
        if ((*secured)->ConnectionState().negotiated_protocol == "h2") {
          auto codec = internal::H2Codec::New(options_.max_body_size, options_.user_agent);
          if (!codec.ok()) {
            (*secured)->Close();
            co_return codec.error();
          }
          conn->h2 = std::move(*codec);
        }
        conn->stream = std::move(*secured);
      }
    }

    // Ending the context ends the request: closing the connection ends its pending I/O.
    adapter::StreamPtr stream = conn->stream;
    // The callback holds its own pointer to the stream, as `conn` may be moved into the pool.
    auto registration = ctx.OnDone([stream] { stream->Close(); });
    // When the context has ended, the I/O error is just the effect of the closed stream, so the
    // context's error is reported in its place.
    auto fail = [&](Error error) -> Error {
      stream->Close();
      return ctx.Done() ? ctx.Err() : error;
    };
    std::vector<uint8_t> buf(kReadBuffer);
    bool started = false;
    Result<Response> result = Error::New("http: no response");
    bool keep = false;

    if (conn->h2) {
      auto& codec = *conn->h2;
      Status submitted = codec.Submit(request, *url);
      if (!submitted.ok()) co_return fail(submitted.error());
      Error io_error;
      // Each round sends before it reads, as the server may be waiting for what the codec has
      // queued. With a window of 65535 bytes, a body of 100000 needs at least two rounds, the
      // second after the server's window update.
      for (;;) {
        auto out = codec.Output();
        if (!out.ok()) {
          io_error = out.error();
          break;
        }
        if (!out->empty()) {
          Status written = co_await stream->Write(
              std::span(reinterpret_cast<const uint8_t*>(out->data()), out->size()));
          if (!written.ok()) {
            io_error = written.error();
            break;
          }
        }
        // Checked after the write, so the last output has gone out before the loop ends.
        if (codec.done()) break;
        auto n = co_await stream->ReadSome(buf);
        if (!n.ok()) {
          io_error = n.error().Is(adapter::ErrEOF())
                         ? Error::New("http2: server closed the connection")
                         : n.error();
          break;
        }
        Status input = codec.Input(std::span(buf.data(), *n));
        if (!input.ok()) {
          io_error = input.error();
          break;
        }
      }
      started = codec.started();
      if (progress != nullptr) progress->status = codec.head_status();
      if (io_error) {
        result = io_error;
      } else {
        result = codec.Take();
        // What the codec still owes the server (window updates, resets) goes out first.
        auto rest = codec.Output();
        // A failure to send this rest costs the connection and not the answer, which is complete
        // already.
        keep = rest.ok() && codec.reusable();
        if (keep && !rest->empty()) {
          keep = (co_await stream->Write(
                      std::span(reinterpret_cast<const uint8_t*>(rest->data()), rest->size())))
                     .ok();
        }
      }
    } else {
      internal::ResponseReader reader(head, options_.max_body_size);
      auto wire = internal::WriteRequest(request, *url, options_.user_agent);
      if (!wire.ok()) co_return fail(wire.error());
      Status written = co_await stream->Write(
          std::span(reinterpret_cast<const uint8_t*>(wire->data()), wire->size()));
      // A failed write skips the loop and becomes the result.
      Status read = written;
      while (read.ok() && !reader.done()) {
        auto n = co_await stream->ReadSome(buf);
        if (!n.ok()) {
          // A closed connection may be the proper end of an HTTP/1.x body sent without a length,
          // so the reader decides. In HTTP/2 above it is an error.
          read = n.error().Is(adapter::ErrEOF()) ? reader.FeedEOF() : Status(n.error());
          break;
        }
        read = reader.Feed(std::span(buf.data(), *n));
      }
      started = reader.started();
      if (progress != nullptr) progress->status = reader.head_status();
      if (read.ok()) {
        keep = reader.keep_alive();
        result = reader.Take();
      } else {
        result = read.error();
      }
    }
    // This has to come before the connection goes back to the pool: `release` cancels the context
    // on the way out, and the callback could then close a stream that another request has taken.
    registration.Reset();

    if (!result.ok()) {
      Error error = fail(result.error());
      // A reused connection that the server had closed: try again on another.
      if (conn->reused && !started && !ctx.Done() && Idempotent(request.method)) continue;
      co_return error;
    }
    // If the context ended before the reset, the callback may have closed the stream, so the
    // connection is not kept even though the answer is good.
    if (keep && !ctx.Done()) {
      std::lock_guard lock(pool->mu);
      // With the default limit of 2, when three requests to one host end together, two connections
      // are kept and the third is closed below.
      size_t same = std::count_if(pool->idle.begin(), pool->idle.end(),
                                  [&](const Idle& i) { return i.conn.key == key; });
      if (same < options_.max_idle_per_host) {
        pool->idle.push_back({std::move(*conn), Clock::now()});
        co_return result;
      }
    }
    stream->Close();
    co_return result;
  }
}

std::shared_ptr<adapter::Dialer> SingleConnectionDialer(adapter::StreamPtr conn) {
  return std::make_shared<SingleDialer>(std::move(conn));
}

}  // namespace tarvex::common::httpclient
