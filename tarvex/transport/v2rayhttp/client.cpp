/*
 * Carries each proxied stream inside one long HTTP request, from the client's end. NewClient
 * settles the options into one ClientConfig, and whether a TLS config was given fixes the mode:
 * with it, DialContext opens HTTP/2 streams through a pool; without it, each DialContext makes a
 * TCP connection and prepares an HTTP/1.1 head. Neither dial path checks the server's status; the
 * stream wrappers do that on the first read, so payload can be written before the answer is known.
 * Their flags record how far request and answer have got.
 */
#include "tarvex/adapter/passthrough.h"
#include "tarvex/transport/v2rayhttp/http.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <map>
#include <random>

#include "tarvex/adapter/conn.h"
#include "tarvex/common/http2/pool.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/transport/http1/http1.h"
#include "tarvex/transport/v2rayhttp/internal/common.h"

namespace tarvex::transport::v2rayhttp {

namespace {

namespace h2 = common::http2;
using http1::ReadHttpHead;

constexpr size_t kWriteBuffer = 32 << 10;
constexpr size_t kMaxResponseHead = 64 << 10;

// Characters a path keeps unescaped on the wire.
bool PathChar(unsigned char c) {
  // '%' and '?' are missing from the list: RequestURI handles '%' itself, and a '?' has to force
  // escaping. The argument is unsigned because isalnum is undefined for negative values.
  return std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The request URI for `path` (valid, with "/" in front): as written when it is already a valid
// escaped form, else escaped; "?" and blanks are always escaped, so no query is ever sent.
std::string RequestURI(const std::string& path) {
  // Looks for a byte that rules out the form as written. "/%41x" passes whole and is returned
  // unchanged; "/a b?c" stops at the blank and is rebuilt as "/a%20b%3Fc".
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned char c = path[i];
    if (c == '%' && i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2])) {
      i += 2;
      continue;
    }
    // Unescaping comes first so that escapes already in the path are not escaped a second time.
    // The dereference relies on the path having passed NormalizePath.
    if (!PathChar(c)) return http1::EscapePath(*http1::UnescapePath(path));
  }
  return path;
}

std::string StatusText(int status) {
  // HTTP/2 answers carry no reason phrase, so it is looked up from the code: 404 gives "404 Not
  // Found", the form the HTTP/1.1 mode builds from the server's own words.
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::to_string(status) + " " + std::string(reason);
}

Error UnexpectedStatus(int status, std::string_view reason) {
  return Error::New("v2ray-http: unexpected status: " + std::to_string(status) + " " +
                    std::string(reason));
}

std::string PickHost(const std::vector<std::string>& hosts, const std::string& fallback) {
  if (hosts.empty()) return fallback;
  if (hosts.size() == 1) return hosts[0];
  // One generator per thread, seeded once, so concurrent dials need no lock. The distribution
  // includes both bounds, hence size() - 1 below.
  thread_local std::mt19937 rng(std::random_device{}());
  return hosts[std::uniform_int_distribution<size_t>(0, hosts.size() - 1)(rng)];
}

struct ClientConfig {
  std::shared_ptr<adapter::Dialer> dialer;
  // Dialled in HTTP/1.1 mode, where its host is also the fallback Host line. HTTP/2 dials
  // `url_host` instead.
  Destination server;
  std::string url_host;  // where HTTP/2 connections go: host[:port]
  std::string uri;
  std::vector<std::string> hosts;
  std::string method;
  std::map<std::string, std::vector<std::string>> headers;  // canonical names, no Host
};

// A client stream in HTTP/1.1 mode.
class HTTPConn final : public adapter::PassthroughStream, public adapter::EarlyConn {
 public:
  HTTPConn(adapter::StreamPtr tcp, std::string head)
      : PassthroughStream(std::move(tcp)), head_(std::move(head)) {}
  ~HTTPConn() override { lower_->Close(); }

  // The first call carries the request head, even for an empty span; once it has succeeded, later
  // calls go straight to the lower stream.
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (request_written_) co_return co_await lower_->Write(buf);
    // The head and the start of the payload leave together, through one 32 KiB buffer.
    std::vector<uint8_t> out(head_.begin(), head_.end());
    size_t first = 0;
    // `first` stays 0 when the head alone fills the buffer, which also keeps the unsigned
    // subtraction from wrapping. A 200-byte head with 40000 bytes of payload gives 32568 here, and
    // the other 7432 bytes go out in the second write.
    if (out.size() < kWriteBuffer) first = std::min(buf.size(), kWriteBuffer - out.size());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(first));
    Status st = co_await lower_->Write(out);
    if (st.ok() && first < buf.size()) st = co_await lower_->Write(buf.subspan(first));
    if (!st.ok()) co_return Error::Wrap("write request", st.error());
    request_written_ = true;
    co_return Ok();
  }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (!response_read_) {
      auto head = co_await ReadHttpHead(*lower_, kMaxResponseHead, false);
      if (!head.ok()) co_return Error::Wrap("read response", head.error());
      if (head->head.status != 200)
        co_return UnexpectedStatus(head->head.status, head->head.reason);
      // Reading the head can take in bytes beyond it. They are the start of the stream and must be
      // handed out before anything new from the socket.
      cache_ = std::move(head->rest);
      response_read_ = true;
    }
    if (cache_offset_ < cache_.size()) {
      // A small `buf` drains the cache in steps: 5 cached bytes and room for 3 give 3, then 2 on
      // the next call.
      size_t n = std::min(buf.size(), cache_.size() - cache_offset_);
      std::memcpy(buf.data(), cache_.data() + cache_offset_, n);
      cache_offset_ += n;
      if (cache_offset_ == cache_.size()) {
        cache_.clear();
        cache_.shrink_to_fit();
        cache_offset_ = 0;
        cache_done_ = true;
      }
      co_return n;
    }
    // Needed when the head came with nothing after it, as the block above then never runs.
    cache_done_ = true;
    co_return co_await lower_->ReadSome(buf);
  }

  // The socket only once this layer adds nothing more in either direction.
  int NativeHandle() const override {
    // Whoever uses the raw descriptor bypasses Write and ReadSome, so each flag guards something
    // that would be lost: the request head, the status check, the cached bytes.
    return request_written_ && response_read_ && cache_done_ ? lower_->NativeHandle() : -1;
  }
  // Reading does not send the head. A caller that expects the server to speak first must write
  // beforehand, if only an empty span.
  bool NeedHandshake() const override { return !request_written_; }

 private:
  std::string head_;
  bool request_written_ = false;
  bool response_read_ = false;
  bool cache_done_ = false;
  std::vector<uint8_t> cache_;
  size_t cache_offset_ = 0;
};

// A client stream in HTTP/2 mode.
class HTTP2Conn final : public adapter::Stream {
 public:
  // `stream` is null exactly when DialHTTP2 passes a setup error; `ex` then serves as the
  // executor.
  HTTP2Conn(adapter::Executor ex, h2::StreamPtr stream, Error setup)
      : ex_(std::move(ex)), stream_(std::move(stream)), setup_(std::move(setup)) {}
  ~HTTP2Conn() override { Close(); }

  adapter::Executor GetExecutor() override { return stream_ ? stream_->GetExecutor() : ex_; }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (setup_) co_return setup_;
    if (!answered_) {
      auto resp = co_await stream_->ReadResponse();
      if (!resp.ok()) {
        answer_error_ = internal::NormalizeError(resp.error());
      } else if (resp->status != 200) {
        stream_->Close();
        answer_error_ = Error::New("v2ray-http: unexpected status: " + StatusText(resp->status));
      }
      // Set on failure too, so the answer is awaited once and a refused stream keeps returning the
      // same error.
      answered_ = true;
    }
    if (answer_error_) co_return answer_error_;
    auto n = co_await stream_->ReadSome(buf);
    if (!n.ok()) co_return internal::NormalizeError(n.error());
    co_return n;
  }

  // Does not wait for the answer, so writes may succeed on a stream that a later read reports as
  // refused.
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (setup_) co_return setup_;
    Status st = co_await stream_->Write(buf);
    if (!st.ok()) co_return internal::NormalizeError(st.error());
    co_return st;
  }

  asio::awaitable<Status> CloseWrite() override {
    if (setup_) co_return setup_;
    co_return co_await stream_->CloseWrite();
  }

  void Close() override {
    if (stream_) stream_->Close();
  }

 private:
  adapter::Executor ex_;
  h2::StreamPtr stream_;
  Error setup_;
  bool answered_ = false;
  Error answer_error_;
};

class Client final : public adapter::V2RayClientTransport {
 public:
  Client(ClientConfig config, common::tls::ConfigPtr tls, const option::V2RayHTTPOptions& options)
      : config_(std::move(config)), tls_(std::move(tls)) {
    // Without TLS `pool_` stays null, and that is what DialContext tests to choose the mode.
    if (!tls_) return;
    h2::SessionOptions session;
    session.ping_interval =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.idle_timeout.chrono());
    session.ping_timeout =
        options.ping_timeout.nanoseconds() > 0
            ? std::chrono::duration_cast<std::chrono::milliseconds>(options.ping_timeout.chrono())
            : std::chrono::milliseconds(15000);
    auto dialer = config_.dialer;
    auto tls_config = tls_;
    auto target = DialTarget(config_.url_host);
    // The captures live in the closure, not in the coroutine's frame, so the closure must exist
    // until a started dial ends; the pool takes it over. Copies instead of `this` keep it
    // independent of the Client.
    auto dial = [dialer, tls_config,
                 target](Context ctx) -> asio::awaitable<Result<adapter::StreamPtr>> {
      auto tcp = co_await dialer->DialContext(ctx, "tcp", target);
      if (!tcp.ok()) co_return tcp.error();
      auto conn = co_await common::tls::ClientHandshake(ctx, *tcp, tls_config);
      if (!conn.ok()) co_return conn.error();
      co_return adapter::StreamPtr(*conn);
    };
    pool_ = std::make_shared<h2::ClientPool>(std::move(dial), session);
  }

  // HTTP/1.1 streams own their connections and are not affected.
  Status Close() override {
    if (pool_) {
      pool_->Close(Error::New("http2: client connection force closed via ClientConn.Close"));
    }
    return Ok();
  }

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx) override {
    if (pool_) co_return co_await DialHTTP2(std::move(ctx));
    co_return co_await DialHTTP(std::move(ctx));
  }

 private:
  // host[:port] of the URL, port 443 when it names none.
  static Destination DialTarget(const std::string& host_port) {
    // "front.example:8080" parses and returns here; "front.example" has no port and falls through
    // to 443. Brackets are stripped below, so "[::1]" becomes "::1" before the port is attached.
    auto d = ParseDestination(host_port);
    if (d.ok()) return *d;
    std::string host = host_port;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    return Destination::FromHostPort(host, 443);
  }

  asio::awaitable<Result<adapter::StreamPtr>> DialHTTP(Context ctx) {
    auto tcp = co_await config_.dialer->DialContext(ctx, "tcp", config_.server);
    if (!tcp.ok()) co_return tcp.error();
    std::string head = config_.method + " " + config_.uri +
                       " HTTP/1.1\r\nHost: " + PickHost(config_.hosts, config_.server.Host()) +
                       "\r\n";
    // The values of one name share a line: "a" and "b" under X-Multi give "X-Multi: a, b".
    for (const auto& [name, values] : config_.headers) {
      head += name + ": ";
      for (size_t i = 0; i < values.size(); ++i) head += (i ? ", " : "") + values[i];
      head += "\r\n";
    }
    head += "\r\n";
    co_return adapter::StreamPtr(std::make_shared<HTTPConn>(*tcp, std::move(head)));
  }

  asio::awaitable<Result<adapter::StreamPtr>> DialHTTP2(Context ctx) {
    h2::Request request;
    request.method = config_.method;
    request.scheme = "https";
    request.authority = PickHost(config_.hosts, kPlaceholderHost);
    request.path = config_.uri;
    for (const auto& [name, values] : config_.headers) {
      for (const auto& v : values) request.headers.push_back({name, v});
    }
    auto stream = co_await pool_->OpenStream(ctx, std::move(request));
    auto ex = co_await asio::this_coro::executor;
    if (!stream.ok()) {
      // The failure travels inside the stream, so the dial itself succeeds and the first read or
      // write reports it.
      co_return adapter::StreamPtr(std::make_shared<HTTP2Conn>(ex, nullptr, stream.error()));
    }
    co_return adapter::StreamPtr(std::make_shared<HTTP2Conn>(ex, *stream, Error()));
  }

  ClientConfig config_;
  common::tls::ConfigPtr tls_;
  std::shared_ptr<h2::ClientPool> pool_;
};

}  // namespace

Result<std::shared_ptr<adapter::V2RayClientTransport>> NewClient(
    const Context& ctx, std::shared_ptr<adapter::Dialer> dialer, Destination server,
    const option::V2RayHTTPOptions& options, common::tls::ConfigPtr tls) {
  auto path = http1::NormalizePath(options.path);
  if (!path.ok()) return Error::Wrap("parse path", path.error());
  // Changes the caller's own object, so other holders of the same config see "h2" too.
  if (tls && tls->NextProtos().empty()) tls->SetNextProtos({"h2"});
  ClientConfig config;
  config.dialer = std::move(dialer);
  config.server = server;
  config.url_host = server.ToString();
  config.uri = RequestURI(*path);
  for (size_t i = 0; i < options.host.size(); ++i) config.hosts.push_back(options.host[i]);
  config.method = options.method.empty() ? "PUT" : options.method;
  config.headers = options.headers.Build();
  // The Host header only names the HTTP/2 dial target. It is removed because both modes send a
  // host picked from `options.host`, and keeping it would put a second Host line into the HTTP/1.1
  // head.
  if (auto it = config.headers.find("Host"); it != config.headers.end()) {
    if (!it->second.empty()) config.url_host = it->second.front();
    config.headers.erase(it);
  }
  if (!config.headers.count("User-Agent")) {
    config.headers["User-Agent"] = {http1::kDefaultUserAgent};
  }
  return std::shared_ptr<adapter::V2RayClientTransport>(
      std::make_shared<Client>(std::move(config), std::move(tls), options));
}

}  // namespace tarvex::transport::v2rayhttp
