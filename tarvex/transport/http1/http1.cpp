/*
 * Reads and parses HTTP/1 heads, converts URL paths, and runs servers that pass a connection to a
 * handler once its request head is read. HttpServerTransport adds TLS to a listener when
 * configured and gives it to one shared UpgradeServer, which starts a coroutine per accepted
 * connection. ServeConn reads the head under a deadline and calls the handler, which leads back to
 * ServeHTTP. Mutexes guard the closed flags and the lists through which Close reaches listeners
 * and open connections.
 */
#include "tarvex/transport/http1/http1.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <chrono>

#include "tarvex/adapter/deadline.h"
#include "tarvex/common/strings.h"
#include "tarvex/common/tls/server.h"

namespace tarvex::transport::http1 {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Result<HttpHead> ParseHead(std::string_view text, bool request) {
  HttpHead head;
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 2);
  if (request) {
    // For "GET /a HTTP/1.1", a is 3 and b is 6, so the target is "/a" and the version starts at
    // index 7. A space inside the target would move its tail into the version, where the prefix
    // test rejects it.
    size_t a = line.find(' ');
    size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) return Error::New("http: malformed request line");
    head.method = std::string(line.substr(0, a));
    head.target = std::string(line.substr(a + 1, b - a - 1));
    head.version = std::string(line.substr(b + 1));
    if (!IsToken(head.method) || head.target.empty() || head.version.rfind("HTTP/1.", 0) != 0) {
      return Error::New("http: malformed request line");
    }
  } else {
    size_t a = line.find(' ');
    // The reason is optional: "HTTP/1.1 200" has a = 8 and exactly 12 characters, which passes. A
    // fourth digit is rejected below, where a space must follow the code.
    if (a == std::string_view::npos || line.size() < a + 4) {
      return Error::New("http: malformed status line");
    }
    head.version = std::string(line.substr(0, a));
    std::string_view code = line.substr(a + 1, 3);
    if (head.version.rfind("HTTP/", 0) != 0 || !std::isdigit((unsigned char)code[0]) ||
        !std::isdigit((unsigned char)code[1]) || !std::isdigit((unsigned char)code[2]) ||
        (line.size() > a + 4 && line[a + 4] != ' ')) {
      return Error::New("http: malformed status line");
    }
    head.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (line.size() > a + 5) head.reason = std::string(line.substr(a + 5));
  }
  while (!text.empty()) {
    eol = text.find("\r\n");
    line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 2);
    if (line.empty()) break;
    size_t colon = line.find(':');
    // The name is not trimmed, so a space before the colon is an error, and so is a continuation
    // line that begins with a space.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Error::New("http: malformed header line");
    }
    head.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(Trim(line.substr(colon + 1))));
  }
  return head;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first of several equal headers wins, and case does not matter. The pointer refers into
// headers, so it is valid only while that list is unchanged.
const std::string* HttpHead::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (common::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

asio::awaitable<Result<ReadHead>> ReadHttpHead(adapter::Stream& stream, size_t limit,
                                               bool request) {
  std::vector<uint8_t> buf;
  size_t scanned = 0;
  uint8_t chunk[4096];
  while (true) {
    auto n = co_await stream.ReadSome(chunk);
    if (!n.ok()) co_return n.error();
    buf.insert(buf.end(), chunk, chunk + *n);
    std::string_view view(reinterpret_cast<const char*>(buf.data()), buf.size());
    // The terminator may be split between reads, so the search steps back three bytes. With 100
    // bytes scanned and three of its four bytes at the end, it resumes at 97 and finds the match
    // once the last byte arrives.
    size_t from = scanned >= 3 ? scanned - 3 : 0;
    size_t end = view.find("\r\n\r\n", from);
    if (end != std::string_view::npos) {
      // The limit covers the head with its blank line, not the bytes that came after it in the
      // same read.
      if (end + 4 > limit) co_return Error::New("http: header too large");
      auto head = ParseHead(view.substr(0, end + 2), request);
      if (!head.ok()) co_return head.error();
      ReadHead out;
      out.head = std::move(*head);
      // These bytes are already taken off the stream. The caller must use them before it reads on,
      // or they are lost.
      out.rest.assign(buf.begin() + static_cast<ptrdiff_t>(end + 4), buf.end());
      co_return out;
    }
    scanned = buf.size();
    if (buf.size() >= limit) co_return Error::New("http: header too large");
  }
}

Result<std::string> UnescapePath(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out += escaped[i];
      continue;
    }
    // Two characters must follow the percent sign: "%41" passes with i = 0 and size 3 and becomes
    // "A", while "%4" fails.
    if (i + 2 >= escaped.size()) {
      return Error::New("invalid URL escape \"" + std::string(escaped.substr(i, 3)) + "\"");
    }
    int hi = HexValue(escaped[i + 1]);
    int lo = HexValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) {
      return Error::New("invalid URL escape \"" + std::string(escaped.substr(i, 3)) + "\"");
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A percent sign is escaped too, so text that is already escaped is escaped again: "%20" becomes
// "%2520". Slashes stay, which keeps the path segments apart.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<std::string> NormalizePath(std::string_view path) {
  // Decoding only checks the escapes. The result keeps them as written, so "a%20b" gives "/a%20b".
  auto raw = UnescapePath(path);
  if (!raw.ok()) return raw.error();
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return Error::New("invalid control character in URL");
  }
  std::string out(path);
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 426:
      return "Upgrade Required";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

std::string SimpleResponse(int status) {
  std::string body = std::string(StatusText(status)) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string HeadFailureResponse(const Error& error) {
  if (error.Is(adapter::ErrEOF()) || error.Is(adapter::ErrTimeout())) return "";
  // This compares the text that ReadHttpHead puts into its error, so the two strings must change
  // together.
  if (error.message() == "http: header too large") {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
           "Content-Length: 0\r\n\r\n";
  }
  return SimpleResponse(400);
}

Destination SourceAddress(const Destination& remote, const HttpHead& head) {
  const std::string* xff = head.Get("X-Forwarded-For");
  if (xff == nullptr) return remote;
  std::string_view rest = *xff;
  while (true) {
    size_t comma = rest.find(',');
    auto addr = ParseAddr(rest.substr(0, comma));
    if (addr.ok()) return Destination(addr->Unmap(), remote.port);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return remote;
}

asio::awaitable<Status> UpgradeServer::Serve(adapter::ListenerPtr listener) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      listener->Close();
      co_return adapter::ErrClosed();
    }
    // Recorded under the same lock as the closed_ check, so a Close running at the same time
    // either finds this listener or has already been noticed above.
    listeners_.push_back(listener);
  }
  while (true) {
    auto conn = co_await listener->Accept();
    if (!conn.ok()) co_return conn.error();
    {
      std::lock_guard lock(mu_);
      // Close may have run while the accept was waiting. This connection was not in pending_ then,
      // so it has to be closed here.
      if (closed_) {
        (*conn)->Close();
        co_return adapter::ErrClosed();
      }
      pending_[conn->get()] = *conn;
    }
    auto self = shared_from_this();
    auto ex = (*conn)->GetExecutor();
    auto task = [self, c = *conn]() -> asio::awaitable<void> { co_await self->ServeConn(c); };
    asio::co_spawn(ex, std::move(task), asio::detached);
  }
}

asio::awaitable<void> UpgradeServer::ServeConn(adapter::StreamPtr conn) {
  auto raw = conn.get();
  // The header read timeout: 15 s for the whole head.
  auto guarded = adapter::WithReadDeadline(conn);
  guarded->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
  auto head = co_await ReadHttpHead(*guarded, kMaxHeaderBytes, true);
  // The deadline is for the head alone; left set, it would also cut off the handler's reads.
  guarded->SetReadDeadline(std::nullopt);
  if (!head.ok()) {
    std::string answer = HeadFailureResponse(head.error());
    if (!answer.empty()) {
      co_await guarded->Write(
          std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    }
    Release(raw);
    guarded->Close();
    co_return;
  }
  // The connection stays in pending_ until the handler returns, so Close can still end it. On this
  // path, closing it otherwise is left to the handler.
  co_await handler_(guarded, std::move(*head));
  Release(raw);
}

void UpgradeServer::Release(adapter::Stream* conn) {
  std::lock_guard lock(mu_);
  pending_.erase(conn);
}

void UpgradeServer::Close() {
  std::vector<adapter::ListenerPtr> listeners;
  std::vector<adapter::StreamPtr> conns;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The lists are emptied under the lock but closed after it, because a connection that ends
    // leads to Release, which takes mu_ as well. A Release that comes after the clear erases
    // nothing.
    listeners.swap(listeners_);
    for (auto& [k, w] : pending_) {
      if (auto s = w.lock()) conns.push_back(std::move(s));
    }
    pending_.clear();
  }
  for (auto& l : listeners) l->Close();
  for (auto& c : conns) c->Close();
}

Status HttpServerTransport::Close() {
  std::shared_ptr<UpgradeServer> http;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    http = http_;
  }
  if (http) http->Close();
  return Ok();
}

asio::awaitable<Status> HttpServerTransport::ServePacket(adapter::PacketConnPtr) {
  co_return common::tls::ErrInvalidArgument();
}

asio::awaitable<Status> HttpServerTransport::Serve(adapter::ListenerPtr listener) {
  if (tls_) {
    if (default_alpn_ && tls_->NextProtos().empty()) tls_->SetNextProtos({"http/1.1"});
    listener = common::tls::NewListener(listener, tls_);
  }
  std::shared_ptr<UpgradeServer> http;
  {
    std::lock_guard lock(mu_);
    if (!http_) {
      // The handler is stored inside http_, which this object owns, so a strong reference would
      // form a cycle and neither would be freed.
      std::weak_ptr<HttpServerTransport> weak = shared_from_this();
      http_ = std::make_shared<UpgradeServer>(
          [weak](adapter::StreamPtr conn, ReadHead head) -> asio::awaitable<void> {
            if (auto self = weak.lock()) {
              co_await self->ServeHTTP(std::move(conn), std::move(head));
            } else {
              conn->Close();
            }
          });
      // When Close came before the first Serve, there was no server to close. Closing the new one
      // makes its Serve shut the listener and return ErrClosed.
      if (closed_) http_->Close();
    }
    http = http_;
  }
  co_return co_await http->Serve(listener);
}

asio::awaitable<void> InvalidRequest(adapter::Stream& conn, adapter::V2RayServerTransportHandler& h,
                                     const Context& ctx, const Destination& remote, int status,
                                     const Error& cause) {
  // A status of 0 sends no answer. The error is reported and the connection closed either way,
  // whatever the write returns.
  if (status > 0) {
    std::string answer = SimpleResponse(status);
    co_await conn.Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  }
  h.NewError(ctx, Error::Wrap("process connection from " + remote.ToString(), cause));
  conn.Close();
}

}  // namespace tarvex::transport::http1
