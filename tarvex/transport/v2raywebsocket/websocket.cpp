/*
 * Implements both ends of a WebSocket transport over HTTP/1.1: a client that dials, optionally
 * adds TLS and asks for the upgrade, and a server that checks such a request, answers 101 and
 * passes the stream to its handler. Without early data the client's DialContext performs the
 * handshake at once. With it, DialContext returns an EarlyConn that postpones the dial to the
 * first Write and sends the leading bytes of that write as base64 in the path or a header. The
 * server decodes them and gives them to NewConn. Both ends therefore need matching path and
 * early-data settings.
 */
#include "tarvex/transport/v2raywebsocket/websocket.h"

#include <openssl/rand.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>

#include "tarvex/adapter/deadline.h"
#include "tarvex/common/strings.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/option/bytes.h"
#include "tarvex/transport/http1/http1.h"
#include "tarvex/transport/v2raywebsocket/conn.h"
#include "tarvex/transport/v2raywebsocket/frame.h"

namespace tarvex::transport::v2raywebsocket {

namespace {

using namespace http1;  // the shared HTTP/1.1 pieces

using HeaderSet = std::map<std::string, std::vector<std::string>>;

// The fields stay unchanged after construction, so one client can serve several dials. It must be
// owned by a shared_ptr, because DialContext calls shared_from_this to keep it alive inside an
// EarlyConn.
class Client final : public adapter::V2RayClientTransport,
                     public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<adapter::Dialer> dialer, common::tls::ConfigPtr tls, Destination server,
         std::string host, std::string path, HeaderSet headers, uint32_t max_early_data,
         std::string early_data_header_name)
      : dialer_(std::move(dialer)),
        tls_(std::move(tls)),
        server_(std::move(server)),
        host_(std::move(host)),
        path_(std::move(path)),
        headers_(std::move(headers)),
        max_early_data_(max_early_data),
        early_header_(std::move(early_data_header_name)) {}

  // The client keeps no reference to the streams it hands out, so there is nothing to close here.
  Status Close() override { return Ok(); }

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx) override;

  // Dials and runs the upgrade exchange with `path` and `headers`.
  asio::awaitable<Result<adapter::StreamPtr>> Handshake(Context ctx, const std::string& path,
                                                        const HeaderSet& headers) const;

  uint32_t max_early_data() const { return max_early_data_; }
  const std::string& early_header() const { return early_header_; }
  const std::string& path() const { return path_; }
  const HeaderSet& headers() const { return headers_; }

 private:
  std::shared_ptr<adapter::Dialer> dialer_;
  common::tls::ConfigPtr tls_;
  Destination server_;
  std::string host_;
  std::string path_;  // escaped
  HeaderSet headers_;
  uint32_t max_early_data_;
  std::string early_header_;
};

// Every failure after the deadline is in place closes the connection before returning, so a caller
// receives either a usable stream or an error with nothing left to clean up.
asio::awaitable<Result<adapter::StreamPtr>> Client::Handshake(Context ctx, const std::string& path,
                                                              const HeaderSet& headers) const {
  auto tcp = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!tcp.ok()) co_return tcp.error();
  adapter::StreamPtr conn = *tcp;
  // A null config means plain TCP; otherwise the TLS stream replaces the raw one for everything
  // below.
  if (tls_) {
    auto t = co_await common::tls::ClientHandshake(ctx, conn, tls_);
    if (!t.ok()) co_return t.error();
    conn = *t;
  }
  // The 15 seconds bound the wait for the server's answer. Without a deadline, a peer that accepts
  // the connection and stays silent would hold this coroutine indefinitely.
  conn = adapter::WithReadDeadline(conn);
  if (!conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15))) {
    conn->Close();
    co_return Error::Wrap("set read deadline", Error::New("deadline not supported"));
  }
  uint8_t nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  // The 16 random bytes become a 24-character key. The same text is kept to check
  // Sec-WebSocket-Accept later.
  std::string key = option::EncodeBase64(std::vector<uint8_t>(nonce, nonce + sizeof nonce));
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host_ +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  std::vector<std::string> protocols;
  // The lookup uses the map's spelling of the name, while the request line uses another; HTTP
  // header names ignore case. The values "a" and "b" go out as one line, "a, b", and are kept to
  // check the server's choice.
  if (auto it = headers.find("Sec-Websocket-Protocol"); it != headers.end()) {
    protocols = it->second;
    std::string joined;
    for (const auto& p : protocols) joined += (joined.empty() ? "" : ", ") + p;
    req += "Sec-WebSocket-Protocol: " + joined + "\r\n";
  }
  for (const auto& [name, values] : headers) {
    // Already sent above as a joined line; repeating it would offer the protocols twice.
    if (name == "Sec-Websocket-Protocol") continue;
    for (const auto& v : values) req += name + ": " + v + "\r\n";
  }
  req += "\r\n";
  Status st = co_await conn->Write(common::AsBytes(req));
  // A placeholder that is replaced only if the write succeeded. The write status is tested first
  // below, so this text does not hide a write error.
  Result<ReadHead> answer = Error::New("no answer");
  if (st.ok()) answer = co_await ReadHttpHead(*conn, kMaxHeaderBytes, false);
  // Cleared before the stream is handed over, or later reads by the caller would run into the
  // handshake's time limit.
  conn->SetReadDeadline(std::nullopt);
  auto fail = [&](Error e) -> Result<adapter::StreamPtr> {
    conn->Close();
    return e;
  };
  if (!st.ok()) co_return fail(st.error());
  if (!answer.ok()) co_return fail(answer.error());
  const HttpHead& head = answer->head;
  if (head.status != 101) {
    co_return fail(Error::New("unexpected HTTP response status: " + std::to_string(head.status)));
  }
  const std::string* upgrade = head.Get("Upgrade");
  const std::string* connection = head.Get("Connection");
  const std::string* accept = head.Get("Sec-WebSocket-Accept");
  if (upgrade == nullptr || !common::EqualFold(*upgrade, "websocket")) {
    co_return fail(
        Error::New("websocket: bad handshake: 'upgrade' token not found in 'Upgrade' header"));
  }
  // Connection may list several tokens, so this looks for "upgrade" anywhere in the lowercased
  // value: "keep-alive, Upgrade" passes. The search for a "u" is only a cheap first test.
  if (connection == nullptr || connection->find_first_of("uU") == std::string::npos || [&] {
        std::string lower;
        for (char c : *connection) lower += static_cast<char>(std::tolower((unsigned char)c));
        return lower.find("upgrade") == std::string::npos;
      }()) {
    co_return fail(
        Error::New("websocket: bad handshake: 'upgrade' token not found in 'Connection' header"));
  }
  // The match shows that the answer was computed from this request's key, not replayed from an
  // earlier exchange.
  if (accept == nullptr || *accept != AcceptKey(key)) {
    co_return fail(Error::New("websocket: bad handshake: 'Sec-WebSocket-Accept' mismatch"));
  }
  // The server may leave the protocol out, but one that it names must be among those offered.
  if (const std::string* proto = head.Get("Sec-WebSocket-Protocol"); proto && !proto->empty()) {
    bool found = false;
    for (const auto& p : protocols) found = found || p == *proto;
    if (!found) co_return fail(Error::New("websocket: bad handshake: unexpected subprotocol"));
  }
  // `rest` goes along because frames can arrive directly behind the 101 head; dropping those bytes
  // would lose the start of the stream.
  co_return NewConn(conn, Destination(), Side::kClient, std::move(answer->rest));
}

// The client stream that dials on its first write.
class EarlyConn final : public adapter::Stream, public std::enable_shared_from_this<EarlyConn> {
 public:
  EarlyConn(std::shared_ptr<const Client> client, Context ctx, adapter::Executor ex)
      : client_(std::move(client)), ctx_(std::move(ctx)), ex_(ex), created_(ex) {
    // The timer serves as an event, not a clock: it never expires by itself, and Finish cancels it
    // to wake waiting readers.
    created_.expires_at(asio::steady_timer::time_point::max());
  }
  ~EarlyConn() override {
    if (conn_) conn_->Close();
  }

  adapter::Executor GetExecutor() override { return ex_; }

  // A read issued before the first write sleeps until Finish runs. The wait's error code is
  // ignored because cancellation is the normal wake-up; `done_` alone decides whether to go on.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    while (!done_) {
      boost::system::error_code ec;
      co_await created_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (err_) co_return *err_;
    co_return co_await conn_->ReadSome(buf);
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    // After Finish the outcome is fixed: a stored error is returned to every later write,
    // otherwise the bytes go straight to the real connection.
    if (done_) {
      if (err_) co_return *err_;
      co_return co_await conn_->Write(buf);
    }
    // The handshake below suspends, so another coroutine can enter Write meanwhile. It gets an
    // error, since a second dial would otherwise start.
    if (writing_) co_return Error::New("websocket: concurrent first write");
    writing_ = true;
    // With a limit of 2048, a first write of 3000 bytes sends 2048 inside the request and the
    // other 952 as ordinary data. An empty write gives 0 and only performs the handshake.
    size_t early = std::min<size_t>(buf.size(), client_->max_early_data());
    std::string path = client_->path();
    // Path and headers are copied because the client shares them with other dials.
    HeaderSet headers = client_->headers();
    if (early > 0) {
      std::string encoded = EncodeRawURLBase64(buf.first(early));
      // Without a header name the text is appended to the path: "/ws" and the bytes "hi" give
      // "/wsaGk".
      if (client_->early_header().empty()) {
        path += encoded;
      } else {
        // The canonical name addresses the same map entry as a configured header of that name,
        // whose values are replaced rather than joined.
        headers[option::CanonicalHeaderName(client_->early_header())] = {encoded};
      }
    }
    auto conn = co_await client_->Handshake(ctx_, path, headers);
    Status st = Ok();
    // The remainder is written before Finish publishes the connection. Other writes are still
    // refused at this point, so none can slip in ahead of it.
    if (conn.ok() && early < buf.size()) {
      st = co_await (*conn)->Write(buf.subspan(early));
      if (!st.ok()) (*conn)->Close();
    }
    if (!conn.ok()) st = conn.error();
    Finish(st, conn.ok() ? *conn : nullptr);
    writing_ = false;
    co_return st;
  }

  void Close() override {
    // Closing before the first write: pending and later operations end with ErrClosed().
    std::weak_ptr<EarlyConn> weak = weak_from_this();
    // The state change is dispatched to the stream's executor, where the coroutines use the same
    // flags. The weak pointer keeps a queued call from prolonging the stream's life.
    asio::dispatch(ex_, [weak] {
      if (auto self = weak.lock(); self && !self->done_ && !self->writing_) {
        self->Finish(adapter::ErrClosed(), nullptr);
      }
    });
    if (conn_) conn_->Close();
  }

  // Addresses are empty until the handshake has succeeded, since no connection exists before that.
  Destination LocalAddr() const override { return conn_ ? conn_->LocalAddr() : Destination(); }
  Destination RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : Destination(); }
  Stream* Lower() override { return conn_.get(); }

 private:
  // The first call wins and later ones do nothing. The error or connection is stored before
  // `done_` is set and the readers are woken, so a reader that sees `done_` finds exactly one of
  // the two, given that success comes with a connection.
  void Finish(Status st, adapter::StreamPtr conn) {
    if (done_) return;
    if (!st.ok()) err_ = st.error();
    conn_ = st.ok() ? std::move(conn) : nullptr;
    done_ = true;
    created_.cancel();
  }

  std::shared_ptr<const Client> client_;
  Context ctx_;
  adapter::Executor ex_;
  asio::steady_timer created_;
  bool writing_ = false;
  bool done_ = false;
  std::optional<Error> err_;
  adapter::StreamPtr conn_;
};

asio::awaitable<Result<adapter::StreamPtr>> Client::DialContext(Context ctx) {
  // Here dial and handshake errors reach the caller directly. With early data this call touches no
  // network, and such errors first appear from Write or ReadSome.
  if (max_early_data_ == 0) co_return co_await Handshake(ctx, path_, headers_);
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<EarlyConn>(shared_from_this(), ctx, ex);
  co_return adapter::StreamPtr(conn);
}

class Server final : public HttpServerTransport {
 public:
  Server(Context ctx, common::tls::ServerConfigPtr tls,
         std::shared_ptr<adapter::V2RayServerTransportHandler> handler, std::string path,
         uint32_t max_early_data, std::string early_header)
      : HttpServerTransport(std::move(tls), false),
        ctx_(std::move(ctx)),
        handler_(std::move(handler)),
        path_(std::move(path)),
        max_early_data_(max_early_data),
        early_header_(std::move(early_header)) {}

 protected:
  // Works in stages: match the path, extract early data, check the upgrade headers, answer 101,
  // then run the handler. Each refusal returns at once, so NewConnection sees only upgraded
  // streams.
  asio::awaitable<void> ServeHTTP(adapter::StreamPtr conn, ReadHead req) override {
    Destination remote = conn->RemoteAddr();
    const HttpHead& head = req.head;
    std::string target = head.target;
    // Without a "?" find returns npos, and substr then takes the whole target.
    std::string escaped_path = target.substr(0, target.find('?'));
    auto unescaped = UnescapePath(escaped_path);
    // If unescaping fails, the raw path stands in so that the error message can still show it.
    std::string request_path = unescaped.ok() ? *unescaped : escaped_path;
    auto refuse = [&](int status, Error cause) {
      return InvalidRequest(*conn, *handler_, ctx_, remote, status, cause);
    };
    std::vector<uint8_t> early;
    // An exact match is required unless early data travels in the path, where the target is longer
    // than the configured path.
    if (max_early_data_ == 0 || !early_header_.empty()) {
      if (!unescaped.ok() || request_path != path_) {
        co_await refuse(404, Error::New("bad path: " + request_path));
        co_return;
      }
    }
    if (max_early_data_ != 0) {
      std::string encoded;
      if (!early_header_.empty()) {
        // A missing header leaves `encoded` empty, which is accepted as a connection without early
        // data.
        if (const std::string* v = head.Get(early_header_)) encoded = *v;
      } else {
        // Only the prefix has to match; what follows is the payload. For path "/ws", the target
        // "/wsaGk" yields "aGk", which decodes to "hi".
        if (target.compare(0, path_.size(), path_) != 0) {
          co_await refuse(404, Error::New("bad path: " + request_path));
          co_return;
        }
        encoded = target.substr(path_.size());
      }
      if (!encoded.empty()) {
        auto decoded = DecodeRawURLBase64(encoded);
        if (!decoded.ok()) {
          co_await refuse(400, Error::Wrap("decode early data", decoded.error()));
          co_return;
        }
        early = std::move(*decoded);
      }
    } else if (target.size() > escaped_path.size()) {
      // A query after the exact path is read as early data, which does not decode.
      auto decoded = DecodeRawURLBase64(target.substr(path_.size()));
      // Both outcomes lead to the 400 below; decoding only selects the cause that is reported.
      Error cause = decoded.ok() ? Error::New("unexpected data") : decoded.error();
      Error wrapped = Error::Wrap("decode early data", cause);
      co_await refuse(400, wrapped);
      co_return;
    }
    // The default server upgrade checks.
    Error bad = Error();
    const std::string* connection = head.Get("Connection");
    const std::string* upgrade = head.Get("Upgrade");
    const std::string* version = head.Get("Sec-WebSocket-Version");
    const std::string* key = head.Get("Sec-WebSocket-Key");
    std::string conn_lower;
    if (connection) {
      for (char c : *connection) conn_lower += static_cast<char>(std::tolower((unsigned char)c));
    }
    // The checks form one chain, so the first failing one sets the message. All answer 400 except
    // a wrong method, which changes this to 405.
    int status = 400;
    if (!connection || conn_lower.find("upgrade") == std::string::npos) {
      bad = Error::New(
          "websocket: the client is not using the websocket protocol: 'upgrade' "
          "token not found in 'Connection' header");
    } else if (!upgrade || !common::EqualFold(*upgrade, "websocket")) {
      bad = Error::New(
          "websocket: the client is not using the websocket protocol: 'websocket' "
          "token not found in 'Upgrade' header");
    } else if (head.method != "GET") {
      status = 405;
      bad = Error::New(
          "websocket: the client is not using the websocket protocol: request "
          "method is not GET");
    } else if (!version || *version != "13") {
      bad = Error::New(
          "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' "
          "header");
    } else if (!key || key->empty()) {
      bad = Error::New(
          "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is "
          "missing or blank");
    }
    if (!bad.ok()) {
      co_await refuse(status, Error::Wrap("upgrade websocket connection", bad));
      co_return;
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(*key) + "\r\n\r\n";
    Status st = co_await conn->Write(common::AsBytes(answer));
    if (!st.ok()) {
      // Passes 0 instead of an HTTP status, because writing the 101 answer has already been
      // attempted.
      co_await refuse(0, Error::Wrap("upgrade websocket connection", st.error()));
      co_return;
    }
    Destination source = SourceAddress(remote, head);
    // Bytes read past the request head and the decoded early data are passed separately: the
    // former are still raw frames, the latter is already plain payload.
    auto ws = NewConn(conn, source, Side::kServer, std::move(req.rest), std::move(early));
    adapter::ConnectionMetadata metadata;
    metadata.source = source;
    // Awaited, so this coroutine lasts until the handler's NewConnection returns.
    co_await handler_->NewConnection(ctx_, ws, metadata);
  }

 private:
  Context ctx_;
  std::shared_ptr<adapter::V2RayServerTransportHandler> handler_;
  std::string path_;
  // Acts as a switch on this side: non-zero turns on the reading of early data.
  uint32_t max_early_data_;
  std::string early_header_;
};

}  // namespace

Result<std::shared_ptr<adapter::V2RayClientTransport>> NewClient(
    const Context& ctx, std::shared_ptr<adapter::Dialer> dialer, common::tls::ConfigPtr tls,
    Destination server, const option::V2RayWebsocketOptions& options) {
  auto path = NormalizePath(options.path);
  if (!path.ok()) return Error::Wrap("parse path", path.error());
  HeaderSet headers = options.headers.Build();
  std::string host = server.ToString();
  // A configured Host replaces the server address in the request. The entry is then erased because
  // Handshake writes its own Host line, and leaving it would send two.
  if (auto it = headers.find("Host"); it != headers.end()) {
    if (!it->second.empty()) host = it->second.front();
    headers.erase(it);
  }
  if (headers.find("User-Agent") == headers.end()) headers["User-Agent"] = {kDefaultUserAgent};
  // Handshake speaks HTTP/1.1, so that protocol is offered through ALPN when the config names
  // none. An existing list is kept. The change is made on the shared config object itself.
  if (tls && tls->NextProtos().empty()) tls->SetNextProtos({"http/1.1"});
  return std::shared_ptr<adapter::V2RayClientTransport>(std::make_shared<Client>(
      std::move(dialer), std::move(tls), std::move(server), std::move(host), std::move(*path),
      std::move(headers), options.max_early_data, options.early_data_header_name));
}

std::shared_ptr<adapter::V2RayServerTransport> NewServer(
    const Context& ctx, const option::V2RayWebsocketOptions& options,
    common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  std::string path = options.path;
  // Request paths begin with a slash, so the configured one must as well for ServeHTTP to match
  // it: "ws" becomes "/ws" and an empty path becomes "/".
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return std::make_shared<Server>(ctx, std::move(tls), std::move(handler), std::move(path),
                                  options.max_early_data, options.early_data_header_name);
}

}  // namespace tarvex::transport::v2raywebsocket
