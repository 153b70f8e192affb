/*
 * Runs a small HTTP and WebSocket server around one handler. Listen binds a socket and starts the
 * accept loop, which gives each connection a Session on a strand of its own. A session reads a
 * request, fills an Exchange with it and awaits the handler, which answers through Reply or
 * Stream; then it reads the next request, or closes if the connection was streamed on, failed or
 * is not kept alive. The server, the accept loop and the sessions share one State, whose mutex
 * guards the closed flag and the session set. Close may return before the sessions have ended.
 */
#include "tarvex/experimental/clashapi/internal/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <mutex>
#include <set>

#include "tarvex/common/http_chunked.h"
#include "tarvex/common/strings.h"

namespace tarvex::experimental::clashapi::internal {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Set once before a request is read and once before a reply is written. It is a deadline for that
// whole step and is not renewed by progress: header and body together must arrive within 120
// seconds.
constexpr auto kIdleTimeout = std::chrono::seconds(120);

// Decodes %XX and copies other characters, so "a%2Fb" gives "a/b"; "+" is left to the caller. A
// cut-off or non-hex escape such as "%4" or "%zz" returns false, and `out` then holds only the
// part before it.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      return false;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return true;
}

}  // namespace

// Splits the path at slashes first and decodes each piece afterwards, so an encoded slash stays
// inside its segment. "/a/b/?x=1" gives the segments "a", "b" and "" with x=1 in the query; the
// empty last segment keeps the trailing slash visible. A bare "/" gives no segments.
void ParseTarget(std::string_view target, std::vector<std::string>& segments,
                 std::multimap<std::string, std::string>& query) {
  segments.clear();
  query.clear();
  std::string_view path = target;
  std::string_view raw_query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    raw_query = target.substr(q + 1);
  }
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() || target.substr(0, 1) == "/") {
    size_t start = 0;
    if (!path.empty()) {
      for (;;) {
        size_t slash = path.find('/', start);
        std::string_view raw = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        std::string decoded;
        // A segment with a malformed escape is kept as it was sent, whereas a query pair with one
        // is dropped below.
        segments.push_back(PercentDecode(raw, decoded) ? decoded : std::string(raw));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
        if (start == path.size()) {
          segments.emplace_back();
          break;
        }
      }
    }
  }
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Query forms write a blank as "+".
    for (auto* s : {&key, &value}) {
      for (auto& c : *s) {
        if (c == '+') c = ' ';
      }
    }
    std::string k, v;
    if (!PercentDecode(key, k) || !PercentDecode(value, v)) continue;
    query.emplace(std::move(k), std::move(v));
  }
}

// A missing key and a key with an empty value both give an empty string; a caller that must tell
// them apart asks HasQuery, as QueryDNS does.
std::string Exchange::Query(std::string_view name) const {
  auto it = query_.find(std::string(name));
  return it == query_.end() ? "" : it->second;
}

// The first matching field wins, and a missing one cannot be told from an empty one.
std::string Exchange::Header(std::string_view name) const {
  for (const auto& [k, v] : request_headers_) {
    if (common::EqualFold(k, name)) return v;
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Sessions.

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(asio::any_io_executor ex, Handler h) : executor(std::move(ex)), handler(std::move(h)) {}

  asio::any_io_executor executor;
  Handler handler;
  std::mutex mu;
  // Goes from false to true once, under `mu`, and is never set back, so a closed server cannot be
  // opened again.
  bool closed = false;
  std::optional<tcp::acceptor> acceptor;
  std::set<std::shared_ptr<Session>> sessions;

  asio::awaitable<void> Accept();
  // Runs when a session ends. If Close has already emptied the set, the erase finds nothing and
  // does no harm.
  void Remove(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(mu);
    sessions.erase(session);
  }
};

// One client connection. Its members have no lock: the coroutine, the readiness callback and the
// posted shutdown all run on the strand the socket was accepted on.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::State> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  asio::awaitable<void> Run() {
    // Keeps the session alive until the coroutine ends, even after the server's set has let go of
    // it.
    auto self = shared_from_this();
    for (;;) {
      // A parser serves one message, so each round makes a new one; bytes of a following request
      // that were already received wait in buffer_.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      parser.header_limit(16 * 1024);
      stream_.expires_after(kIdleTimeout);
      auto ec = co_await ReadRequest(parser);
      if (ec == http::error::body_limit) {
        Exchange refused(this);
        // The rest of the oversized body is still unread and would be taken for the next request,
        // so the connection cannot be used again.
        keep_alive_ = false;
        co_await refused.Reply(413, R"({"message":"Body too large"})");
        break;
      }
      // A closed connection, a timeout and malformed input all end the session here without a
      // reply.
      if (ec) break;
      request_ = parser.release();
      keep_alive_ = request_.keep_alive();
      Exchange exchange(this);
      exchange.method_ = std::string(request_.method_string());
      exchange.target_ = std::string(request_.target());
      ParseTarget(exchange.target_, exchange.segments_, exchange.query_);
      for (const auto& field : request_) {
        exchange.request_headers_.emplace_back(std::string(field.name_string()),
                                               std::string(field.value()));
      }
      // Only the body is moved out. The header stays in request_, because Reply needs its version
      // and the WebSocket accept needs its fields.
      exchange.body_ = std::move(request_.body());
      // Lifts the read deadline so that a slow handler does not lose the connection; Reply sets a
      // new one for its write.
      stream_.expires_never();
      co_await server_->handler(exchange);
      // Has to come before the next read, since it may cancel pending operations on the socket.
      StopWatchingClient();
      if (!exchange.answered_) co_await exchange.Reply(500, R"({"message":"no answer"})");
      if (taken_ || !keep_alive_ || failed_) break;
    }
    Shutdown();
    server_->Remove(self);
  }

  // The context of `Exchange::ClientContext`. On the session's strand, while the handler runs.
  Context WatchClient(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    client_cancels_.push_back(cancel);
    if (!watching_ && !moved_) {
      watching_ = true;
      auto& socket = stream_.socket();
      socket.async_wait(
          tcp::socket::wait_read,
          [self = shared_from_this(), generation = watch_generation_](
              const boost::system::error_code& ec) { self->ClientReadable(generation, ec); });
    }
    return ctx;
  }

  // Reads one request. A chunked body is decoded here rather than by the parser, whose chunk
  // reading bounds neither chunk headers nor trailers; other bodies are read by the parser.
  asio::awaitable<boost::system::error_code> ReadRequest(
      http::request_parser<http::string_body>& parser) {
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser,
                                                    asio::as_tuple(asio::use_awaitable));
    // A request without a body is complete after its header.
    if (ec || parser.is_done()) co_return ec;
    if (!parser.chunked()) {
      auto [body_ec, body_n] =
          co_await http::async_read(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      co_return body_ec;
    }
    ChunkedDecoder decoder(kMaxRequestBody);
    for (;;) {
      auto data = buffer_.data();
      // Decodes before reading more, because the header read may already have brought part or all
      // of the body into buffer_.
      auto used = decoder.Decode(
          std::span(static_cast<const uint8_t*>(data.data()), data.size()), parser.get().body());
      // The two codes end differently in Run: body_limit is answered with 413, while a bad chunk
      // closes the connection without a reply.
      if (!used.ok()) co_return decoder.too_large() ? http::error::body_limit : http::error::bad_chunk;
      // Removes only what the decoder used, so a request sent right behind this body stays in the
      // buffer.
      buffer_.consume(*used);
      if (decoder.done()) co_return boost::system::error_code();
      auto [read_ec, read_n] = co_await stream_.async_read_some(
          buffer_.prepare(16 * 1024), asio::as_tuple(asio::use_awaitable));
      if (read_ec) co_return read_ec;
      buffer_.commit(read_n);
    }
  }

  // From any thread.
  void Close() {
    // The socket belongs to the strand, so the work is posted there; the captured pointer keeps
    // the session alive until it has run.
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
  }

  asio::awaitable<void> Reply(Exchange& ex, int status, std::string body,
                              const std::string& content_type,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
    // Set before the first suspension, so a later Reply or Stream on the same exchange does
    // nothing.
    ex.answered_ = true;
    http::response<http::string_body> res(static_cast<http::status>(status), request_.version());
    for (const auto& [k, v] : ex.extra_headers_) res.insert(k, v);
    for (const auto& [k, v] : headers) res.insert(k, v);
    // set replaces a Content-Type that the header lists may have added, whereas insert keeps
    // duplicates.
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    // prepare_payload adds the Content-Length, which replies with 204 or 304 go without.
    if (status != 204 && status != 304) res.prepare_payload();
    res.keep_alive(keep_alive_);
    stream_.expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_write(stream_, res, asio::as_tuple(asio::use_awaitable));
    if (ec) failed_ = true;
  }

  // Hands the connection to `produce`, which calls its Send for each report until that returns
  // false. Upgrade requests get WebSocket text messages, others one endless chunked response. The
  // connection is not used for another request afterwards.
  asio::awaitable<void> Stream(Exchange& ex,
                               std::function<asio::awaitable<void>(Exchange::Send)> produce) {
    ex.answered_ = true;
    taken_ = true;
    // The stream has no set end, and a WebSocket stream keeps timers of its own that an active
    // tcp_stream deadline would disturb.
    stream_.expires_never();
    if (ex.IsWebSocketUpgrade()) {
      websocket::stream<beast::tcp_stream> ws(std::move(stream_));
      // From here stream_ is moved from. The flag keeps WatchClient, StopWatchingClient and
      // Shutdown away from it.
      moved_ = true;
      // Pings keep a listening client's stream open: a stream client never sends on its own.
      auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
      timeouts.keep_alive_pings = true;
      ws.set_option(timeouts);
      auto extra = ex.extra_headers_;
      ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
        for (const auto& [k, v] : extra) res.insert(k, v);
      }));
      auto [ec] = co_await ws.async_accept(request_, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ws_ = &ws;
      ws.text(true);
      bool gone = false;
      // Takes the report by value so that the text lives in the coroutine's frame until the write
      // is done. Each report ends in a newline, and the first failed write makes the later calls
      // return false at once.
      Exchange::Send send = [&ws, &gone](std::string report) -> asio::awaitable<bool> {
        if (gone) co_return false;
        report.push_back('\n');
        auto [e, n] =
            co_await ws.async_write(asio::buffer(report), asio::as_tuple(asio::use_awaitable));
        if (e) gone = true;
        co_return !e;
      };
      // Beast handles pings, pongs and close frames only while a read is pending, so this loop
      // must run beside the producer. Messages from the client are discarded.
      auto read_until_closed = [&ws, &gone]() -> asio::awaitable<void> {
        beast::flat_buffer sink;
        for (;;) {
          sink.clear();
          auto [e, n] = co_await ws.async_read(sink, asio::as_tuple(asio::use_awaitable));
          if (e) break;
        }
        gone = true;
      };
      // Whichever side ends first cancels the other, so a producer that is waiting for its next
      // report also stops when the client leaves.
      co_await (produce(send) || read_until_closed());
      // `ws` is a local of this coroutine; the pointer must be cleared before it goes out of
      // scope.
      ws_ = nullptr;
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
      co_return;
    }
    http::response<http::empty_body> res(http::status::ok, request_.version());
    for (const auto& [k, v] : ex.extra_headers_) res.insert(k, v);
    res.set(http::field::content_type, "application/json");
    res.chunked(true);
    // Only the header goes through the serializer. The body is written by hand, one chunk for each
    // report.
    http::response_serializer<http::empty_body> sr(res);
    auto [ec, n] =
        co_await http::async_write_header(stream_, sr, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    bool gone = false;
    Exchange::Send send = [this, &gone](std::string report) -> asio::awaitable<bool> {
      if (gone) co_return false;
      report.push_back('\n');
      auto [e, m] = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(report)),
                                               asio::as_tuple(asio::use_awaitable));
      if (e) gone = true;
      co_return !e;
    };
    // Reads only to notice the end of the connection; bytes that arrive are thrown away.
    auto read_until_closed = [this, &gone]() -> asio::awaitable<void> {
      std::array<char, 512> sink;
      for (;;) {
        auto [e, m] = co_await stream_.async_read_some(asio::buffer(sink),
                                                       asio::as_tuple(asio::use_awaitable));
        if (e) break;
      }
      gone = true;
    };
    co_await (produce(send) || read_until_closed());
  }

 private:
  // The client's side of the connection became readable (or failed) while a handler runs: an
  // end or an error means the client left; bytes mean its next request, which is not ours.
  void ClientReadable(uint64_t generation, const boost::system::error_code& ec) {
    // A wait cancelled too late can still call back. Its generation is then behind the current
    // one, so it cannot touch the contexts of a newer request.
    if (generation != watch_generation_ || !watching_) return;
    watching_ = false;
    bool gone = static_cast<bool>(ec);
    if (!gone) {
      char byte;
      boost::system::error_code peek_error;
      // Peeking leaves the byte in the socket, where the next ReadRequest will find it.
      size_t n =
          stream_.socket().receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_error);
      gone = n == 0 || (peek_error && peek_error != asio::error::would_block);
    }
    if (gone) {
      for (auto& cancel : client_cancels_) cancel();
    }
  }

  // The handler returned: its client contexts end, and a pending watch is dropped.
  void StopWatchingClient() {
    for (auto& cancel : client_cancels_) cancel();
    client_cancels_.clear();
    ++watch_generation_;
    if (watching_) {
      watching_ = false;
      boost::system::error_code ignored;
      // cancel ends all pending operations on the socket. The readiness wait is the only one here,
      // as the handler has returned and the next read has not begun.
      if (!moved_) stream_.socket().cancel(ignored);
    }
  }

  // Closes whichever object owns the socket now, the WebSocket stream or stream_. Pending
  // operations then fail, which brings Run to its end. A second call only yields errors that are
  // ignored.
  void Shutdown() {
    beast::error_code ignored;
    if (ws_ != nullptr) {
      auto& socket = beast::get_lowest_layer(*ws_).socket();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      return;
    }
    if (moved_) return;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  // Lives across requests: bytes received beyond the end of one request are the start of the next.
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  // Set only while Stream runs a WebSocket, so that Shutdown can reach the socket that moved
  // there.
  websocket::stream<beast::tcp_stream>* ws_ = nullptr;
  std::shared_ptr<HttpServer::State> server_;
  bool keep_alive_ = true;
  // Stream had the connection; Run closes it when the handler returns.
  bool taken_ = false;
  bool failed_ = false;
  bool moved_ = false;  // the connection went to a WebSocket stream
  // The client watch of `WatchClient`: the cancels of the contexts handed out for the current
  // request, whether a readiness wait is pending, and which request it belongs to.
  std::vector<CancelFunc> client_cancels_;
  bool watching_ = false;
  uint64_t watch_generation_ = 0;
};

asio::awaitable<void> Exchange::Reply(int status, std::string body, std::string content_type,
                                      std::vector<std::pair<std::string, std::string>> headers) {
  // The first answer wins, and a second one is dropped without an error.
  if (answered_) co_return;
  co_await session_->Reply(*this, status, std::move(body), content_type, headers);
}

Context Exchange::ClientContext(const Context& parent) { return session_->WatchClient(parent); }

asio::awaitable<void> Exchange::Stream(std::function<asio::awaitable<void>(Send)> produce) {
  if (answered_) co_return;
  co_await session_->Stream(*this, std::move(produce));
}

asio::awaitable<void> HttpServer::State::Accept() {
  auto self = shared_from_this();
  for (;;) {
    // A strand for each connection keeps its callbacks from running at the same time while
    // different connections still run in parallel.
    auto strand = asio::make_strand(executor);
    auto [ec, socket] =
        co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lock(mu);
      if (closed || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto session = std::make_shared<Session>(std::move(socket), self);
    {
      std::lock_guard lock(mu);
      // Checked under the same lock that Close holds while it takes the set, so no session can be
      // added after that and be missed.
      if (closed) co_return;
      sessions.insert(session);
    }
    asio::co_spawn(strand, session->Run(), asio::detached);
  }
}

HttpServer::HttpServer(asio::any_io_executor executor, Handler handler)
    : state_(std::make_shared<State>(std::move(executor), std::move(handler))) {}

HttpServer::~HttpServer() { Close(); }

Result<std::string> HttpServer::Listen(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
  } else {
    auto address = asio::ip::make_address(host, ec);
    if (ec) return Error::New("invalid listen address " + host);
    endpoint = tcp::endpoint(address, port);
  }
  auto strand = asio::make_strand(state_->executor);
  tcp::acceptor acceptor(strand);
  acceptor.open(endpoint.protocol(), ec);
  // With no host the socket is IPv6 on all interfaces; turning v6_only off lets it take IPv4
  // clients too. The option has to be set before the bind.
  if (!ec && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::FromCode(ec);
  auto bound = acceptor.local_endpoint(ec);
  std::string text = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                             : bound.address().to_string();
  text += ":" + std::to_string(bound.port());
  {
    std::lock_guard lock(state_->mu);
    // Must be in place before the accept loop starts, which reads the acceptor from the state.
    state_->acceptor.emplace(std::move(acceptor));
  }
  asio::co_spawn(strand, state_->Accept(), asio::detached);
  return text;
}

// Works once; further calls, such as the destructor's after an explicit Close, return at once. It
// only posts the closing work, so a handler may still be running when it returns, and whatever the
// handler refers to must live longer.
void HttpServer::Close() {
  std::set<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    if (state_->acceptor) {
      auto* acceptor = &*state_->acceptor;
      // The acceptor is closed on its own strand, where the accept loop runs. Capturing the state
      // keeps the acceptor behind the pointer alive until then.
      asio::post(acceptor->get_executor(), [state = state_, acceptor] {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      });
    }
    // Empties the set under the lock and closes the sessions after releasing it, so sessions that
    // are ending can take the lock in Remove meanwhile.
    sessions.swap(state_->sessions);
  }
  for (const auto& s : sessions) s->Close();
}

}  // namespace tarvex::experimental::clashapi::internal
