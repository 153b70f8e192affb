/*
 * Carries a raw byte stream behind one HTTP/1.1 upgrade exchange, with no framing afterwards.
 * NewClient composes the request head once; each dial connects, adds TLS if configured, sends that
 * head and checks the answer before the caller gets the stream. ServeHTTP checks a parsed request,
 * then answers 101 and hands the connection to the handler, or refuses it with a status and a
 * reported cause.
 */
#include "tarvex/transport/v2rayhttpupgrade/httpupgrade.h"

#include <chrono>
#include <mutex>

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/deadline.h"
#include "tarvex/common/strings.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/transport/http1/http1.h"

namespace tarvex::transport::v2rayhttpupgrade {

namespace {

using namespace http1;  // the shared HTTP/1.1 pieces

class Client final : public adapter::V2RayClientTransport {
 public:
  Client(std::shared_ptr<adapter::Dialer> dialer, common::tls::ConfigPtr tls, Destination server,
         std::string request_head)
      : dialer_(std::move(dialer)),
        tls_(std::move(tls)),
        server_(std::move(server)),
        request_head_(std::move(request_head)) {}

  Status Close() override { return Ok(); }

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx) override {
    auto tcp = co_await dialer_->DialContext(ctx, "tcp", server_);
    if (!tcp.ok()) co_return tcp.error();
    adapter::StreamPtr conn = *tcp;
    if (tls_) {
      auto t = co_await common::tls::ClientHandshake(ctx, conn, tls_);
      if (!t.ok()) co_return t.error();
      conn = *t;
    }
    // The exchange gets the same 15 s bound as the WebSocket handshake.
    conn = adapter::WithReadDeadline(conn);
    // An absolute point in time set before the write, so time spent sending counts against the
    // wait for the answer.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
    Status st = co_await conn->Write(common::AsBytes(request_head_));
    if (!st.ok()) {
      conn->Close();
      co_return st.error();
    }
    auto answer = co_await ReadHttpHead(*conn, 1 << 20, false);
    // Lifted before the stream is handed out; otherwise the caller's reads would start failing 15
    // s after the dial.
    conn->SetReadDeadline(std::nullopt);
    if (!answer.ok()) {
      conn->Close();
      co_return answer.error();
    }
    const HttpHead& head = answer->head;
    const std::string* connection = head.Get("Connection");
    const std::string* upgrade = head.Get("Upgrade");
    // Each value must be the one word in any letter case: "UPGRADE" passes, "keep-alive, Upgrade"
    // does not, even with status 101.
    if (head.status != 101 || !connection || !common::EqualFold(*connection, "upgrade") || !upgrade ||
        !common::EqualFold(*upgrade, "websocket")) {
      conn->Close();
      co_return Error::New("v2ray-http-upgrade: unexpected status: " + std::to_string(head.status) +
                           " " + head.reason);
    }
    // Stream bytes may arrive together with the answer. With "data" behind the blank line, the
    // caller's first read must yield "data", so the rest is put in front of the connection.
    if (!answer->rest.empty()) co_return adapter::NewBufferedStream(conn, std::move(answer->rest));
    co_return conn;
  }

 private:
  std::shared_ptr<adapter::Dialer> dialer_;
  common::tls::ConfigPtr tls_;
  Destination server_;
  std::string request_head_;
};

class Server final : public HttpServerTransport {
 public:
  Server(Context ctx, common::tls::ServerConfigPtr tls,
         std::shared_ptr<adapter::V2RayServerTransportHandler> handler, std::string host,
         std::string path)
      : HttpServerTransport(std::move(tls), true),
        ctx_(std::move(ctx)),
        handler_(std::move(handler)),
        host_(std::move(host)),
        path_(std::move(path)) {}

 protected:
  // The first failed check decides the answer: a POST to a wrong path is reported as a bad path,
  // not a bad method. Each refusal is awaited before returning, since `refuse` refers to locals of
  // this coroutine.
  asio::awaitable<void> ServeHTTP(adapter::StreamPtr conn, ReadHead req) override {
    Destination remote = conn->RemoteAddr();
    const HttpHead& head = req.head;
    auto refuse = [&](int status, Error cause) {
      return InvalidRequest(*conn, *handler_, ctx_, remote, status, cause);
    };
    const std::string* host = head.Get("Host");
    std::string request_host = host ? *host : "";
    // An empty configured host accepts any. Otherwise the match is exact, port and letter case
    // included, and a missing Host counts as empty.
    if (!host_.empty() && request_host != host_) {
      co_await refuse(400, Error::New("bad host: " + request_host));
      co_return;
    }
    // The query is cut off before decoding, so "/abc?x=1" is matched as "/abc" while an encoded
    // question mark stays part of the path.
    std::string escaped = head.target.substr(0, head.target.find('?'));
    auto path = UnescapePath(escaped);
    // A path that fails to decode is refused below; its escaped text is kept for the error
    // message.
    std::string request_path = path.ok() ? *path : escaped;
    if (!path.ok() || request_path != path_) {
      co_await refuse(404, Error::New("bad path: " + request_path));
      co_return;
    }
    if (head.method != "GET") {
      co_await refuse(404, Error::New("bad method: " + head.method));
      co_return;
    }
    const std::string* connection = head.Get("Connection");
    if (!connection || !common::EqualFold(*connection, "upgrade")) {
      co_await refuse(404, Error::New("not a upgrade request"));
      co_return;
    }
    const std::string* upgrade = head.Get("Upgrade");
    if (!upgrade || !common::EqualFold(*upgrade, "websocket")) {
      co_await refuse(404, Error::New("not a websocket request"));
      co_return;
    }
    // A client that sends a key expects a Sec-WebSocket-Accept header and framed messages, neither
    // of which is offered here. An empty key counts as none.
    if (const std::string* key = head.Get("Sec-WebSocket-Key"); key && !key->empty()) {
      co_await refuse(404, Error::New("real websocket request received"));
      co_return;
    }
    Status st = co_await conn->Write(common::AsBytes(
        "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"));
    if (!st.ok()) {
      co_await refuse(500, Error::New("flush response"));
      co_return;
    }
    // Bytes read beyond the head are not part of the stream: the client sends nothing before
    // it has the answer.
    Destination source = SourceAddress(remote, head);
    adapter::ConnectionMetadata metadata;
    metadata.source = source;
    co_await handler_->NewConnection(ctx_, conn, metadata);
  }

 private:
  Context ctx_;
  std::shared_ptr<adapter::V2RayServerTransportHandler> handler_;
  std::string host_;
  std::string path_;
};

}  // namespace

Result<std::shared_ptr<adapter::V2RayClientTransport>> NewClient(
    const Context& ctx, std::shared_ptr<adapter::Dialer> dialer,
    const option::V2RayHTTPUpgradeOptions& options, Destination server,
    common::tls::ConfigPtr tls) {
  auto path = NormalizePath(options.path);
  if (!path.ok()) return Error::Wrap("parse path", path.error());
  auto raw = UnescapePath(*path);
  if (tls && tls->NextProtos().empty()) tls->SetNextProtos({"http/1.1"});
  std::string host = options.host;
  if (host.empty() && tls && !tls->ServerName().empty()) host = tls->ServerName();
  if (host.empty()) host = server.ToString();
  // Names as configured, in the order of their names.
  std::map<std::string, std::vector<std::string>> headers;
  bool has_agent = false;
  for (const auto& [name, values] : options.headers.values) {
    if (option::CanonicalHeaderName(name) == "User-Agent") has_agent = true;
    for (const auto& v : values) headers[name].push_back(v);
  }
  std::string head = "GET " + EscapePath(*raw) + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!has_agent) head += std::string("User-Agent: ") + http1::kDefaultUserAgent + "\r\n";
  // Replaces configured values of these two names, since the server accepts just the single word.
  // Other spellings, such as "connection", are separate keys in the map and are dropped in the
  // loop below.
  headers["Connection"] = {"Upgrade"};
  headers["Upgrade"] = {"websocket"};
  for (const auto& [name, values] : headers) {
    // The Host line is already written, and a request may carry just one.
    if (option::CanonicalHeaderName(name) == "Host") continue;
    if ((option::CanonicalHeaderName(name) == "Connection" && name != "Connection") ||
        (option::CanonicalHeaderName(name) == "Upgrade" && name != "Upgrade")) {
      continue;
    }
    for (const auto& v : values) head += name + ": " + v + "\r\n";
  }
  head += "\r\n";
  return std::shared_ptr<adapter::V2RayClientTransport>(
      std::make_shared<Client>(std::move(dialer), std::move(tls), std::move(server), head));
}

std::shared_ptr<adapter::V2RayServerTransport> NewServer(
    const Context& ctx, const option::V2RayHTTPUpgradeOptions& options,
    common::tls::ServerConfigPtr tls,
    std::shared_ptr<adapter::V2RayServerTransportHandler> handler) {
  std::string path = options.path;
  // "abc" becomes "/abc" and an empty path "/". ServeHTTP compares this text with the decoded
  // request path, so an option "/a b" matches a request for "/a%20b".
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return std::make_shared<Server>(ctx, std::move(tls), std::move(handler), options.host,
                                  std::move(path));
}

}  // namespace tarvex::transport::v2rayhttpupgrade
