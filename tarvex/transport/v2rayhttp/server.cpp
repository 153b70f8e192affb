/*
 * Accepts connections from a listener, through TLS when a config is given, and turns requests that
 * match the configured host, path and method into byte streams for the handler. Serve starts
 * ServeConn for each connection, which looks at the first bytes and goes on to ServeHTTP1, where
 * the connection carries one request, or to ServeHTTP2, whose session calls ServeStream for its
 * streams. Both ways run Check, answer 200 with the configured headers and then call the handler's
 * NewConnection. One mutex guards the listeners, the waiting connections and the sessions, which
 * Close empties when it shuts the server down.
 */
#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/strings.h"
#include "tarvex/transport/v2rayhttp/http.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <charconv>
#include <map>
#include <mutex>

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/deadline.h"
#include "tarvex/common/http2/http2.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/transport/http1/http1.h"
#include "tarvex/transport/v2rayhttp/internal/common.h"

namespace tarvex::transport::v2rayhttp {

namespace {

namespace h2 = common::http2;
using http1::HttpHead;
using http1::ReadHead;

// Bounds the wait for the preface and the HTTP/1 head together, and then each single read of an
// announced body.
constexpr auto kHeaderReadTimeout = std::chrono::seconds(15);

// The server side of one HTTP/2 request: writes fail once the request handling has ended, and
// closing ends the answer (END_STREAM) rather than resetting it.
class ServerConn final : public adapter::OpaqueStream {
 public:
  // The base is initialized before stream_, so it takes its copy of the pointer before the move
  // empties the parameter.
  explicit ServerConn(h2::StreamPtr stream) : OpaqueStream(stream), stream_(std::move(stream)) {}
  ~ServerConn() override { Close(); }

  // Reading doesn't look at closed_; only the write side is cut off by it, and reads end when the
  // stream itself ends.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto n = co_await stream_->ReadSome(buf);
    if (!n.ok()) co_return internal::NormalizeError(n.error());
    co_return n;
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (closed_.load()) co_return adapter::ErrClosed();
    Status st = co_await stream_->Write(buf);
    if (!st.ok()) co_return internal::NormalizeError(st.error());
    co_return st;
  }
  // Half-close: closed_ stays false, so reading can go on and a later Close still lets the stream
  // go.
  asio::awaitable<Status> CloseWrite() override {
    if (closed_.load()) co_return adapter::ErrClosed();
    co_return co_await stream_->CloseWrite();
  }
  void Close() override {
    // The exchange in CloseWrapper lets one caller through, so the handler, the destructor and
    // ServeStream may all close without ending the stream twice.
    if (CloseWrapper()) End(stream_);
  }
  // Marks the request handling ended; true the first time.
  bool CloseWrapper() { return !closed_.exchange(true); }

  // Ends the answer, then lets the stream go (the peer is told to stop sending).
  static void End(h2::StreamPtr stream) {
    auto ex = stream->GetExecutor();
    // Close can't await, so the ending runs as its own coroutine. It holds the stream by shared
    // pointer and nothing of ServerConn, which may be destroyed before the coroutine runs.
    auto end = [stream]() -> asio::awaitable<void> {
      (void)co_await stream->CloseWrite();
      stream->Close();
    };
    asio::co_spawn(ex, std::move(end), asio::detached);
  }

 private:
  // The same stream as `lower_`, with its HTTP/2 calls.
  const h2::StreamPtr stream_;
  std::atomic<bool> closed_{false};
};

class Server final : public adapter::V2RayServerTransport,
                     public std::enable_shared_from_this<Server> {
 public:
  Server(Context ctx, common::tls::ServerConfigPtr tls,
         std::shared_ptr<adapter::V2RayServerTransportHandler> handler,
         const option::V2RayHTTPOptions& options)
      : ctx_(std::move(ctx)), tls_(std::move(tls)), handler_(std::move(handler)) {
    for (size_t i = 0; i < options.host.size(); ++i) hosts_.push_back(options.host[i]);
    path_ = options.path;
    // Request paths begin with a slash, so the prefix must too: "ray" becomes "/ray", and an empty
    // path becomes "/", which matches all paths that begin with a slash.
    if (path_.empty() || path_[0] != '/') path_.insert(path_.begin(), '/');
    method_ = options.method;
    headers_ = options.headers.Build();
    session_options_.idle_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.idle_timeout.chrono());
    // The same header ceiling that ReadHttpHead gets for HTTP/1.
    session_options_.max_header_list_size = http1::kMaxHeaderBytes;
  }

  std::vector<std::string> Network() const override { return {"tcp"}; }
  asio::awaitable<Status> ServePacket(adapter::PacketConnPtr) override {
    co_return common::tls::ErrInvalidArgument();
  }

  // Takes the lists under the lock and closes their members after it. Locking the weak pointers
  // yields strong ones, which keep each object alive until its Close; those already gone are
  // skipped. A second call finds the lists empty. HTTP/1 connections already handed to the handler
  // are no longer listed and stay open.
  Status Close() override {
    std::vector<adapter::ListenerPtr> listeners;
    std::vector<adapter::StreamPtr> conns;
    std::vector<std::shared_ptr<h2::ServerSession>> sessions;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      listeners.swap(listeners_);
      for (auto& [k, w] : pending_) {
        if (auto c = w.lock()) conns.push_back(std::move(c));
      }
      pending_.clear();
      for (auto& [k, w] : sessions_) {
        if (auto s = w.lock()) sessions.push_back(std::move(s));
      }
      sessions_.clear();
    }
    for (auto& l : listeners) l->Close();
    for (auto& c : conns) c->Close();
    for (auto& s : sessions) s->Close();
    return Ok();
  }

  asio::awaitable<Status> Serve(adapter::ListenerPtr listener) override {
    // HTTP/2 must be offered in the TLS negotiation for clients to choose it: a list of just
    // "http/1.1" becomes "h2", "http/1.1", while a list that already has "h2" keeps its order. The
    // change is made in the shared config.
    if (tls_) {
      auto protos = tls_->NextProtos();
      if (protos.empty()) {
        tls_->SetNextProtos({"h2", "http/1.1"});
      } else if (std::find(protos.begin(), protos.end(), "h2") == protos.end()) {
        protos.insert(protos.begin(), "h2");
        tls_->SetNextProtos(protos);
      }
      listener = common::tls::NewListener(listener, tls_);
    }
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock as the insertion: either Close finds this listener in the
      // list, or this call sees closed_ and closes it itself.
      if (closed_) {
        listener->Close();
        co_return adapter::ErrClosed();
      }
      listeners_.push_back(listener);
    }
    while (true) {
      auto conn = co_await listener->Accept();
      // A failed accept ends Serve with that error; there is no retry.
      if (!conn.ok()) co_return conn.error();
      if (!Track(*conn)) {
        (*conn)->Close();
        co_return adapter::ErrClosed();
      }
      // The coroutine holds the server alive for as long as the connection is served, and running
      // apart from this loop it lets a slow client delay only itself.
      auto self = shared_from_this();
      auto task = [self, c = *conn]() -> asio::awaitable<void> { co_await self->ServeConn(c); };
      asio::co_spawn((*conn)->GetExecutor(), std::move(task), asio::detached);
    }
  }

 private:
  // Registers a connection whose request is not yet handed on, so that Close can reach it. False
  // means the server is already closed and the caller must close the connection.
  bool Track(const adapter::StreamPtr& conn) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    pending_[conn.get()] = conn;
    return true;
  }
  void Release(adapter::Stream* conn) {
    std::lock_guard lock(mu_);
    pending_.erase(conn);
  }

  // The raw stream is the key in pending_, so Release is given that pointer, not the wrapper made
  // here. Holding raw in this coroutine keeps the address from being reused while it is a key.
  asio::awaitable<void> ServeConn(adapter::StreamPtr raw) {
    Destination remote = raw->RemoteAddr();
    adapter::StreamPtr conn = adapter::WithReadDeadline(raw);
    // One deadline for both sniffing and the HTTP/1 head, as it isn't renewed between them: a
    // client that takes 10 seconds over its first bytes has 5 left for the rest.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + kHeaderReadTimeout);
    auto sniff = co_await h2::SniffPreface(*conn);
    if (!sniff.ok()) {
      Release(raw.get());
      conn->Close();
      co_return;
    }
    if (sniff->http2) {
      conn->SetReadDeadline(std::nullopt);
      // Sniffing has consumed bytes from the connection; the buffered stream gives them back
      // first, so the session sees the preface from its start.
      co_await ServeHTTP2(raw.get(), adapter::NewBufferedStream(conn, std::move(sniff->read)),
                          remote);
      co_return;
    }
    conn = adapter::NewBufferedStream(conn, std::move(sniff->read));
    auto head = co_await http1::ReadHttpHead(*conn, http1::kMaxHeaderBytes, true);
    conn->SetReadDeadline(std::nullopt);
    if (!head.ok()) {
      // An empty answer means that the failure gets no reply and the connection is just closed.
      std::string answer = http1::HeadFailureResponse(head.error());
      if (!answer.empty()) (void)co_await conn->Write(common::AsBytes(answer));
      Release(raw.get());
      conn->Close();
      co_return;
    }
    co_await ServeHTTP1(raw.get(), conn, std::move(*head), remote);
  }

  asio::awaitable<void> Refuse(adapter::Stream& conn, const Destination& remote, int status,
                               Error cause) {
    co_await http1::InvalidRequest(conn, *handler_, ctx_, remote, status, cause);
  }

  // The checks both protocols share; an error with the status to answer, or none.
  std::pair<int, Error> Check(const std::string& host, const std::string& target,
                              const std::string& method) const {
    // An empty host list admits any host; otherwise the whole string must equal an entry. The
    // first check that fails sets the status: 400 for the host, 404 for path or method.
    if (!hosts_.empty() && std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
      return {400, Error::New("bad host: " + host)};
    }
    // The query is cut off before unescaping, so an escaped question mark stays part of the path.
    // With path_ "/ray", the target "/ray%2F1?x=2" is compared as "/ray/1" and passes as a prefix
    // match. A path that can't be unescaped is refused, and its escaped form serves only the
    // message.
    std::string escaped = target.substr(0, target.find('?'));
    auto path = http1::UnescapePath(escaped);
    std::string request_path = path.ok() ? *path : escaped;
    if (!path.ok() || request_path.compare(0, path_.size(), path_) != 0) {
      return {404, Error::New("bad path: " + request_path)};
    }
    if (!method_.empty() && method != method_) return {404, Error::New("bad method: " + method)};
    return {0, Error()};
  }

  asio::awaitable<void> ServeHTTP1(adapter::Stream* raw, adapter::StreamPtr conn, ReadHead req,
                                   Destination remote) {
    // Refers into req, which lives in the coroutine frame. Moving req.rest out below leaves the
    // head intact for SourceAddress at the end.
    const HttpHead& head = req.head;
    const std::string* host = head.Get("Host");
    auto [status, refusal] = Check(host ? *host : "", head.target, head.method);
    if (refusal) {
      Release(raw);
      co_await Refuse(*conn, remote, status, refusal);
      co_return;
    }
    // A body announced with the request comes first in the stream.
    std::vector<uint8_t> prefix = std::move(req.rest);
    if (const std::string* length = head.Get("Content-Length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
      Error failure;
      // The whole value must be digits that fit 64 bits: "12x", "-1" and an empty value are
      // refused.
      if (ec != std::errc() || end != length->data() + length->size()) {
        failure = Error::New("http: invalid Content-Length");
      } else if (n > kMaxRequestBody) {
        failure = Error::New("http: request body too large");
      }
      std::vector<uint8_t> chunk(16 << 10);
      // Reads until the announced length is there, counting what arrived with the head: with
      // length 5 and 3 bytes in hand, one more read may be enough. A read may bring bytes beyond
      // the body; they stay in prefix, in order, and reach the handler too.
      while (!failure && prefix.size() < n) {
        // Renewed for each read, so it limits silence, not the time for the whole body.
        conn->SetReadDeadline(std::chrono::steady_clock::now() + kHeaderReadTimeout);
        auto r = co_await conn->ReadSome(chunk);
        if (!r.ok()) {
          failure = r.error();
          break;
        }
        prefix.insert(prefix.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*r));
      }
      conn->SetReadDeadline(std::nullopt);
      if (failure) {
        Release(raw);
        co_await Refuse(*conn, remote, 0, Error::Wrap("read request", failure));
        co_return;
      }
    }
    std::string answer = "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n";
    for (const auto& [name, values] : headers_) {
      // A header configured with several values is sent once, with the last of them. No length is
      // announced, so the answer's body runs until the connection closes.
      if (!values.empty()) answer += name + ": " + values.back() + "\r\n";
    }
    answer += "\r\n";
    Status st = co_await conn->Write(common::AsBytes(answer));
    // Kept pending until the answer is written, so Close can still break off a stalled write. From
    // here the connection is the handler's.
    Release(raw);
    if (!st.ok()) {
      conn->Close();
      co_return;
    }
    adapter::ConnectionMetadata metadata;
    metadata.source = http1::SourceAddress(remote, head);
    co_await handler_->NewConnection(ctx_, adapter::NewBufferedStream(conn, std::move(prefix)),
                                     metadata);
  }

  asio::awaitable<void> ServeHTTP2(adapter::Stream* raw, adapter::StreamPtr conn,
                                   Destination remote) {
    // Weak, so that the session's handler doesn't itself keep the server alive.
    std::weak_ptr<Server> weak = shared_from_this();
    auto handler = [weak, remote](h2::StreamPtr stream) -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await self->ServeStream(std::move(stream), remote);
    };
    auto session = h2::ServerSession::New(conn, std::move(handler), session_options_);
    Release(raw);
    if (!session.ok()) {
      conn->Close();
      co_return;
    }
    {
      std::lock_guard lock(mu_);
      // Between Release and this insertion the connection is in neither map, so a Close in that
      // gap can't find it; closed_ tells of it here.
      if (closed_) {
        (*session)->Close();
        co_return;
      }
      sessions_[session->get()] = *session;
    }
    (void)co_await (*session)->Serve();
    // The local session pointer still holds the object, so its address is a valid key. If Close
    // has emptied the map already, erasing does nothing.
    std::lock_guard lock(mu_);
    sessions_.erase(session->get());
  }

  asio::awaitable<void> ServeStream(h2::StreamPtr stream, Destination remote) {
    const h2::Request& request = stream->request();
    std::string host = request.authority;
    // The authority wins; the host header is used only when the authority is empty.
    if (host.empty()) {
      if (const std::string* h = h2::FindHeader(request.headers, "host")) host = *h;
    }
    auto [status, refusal] = Check(host, request.path, request.method);
    if (refusal) {
      h2::Response answer;
      answer.status = status;
      (void)co_await stream->Respond(std::move(answer), true);
      handler_->NewError(ctx_,
                         Error::Wrap("process connection from " + remote.ToString(), refusal));
      co_return;
    }
    h2::Response answer;
    answer.status = 200;
    answer.headers.push_back(h2::Header{"cache-control", "no-store"});
    for (const auto& [name, values] : headers_) {
      if (!values.empty()) answer.headers.push_back(h2::Header{name, values.back()});
    }
    // The handler is called only once the answer's headers are out; a stream that fails here is
    // dropped.
    if (!(co_await stream->Respond(std::move(answer))).ok()) co_return;
    // Copies the request's headers into the HTTP/1 form, so SourceAddress serves both protocols.
    HttpHead head;
    for (const auto& h : request.headers) head.headers.emplace_back(h.name, h.value);
    adapter::ConnectionMetadata metadata;
    metadata.source = http1::SourceAddress(remote, head);
    // The request lasts as long as NewConnection does: once that returns, the stream is ended, and
    // a handler that kept conn gets ErrClosed on writing. It must not return while it still has
    // data to send.
    auto conn = std::make_shared<ServerConn>(stream);
    co_await handler_->NewConnection(ctx_, conn, metadata);
    // No write reaches the answer after the request has ended.
    if (conn->CloseWrapper()) ServerConn::End(stream);
  }

  Context ctx_;
  common::tls::ServerConfigPtr tls_;
  std::shared_ptr<adapter::V2RayServerTransportHandler> handler_;
  std::vector<std::string> hosts_;
  std::string path_;
  std::string method_;
  std::map<std::string, std::vector<std::string>> headers_;
  h2::SessionOptions session_options_;

  // Guards the fields below it.
  std::mutex mu_;
  // Set by Close and not reset, so a closed server can't serve again.
  bool closed_ = false;
  std::vector<adapter::ListenerPtr> listeners_;
  // Connections from accept until their request is handed on, refused or failed. Weak, so the map
  // doesn't keep them open.
  std::map<adapter::Stream*, std::weak_ptr<adapter::Stream>> pending_;
  std::map<h2::ServerSession*, std::weak_ptr<h2::ServerSession>> sessions_;
};

}  // namespace

std::shared_ptr<adapter::V2RayServerTransport> NewServer(
    const Context& ctx, common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler,
    const option::V2RayHTTPOptions& options) {
  // The server must be owned by a shared pointer, as Serve and ServeHTTP2 call shared_from_this.
  return std::make_shared<Server>(ctx, std::move(tls), std::move(handler), options);
}

}  // namespace tarvex::transport::v2rayhttp
