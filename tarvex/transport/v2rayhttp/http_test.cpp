/*
 * Exercises both ends of the transport over loopback sockets, from single bytes on the wire up to
 * whole round trips. Client tests face a fake server for one connection, or a dialer that always
 * fails, so that the exact request or dial target can be examined. Server tests send handwritten
 * HTTP/1.1 text or drive an HTTP/2 session directly, and the round trips join the real client and
 * server. The client side of a scenario runs as a coroutine on a local io_context, and the
 * handlers collect what the servers saw for checking afterwards.
 */
#include "tarvex/transport/v2rayhttp/http.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <set>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/http2/http2.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/transport/http1/http1.h"
#include "tarvex/transport/v2ray/v2ray_test_support.h"

namespace tarvex::transport::v2rayhttp {
namespace {

namespace h2 = common::http2;
using tarvex::testing::Bytes;
using tarvex::testing::RunTask;

const IPAddr kLoopback = *ParseAddr("127.0.0.1");

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Reads until `done` holds for what was read, the stream ends, or 20 s pass.
asio::awaitable<std::string> ReadUntil(adapter::Stream& s,
                                       std::function<bool(const std::string&)> done) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  // One deadline covers the whole loop, so a peer that sends a little at a time cannot extend it.
  s.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  // Tested before the first read as well, so a predicate that holds for the empty string reads
  // nothing.
  while (!done(out)) {
    auto n = co_await s.ReadSome(buf);
    // The end of the stream and the deadline look the same to the caller: both return what has
    // arrived so far.
    if (!n.ok()) break;
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return out;
}

// Sends `request` on a fresh TCP connection and returns what comes back until `done` or the end.
std::string Exchange(Destination addr, const std::string& request,
                     std::function<bool(const std::string&)> done) {
  // A context for this call alone turns the exchange into a plain blocking function.
  asio::io_context io;
  return RunTask(io, [&]() -> asio::awaitable<std::string> {
    auto tcp = co_await adapter::DialTcp(co_await asio::this_coro::executor, addr);
    // Returned in place of an answer, so the caller's comparison fails and shows this text.
    if (!tcp.ok()) co_return "dial failed";
    adapter::StreamPtr conn = *tcp;
    (void)co_await conn->Write(Bytes(request));
    co_return co_await ReadUntil(*conn, std::move(done));
  }());
}

// One connection's worth of a fake server: records the request head and what follows it up to
// `payload_size` bytes, then answers `answer`.
struct Captured {
  // Head and payload as one text, in the order they arrived.
  std::string request;
  // What the client's first read returned. It stays empty when that read fails, and `error` then
  // holds the message.
  std::string first_read;
  std::string error;
  // NeedHandshake sampled just before and just after the first write, which is the step expected
  // to change it.
  bool need_handshake_before = false;
  bool need_handshake_after = false;
};

// Client and fake server are coroutines on one io_context run by one thread, so they share `out`
// without a lock. The fake server fills in `request` before it answers, so once the client has
// read an answer the request is complete.
Captured CaptureRequest(const option::V2RayHTTPOptions& options, const std::string& answer,
                        const std::string& payload) {
  asio::io_context io;
  return RunTask(io, [&]() -> asio::awaitable<Captured> {
    Captured out;
    auto ex = co_await asio::this_coro::executor;
    auto listener = *adapter::TcpListener::Listen(ex, Destination(kLoopback, 0));
    auto fake = [&out, listener, answer, payload]() -> asio::awaitable<void> {
      auto c = co_await listener->Accept();
      if (!c.ok()) co_return;
      adapter::StreamPtr conn = *c;
      // `end + 4` is the first byte after the blank line. With a 100-byte head and "hello", `end`
      // is 96 and reading goes on until 105 bytes are there; with an empty payload the head alone
      // is enough.
      out.request = co_await ReadUntil(*conn, [&](const std::string& s) {
        size_t end = s.find("\r\n\r\n");
        return end != std::string::npos && s.size() >= end + 4 + payload.size();
      });
      (void)co_await conn->Write(Bytes(answer));
      // A predicate that never holds keeps the connection open until the client closes it or the
      // deadline passes, so the client is not cut off while it reads the answer.
      co_await ReadUntil(*conn, [](const std::string&) { return false; });
    };
    asio::co_spawn(ex, std::move(fake), asio::detached);
    // The null TLS config selects the HTTP/1.1 mode.
    auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(),
                            listener->LocalAddr(), options, nullptr);
    EXPECT_TRUE(client.ok());
    auto conn = co_await (*client)->DialContext(Context());
    EXPECT_TRUE(conn.ok());
    out.need_handshake_before = adapter::NeedHandshake(conn->get());
    // Done for an empty payload too, because it is this write that sends the request head.
    EXPECT_TRUE((co_await (*conn)->Write(Bytes(payload))).ok());
    out.need_handshake_after = adapter::NeedHandshake(conn->get());
    std::vector<uint8_t> buf(64);
    auto n = co_await (*conn)->ReadSome(buf);
    if (n.ok()) {
      out.first_read.assign(reinterpret_cast<char*>(buf.data()), *n);
    } else {
      out.error = n.error().message();
    }
    (*conn)->Close();
    listener->Close();
    co_return out;
  }());
}

// Covers the defaults and the path rules: no method gives PUT, a missing leading slash is added, a
// blank and "?" are escaped, and "/%41x" stays as written instead of becoming "/Ax".
TEST(ClientTest, RequestHeadOnTheWire) {
  struct Case {
    std::string path;
    std::string method;
    std::vector<std::string> host;
    std::string request_line;
    // The fallback is the server's host without its port, so the line is the same whichever port
    // the listener got.
    std::string host_line;
  };
  std::vector<Case> cases = {
      {"", "", {}, "PUT / HTTP/1.1\r\n", "Host: 127.0.0.1\r\n"},
      {"abc", "", {}, "PUT /abc HTTP/1.1\r\n", "Host: 127.0.0.1\r\n"},
      {"/a b?c", "", {}, "PUT /a%20b%3Fc HTTP/1.1\r\n", "Host: 127.0.0.1\r\n"},
      {"/%41x", "", {}, "PUT /%41x HTTP/1.1\r\n", "Host: 127.0.0.1\r\n"},
      {"/p", "POST", {"h.example"}, "POST /p HTTP/1.1\r\n", "Host: h.example\r\n"},
  };
  for (const auto& c : cases) {
    option::V2RayHTTPOptions o;
    o.path = c.path;
    o.method = c.method;
    if (!c.host.empty()) o.host = option::Listable<std::string>(c.host);
    // "EXTRA" is sent in the same write as the answer head and without any framing, so the client
    // has to treat it as stream data.
    auto got = CaptureRequest(o, "HTTP/1.1 200 OK\r\n\r\nEXTRA", "hello");
    EXPECT_EQ(got.request.substr(0, c.request_line.size()), c.request_line) << c.path;
    // The CRLF in front ties the match to the start of a line, so the text cannot be found inside
    // another header's value.
    EXPECT_NE(got.request.find("\r\n" + c.host_line), std::string::npos) << got.request;
    EXPECT_NE(got.request.find(std::string("\r\nUser-Agent: ") + http1::kDefaultUserAgent + "\r\n"),
              std::string::npos);
    // The first payload follows the head at once, and nothing frames it.
    EXPECT_EQ(got.request.substr(got.request.size() - 9), "\r\n\r\nhello");
    EXPECT_EQ(got.request.find("Content-Length"), std::string::npos);
    EXPECT_TRUE(got.need_handshake_before);
    EXPECT_FALSE(got.need_handshake_after);
    // Bytes that came with the answer head are read first.
    EXPECT_EQ(got.first_read, "EXTRA");
  }
}

TEST(ClientTest, HeadersJoinedHostHeaderNotSentAndStatusChecked) {
  option::V2RayHTTPOptions o;
  // The keys here are lower case while the client looks up and sends canonical names, so the
  // expectations below depend on the options being canonicalised first.
  o.headers.values["x-multi"] = option::Listable<std::string>{"a", "b"};
  o.headers.values["host"] = option::Listable<std::string>{"other.example"};
  o.headers.values["user-agent"] = option::Listable<std::string>{"mine"};
  auto got = CaptureRequest(o, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "");
  EXPECT_NE(got.request.find("\r\nX-Multi: a, b\r\n"), std::string::npos) << got.request;
  EXPECT_NE(got.request.find("\r\nUser-Agent: mine\r\n"), std::string::npos);
  // Without TLS the configured Host header is dropped: it neither appears in the head nor changes
  // where the connection goes.
  EXPECT_EQ(got.request.find("other.example"), std::string::npos);
  EXPECT_NE(got.request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
  EXPECT_EQ(got.error, "v2ray-http: unexpected status: 404 Not Found");

  option::V2RayHTTPOptions bad;
  // "%zz" is not a valid escape, so NewClient fails while parsing the path and port 1 is never
  // dialled.
  bad.path = "/%zz";
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(),
                          Destination(kLoopback, 1), bad, nullptr);
  ASSERT_FALSE(client.ok());
  // Only the prefix is compared; the cause after it comes from the path parser.
  EXPECT_EQ(client.error().message().rfind("parse path: ", 0), 0u);
}

TEST(ClientTest, SeveralHostsArePickedPerStream) {
  option::V2RayHTTPOptions o;
  o.host = option::Listable<std::string>{"one.example", "two.example"};
  std::set<std::string> seen;
  // Stops as soon as both names were seen. With a uniform choice between two, 24 rounds all give
  // the same name about once in 8 million runs (2 in 2^24).
  for (int i = 0; i < 24 && seen.size() < 2; ++i) {
    auto got = CaptureRequest(o, "HTTP/1.1 200 OK\r\n\r\nx", "");
    size_t at = got.request.find("\r\nHost: ");
    ASSERT_NE(at, std::string::npos);
    // The marker is 8 characters long, so the value starts at `at + 8`. The search for its end
    // begins at `at + 2` to step over the CRLF that opens the marker. With `at` 20 and
    // "one.example", the next CRLF is at 39 and the length is 39 - 20 - 8 = 11.
    seen.insert(got.request.substr(at + 8, got.request.find("\r\n", at + 2) - at - 8));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"one.example", "two.example"}));
}

// Records where it was asked to dial, and fails.
class RecordingDialer final : public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination dest) override {
    // Nothing is awaited while the lock is held, so the coroutine cannot suspend with it and
    // resume on another thread.
    std::lock_guard lock(mu_);
    dialed_.push_back(dest.ToString());
    co_return Error::New("no route");
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("no packets");
  }
  std::vector<std::string> dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dialed_;
};

// In HTTP/2 mode a configured Host header is where the connection goes (port 443 when it names
// none); the dial failure shows at the stream's first read.
TEST(ClientTest, Http2HostHeaderIsTheDialTarget) {
  // The recording dialer fails each dial, so no TLS handshake takes place; the configs only switch
  // the client to HTTP/2.
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  struct Case {
    std::string host_header;
    std::string dialed;
  };
  for (const Case& c : std::vector<Case>{{"", "127.0.0.1:8443"},
                                         {"front.example", "front.example:443"},
                                         {"front.example:8080", "front.example:8080"}}) {
    option::V2RayHTTPOptions o;
    if (!c.host_header.empty()) {
      o.headers.values["Host"] = option::Listable<std::string>{c.host_header};
    }
    auto dialer = std::make_shared<RecordingDialer>();
    // Made anew for each round because NewClient may change the config it is given.
    auto tls_config = common::tls::NewSTDClient(Context(), "127.0.0.1:443", pki.ClientOptions());
    auto client = NewClient(Context(), dialer, Destination(kLoopback, 8443), o, *tls_config);
    ASSERT_TRUE(client.ok());
    asio::io_context io;
    auto read = RunTask(io, [&]() -> asio::awaitable<Result<size_t>> {
      auto conn = co_await (*client)->DialContext(Context());
      EXPECT_TRUE(conn.ok());
      std::vector<uint8_t> buf(8);
      co_return co_await (*conn)->ReadSome(buf);
    }());
    // The dialer's own text, without a prefix: the failure passes through the pool and the stream
    // unchanged.
    EXPECT_EQ(read.error().message(), "no route");
    // Compares the whole list, so a second attempt after the failed dial would show up here as
    // well.
    EXPECT_EQ(dialer->dialed(), std::vector<std::string>{c.dialed});
  }
}

// With these options a request passes when its host is a.example, its path starts with "/abc" and
// its method is PUT. The server tests vary one of these at a time.
option::V2RayHTTPOptions ServerOptions() {
  option::V2RayHTTPOptions o;
  o.path = "/abc";
  o.host = option::Listable<std::string>{"a.example"};
  o.method = "PUT";
  o.headers.values["x-server"] = option::Listable<std::string>{"one", "two"};
  return o;
}

bool HasHead(const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }

TEST(ServerTest, ChecksOverHTTP1) {
  auto handler = std::make_shared<v2ray::testing::EchoHandler>();
  v2ray::testing::Served served(NewServer(Context(), nullptr, handler, ServerOptions()));
  struct Case {
    std::string request;
    std::string status_line;  // empty: the connection closes without an answer
    std::string error;        // reported after "process connection from <remote>: "
  };
  // The path is matched by prefix and without its query: "/abcdef?q=1" passes and "/ab" does not.
  // The host is compared together with its port, so "a.example:80" is refused. The last row
  // announces 2000000 bytes, above kMaxRequestBody (1048576), and is turned away without an
  // answer.
  std::vector<Case> cases = {
      {"PUT /abc HTTP/1.1\r\nHost: a.example\r\n\r\n", "HTTP/1.1 200 OK\r\n", ""},
      {"PUT /abcdef?q=1 HTTP/1.1\r\nHost: a.example\r\n\r\n", "HTTP/1.1 200 OK\r\n", ""},
      {"PUT /abc/x HTTP/1.1\r\nHost: a.example\r\n\r\n", "HTTP/1.1 200 OK\r\n", ""},
      {"PUT /ab HTTP/1.1\r\nHost: a.example\r\n\r\n", "HTTP/1.1 404 ", "bad path: /ab"},
      {"PUT /abc HTTP/1.1\r\nHost: b.example\r\n\r\n", "HTTP/1.1 400 ", "bad host: b.example"},
      {"PUT /abc HTTP/1.1\r\nHost: a.example:80\r\n\r\n", "HTTP/1.1 400 ",
       "bad host: a.example:80"},
      {"GET /abc HTTP/1.1\r\nHost: a.example\r\n\r\n", "HTTP/1.1 404 ", "bad method: GET"},
      {"PUT /abc HTTP/1.1\r\nHost: a.example\r\nContent-Length: 2000000\r\n\r\n", "",
       "read request: http: request body too large"},
  };
  for (const auto& c : cases) {
    // One handler serves all the cases, so each of them looks only at what was added since this
    // count.
    size_t errors_before = handler->errors().size();
    // Stops at the end of the answer head, because an accepted connection stays open and would
    // otherwise be read until the deadline.
    std::string got = Exchange(served.addr(), c.request, HasHead);
    if (c.status_line.empty()) {
      EXPECT_EQ(got, "") << c.request;
    } else {
      EXPECT_EQ(got.substr(0, c.status_line.size()), c.status_line) << c.request << got;
    }
    // The refusal is reported after the answer has left.
    auto errors = handler->errors();
    // Waits up to 1000 times 10 ms, about 10 seconds. Cases that expect no error skip the wait.
    for (int i = 0; i < 1000 && !c.error.empty() && errors.size() == errors_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      errors = handler->errors();
    }
    if (c.error.empty()) {
      EXPECT_EQ(errors.size(), errors_before) << c.request;
      EXPECT_NE(got.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
      // The option lists "one" and "two"; the last value is the one looked for.
      EXPECT_NE(got.find("\r\nX-Server: two\r\n"), std::string::npos) << got;
    } else {
      ASSERT_EQ(errors.size(), errors_before + 1) << c.request;
      // The client's port differs from run to run, so the message is checked only up to the colon
      // before it and, on the next line, from its end.
      EXPECT_EQ(errors.back().rfind("process connection from 127.0.0.1:", 0), 0u);
      EXPECT_EQ(errors.back().substr(errors.back().size() - c.error.size()), c.error);
    }
  }
}

TEST(ServerTest, BodyComesFirstThenBufferedBytesAndForwardedSource) {
  auto handler = std::make_shared<v2ray::testing::EchoHandler>();
  v2ray::testing::Served served(NewServer(Context(), nullptr, handler, ServerOptions()));
  // Content-Length covers "hello" only, and "world" lies beyond the body. Both must come back, in
  // this order. The predicate waits for 14 characters from the blank line on: 4 for the line
  // itself and 10 for "helloworld".
  std::string got = Exchange(
      served.addr(),
      "PUT /abc HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\n"
      "X-Forwarded-For: bad,::ffff:10.1.2.3, 10.9.9.9\r\n\r\nhelloworld",
      [](const std::string& s) { return HasHead(s) && s.size() >= s.find("\r\n\r\n") + 14; });
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "helloworld");
  auto sources = handler->sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].addr.ToString(), "10.1.2.3");
  EXPECT_NE(sources[0].port, 0);
}

TEST(RoundTripTest, Http1ClientAndServer) {
  auto handler = std::make_shared<v2ray::testing::EchoHandler>();
  option::V2RayHTTPOptions o;  // empty path on both sides: "/"
  v2ray::testing::Served served(NewServer(Context(), nullptr, handler, o));
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), served.addr(),
                          o, nullptr);
  ASSERT_TRUE(client.ok());
  asio::io_context io;
  auto got = RunTask(io, [&]() -> asio::awaitable<Result<std::vector<uint8_t>>> {
    auto conn = co_await (*client)->DialContext(Context());
    if (!conn.ok()) co_return conn.error();
    // 1 MiB is far more than the 32 KiB the first write joins with the head, so the pass-through
    // writes are exercised too.
    auto r = co_await v2ray::testing::RoundTrip(**conn, v2ray::testing::Pattern(1 << 20));
    (*conn)->Close();
    co_return r;
  }());
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == v2ray::testing::Pattern(1 << 20));
  EXPECT_TRUE(handler->errors().empty());
}

struct TLSPair {
  common::tls::ServerConfigPtr server;
  common::tls::ConfigPtr client;
};

// Neither side's ALPN list is set here; the tests that look at the lists rely on NewClient and
// NewServer to fill them.
TLSPair MakeTLS(const common::tls::testing::TestPKI& pki) {
  auto server = common::tls::NewSTDServer(Context(), nullptr, pki.ServerOptions());
  auto client = common::tls::NewSTDClient(Context(), "127.0.0.1:443", pki.ClientOptions());
  EXPECT_TRUE(server.ok() && client.ok());
  return {*server, *client};
}

TEST(RoundTripTest, Http2OverTLSSharesAConnectionAndSurvivesClose) {
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  auto tlsp = MakeTLS(pki);
  auto handler = std::make_shared<v2ray::testing::EchoHandler>();
  option::V2RayHTTPOptions o = ServerOptions();
  // The client below has no host configured and sends kPlaceholderHost, so the server has to list
  // that name or it would answer 400.
  o.host = option::Listable<std::string>{kPlaceholderHost};
  o.method = "";
  v2ray::testing::Served served(NewServer(Context(), tlsp.server, handler, o));
  option::V2RayHTTPOptions co;
  co.path = "/abc/x";
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), served.addr(),
                          co, tlsp.client);
  ASSERT_TRUE(client.ok());
  // NewClient filled in the very object the test still holds.
  EXPECT_EQ(tlsp.client->NextProtos(), std::vector<std::string>{"h2"});
  asio::io_context io;
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> ok{0};
    constexpr int kStreams = 8;
    for (int i = 0; i < kStreams; ++i) {
      // The streams run side by side, and their lengths (300000 to 300007) differ, so data
      // delivered to the wrong stream fails the comparison.
      auto one = [&, i]() -> asio::awaitable<void> {
        auto conn = co_await (*client)->DialContext(Context());
        EXPECT_TRUE(conn.ok());
        if (!conn.ok()) co_return;
        auto data = v2ray::testing::Pattern(300000 + i);
        auto r = co_await v2ray::testing::RoundTrip(**conn, data);
        EXPECT_TRUE(r.ok()) << r.error().message();
        if (r.ok() && *r == data) ++ok;
        (*conn)->Close();
      };
      asio::co_spawn(ex, std::move(one), asio::detached);
    }
    // The detached coroutines cannot be joined, so this polls for up to 2000 times 10 ms, about 20
    // seconds. Waiting also keeps alive the locals they captured by reference.
    for (int i = 0; i < 2000 && ok.load() < kStreams; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(10));
      boost::system::error_code ec;
      // redirect_error puts a timer error into `ec` instead of throwing it out of the test.
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    EXPECT_EQ(ok.load(), kStreams);

    // Close fails the open streams; the next stream dials again.
    auto open = co_await (*client)->DialContext(Context());
    EXPECT_TRUE(open.ok());
    // After this round trip the 200 answer has been consumed, so the read after Close fails on the
    // stream body and not while waiting for the response.
    auto first = co_await v2ray::testing::RoundTrip(**open, v2ray::testing::Pattern(10));
    EXPECT_TRUE(first.ok());
    EXPECT_TRUE((*client)->Close().ok());
    std::vector<uint8_t> buf(10);
    auto r = co_await (*open)->ReadSome(buf);
    EXPECT_EQ(r.error().message(), "http2: client connection force closed via ClientConn.Close");
    auto next = co_await (*client)->DialContext(Context());
    EXPECT_TRUE(next.ok());
    auto again = co_await v2ray::testing::RoundTrip(**next, v2ray::testing::Pattern(1000));
    EXPECT_TRUE(again.ok()) << again.error().message();
    (void)(*client)->Close();
  }());
  EXPECT_TRUE(handler->errors().empty());
  // The server's config is filled in place as well; an empty list becomes both protocols, with
  // "h2" first.
  EXPECT_EQ(tlsp.server->NextProtos(), (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST(RoundTripTest, Http2StatusOtherThan200FailsTheFirstRead) {
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  auto tlsp = MakeTLS(pki);
  auto handler = std::make_shared<v2ray::testing::EchoHandler>();
  v2ray::testing::Served served(NewServer(Context(), tlsp.server, handler, ServerOptions()));
  option::V2RayHTTPOptions co;
  co.path = "/ab";
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), served.addr(),
                          co, tlsp.client);
  asio::io_context io;
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await (*client)->DialContext(Context());
    EXPECT_TRUE(conn.ok());
    std::vector<uint8_t> buf(10);
    auto r = co_await (*conn)->ReadSome(buf);
    // The path "/ab" is wrong too, but the host is judged first: the client sends kPlaceholderHost
    // while the server accepts only a.example, which gives 400 and not 404.
    EXPECT_EQ(r.error().message(), "v2ray-http: unexpected status: 400 Bad Request");
    (void)(*client)->Close();
  }());
}

// Keeps each stream it is given and returns at once.
class KeepingHandler final : public adapter::V2RayServerTransportHandler {
 public:
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata md) override {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the stream object alive after this coroutine has returned, so the
    // test can examine what the server did to it.
    kept_.push_back(conn);
    sources_.push_back(md.source);
    co_return Ok();
  }
  void NewError(const Context&, const Error& error) override {
    std::lock_guard lock(mu_);
    errors_.push_back(error.message());
  }
  // Returns a copy made under the lock, so the caller can use the streams without holding it.
  std::vector<adapter::StreamPtr> kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }
  std::vector<Destination> sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }
  // Releases the streams only; the recorded sources and errors stay.
  void Clear() {
    std::lock_guard lock(mu_);
    kept_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<adapter::StreamPtr> kept_;
  std::vector<Destination> sources_;
  std::vector<std::string> errors_;
};

TEST(ServerTest, CleartextHttp2WithPriorKnowledge) {
  auto echo = std::make_shared<v2ray::testing::EchoHandler>();
  v2ray::testing::Served served(NewServer(Context(), nullptr, echo, ServerOptions()));
  auto keeping = std::make_shared<KeepingHandler>();
  // A second server with the handler that returns at once, for the end-of-stream checks further
  // down.
  v2ray::testing::Served ended(NewServer(Context(), nullptr, keeping, ServerOptions()));
  asio::io_context io;
  RunTask(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The session starts directly on the TCP connection, with neither TLS nor an upgrade request,
    // so the server has to recognise HTTP/2 from the first bytes.
    auto open = [&](Destination addr) -> asio::awaitable<std::shared_ptr<h2::ClientSession>> {
      auto tcp = co_await adapter::DialTcp(ex, addr);
      EXPECT_TRUE(tcp.ok());
      co_return *h2::ClientSession::New(*tcp);
    };
    auto request = [](std::string path) {
      h2::Request r;
      r.method = "PUT";
      r.scheme = "http";
      r.authority = "a.example";
      r.path = std::move(path);
      // HTTP/2 requires field names in lower case.
      r.headers.push_back(h2::Header{"x-forwarded-for", "10.9.8.7"});
      return r;
    };
    auto session = co_await open(served.addr());
    auto s = co_await session->OpenStream(request("/abc/x"));
    EXPECT_TRUE(s.ok());
    // The answer arrives before any body is sent, so the server does not wait for the request to
    // end.
    auto resp = co_await (*s)->ReadResponse();
    EXPECT_TRUE(resp.ok());
    if (resp.ok()) {
      EXPECT_EQ(resp->status, 200);
      const std::string* cache = h2::FindHeader(resp->headers, "cache-control");
      const std::string* extra = h2::FindHeader(resp->headers, "x-server");
      EXPECT_TRUE(cache && *cache == "no-store");
      EXPECT_TRUE(extra && *extra == "two");
    }
    auto echoed = co_await v2ray::testing::RoundTrip(**s, v2ray::testing::Pattern(100000));
    EXPECT_TRUE(echoed.ok() && *echoed == v2ray::testing::Pattern(100000));
    // Opened on the session that already carries an accepted stream, so each request is judged by
    // itself. The host is right here, hence 404 and not 400.
    auto refused = co_await session->OpenStream(request("/ab"));
    auto refused_resp = co_await (*refused)->ReadResponse();
    EXPECT_TRUE(refused_resp.ok() && refused_resp->status == 404);

    // Once the handler has returned, the stream is over: the client reads its end, and the
    // server side can no longer be written.
    auto session2 = co_await open(ended.addr());
    auto s2 = co_await session2->OpenStream(request("/abc"));
    EXPECT_TRUE((co_await (*s2)->ReadResponse()).ok());
    std::vector<uint8_t> buf(16);
    auto end = co_await (*s2)->ReadSome(buf);
    EXPECT_TRUE(end.error().Is(adapter::ErrEOF())) << end.error().message();
    auto kept = keeping->kept();
    EXPECT_EQ(kept.size(), 1u);
    if (!kept.empty()) {
      EXPECT_TRUE((co_await kept[0]->Write(Bytes("late"))).error().Is(adapter::ErrClosed()));
    }
  }());
  keeping->Clear();  // before the server's context goes
  auto sources = echo->sources();
  ASSERT_FALSE(sources.empty());
  // Taken from the x-forwarded-for header, since the TCP peer itself is loopback.
  EXPECT_EQ(sources[0].addr.ToString(), "10.9.8.7");
  // The one error is the refused "/ab"; the accepted stream adds none.
  EXPECT_EQ(echo->errors().size(), 1u);
}

}  // namespace
}  // namespace tarvex::transport::v2rayhttp
