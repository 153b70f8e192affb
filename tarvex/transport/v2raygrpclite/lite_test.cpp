/*
 * Checks the lite client and server against each other, against the library-based gRPC transport,
 * and against scripted or raw HTTP/2 and HTTP/1.1 peers on loopback. A test drives its client
 * coroutines on a local io_context through RunUntilDone, while the server side makes progress by
 * itself inside Served. What the server saw is recorded in the handler or in FakeServer and is
 * compared after the client's work has returned. Tests that hold a client close it first and drain
 * the context afterwards.
 */
#include "tarvex/transport/v2raygrpclite/lite.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/transport/v2ray/v2ray.h"
#include "tarvex/transport/v2raygrpc/grpc.h"
#include "tarvex/transport/v2raygrpc/grpc_test_support.h"
#include "tarvex/transport/v2raygrpc/h2.h"
#include "tarvex/transport/v2raygrpc/hunk.h"

namespace tarvex::transport::v2raygrpclite {
namespace {

namespace http2 = common::http2;
using v2ray::testing::EchoHandler;
using v2ray::testing::Pattern;
using v2ray::testing::RoundTrip;
using v2ray::testing::Served;
using v2raygrpc::testing::CountingDialer;
using v2raygrpc::testing::Drain;
using v2raygrpc::testing::RunUntilDone;

// Sets the service name alone; every other option keeps its default.
option::V2RayGRPCOptions Options(std::string service) {
  option::V2RayGRPCOptions o;
  o.service_name = std::move(service);
  return o;
}

// Moves `data` through a fresh stream of `client` and back.
Status Echo(asio::io_context& io, adapter::V2RayClientTransport& client,
            const std::vector<uint8_t>& data) {
  // The lambda is a temporary and its coroutine reaches the captures through it. That holds
  // because RunUntilDone returns the finished result within the same full expression; storing the
  // awaitable for later would leave it with dangling captures.
  return RunUntilDone(io, [&]() -> asio::awaitable<Status> {
    auto conn = co_await client.DialContext(Context());
    if (!conn.ok()) co_return conn.error();
    auto got = co_await RoundTrip(**conn, data);
    (*conn)->Close();
    // Checked after Close, so the stream is closed whether the round trip worked or failed.
    if (!got.ok()) co_return got.error();
    // A content mismatch becomes an error too, so callers need to check only the returned status.
    if (*got != data) co_return Error::New("bytes differ");
    co_return Ok();
  }());
}

// Makes one pass in plain TCP and one with TLS, each with its own context, server and client, so
// dial counts start from zero.
TEST(LiteTest, ClientAndServerShareConnectionsPlainAndTLS) {
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  for (bool use_tls : {false, true}) {
    asio::io_context io;
    common::tls::ServerConfigPtr server_tls;
    common::tls::ConfigPtr client_tls;
    if (use_tls) {
      server_tls = *common::tls::NewSTDServer(Context(), nullptr, pki.ServerOptions());
      client_tls = *common::tls::NewClient(Context(), "127.0.0.1", pki.ClientOptions());
    }
    auto handler = std::make_shared<EchoHandler>();
    Served served(NewServer(Context(), "/example.Tunnel/Tun", {}, server_tls, handler));
    auto dialer = std::make_shared<CountingDialer>();
    auto client =
        NewClient(Context(), dialer, client_tls, served.addr(), Options("example.Tunnel"));
    // 3 << 20 is 3,145,728 bytes, far beyond HTTP/2's default flow-control window of 65,535 bytes
    // and default frame size of 16,384, so the transfer has to span many messages.
    auto big = Pattern(3 << 20);
    Status st = RunUntilDone(io, [&]() -> asio::awaitable<Status> {
      // Both dials return before either stream carries data, so the second one has to join the
      // connection of the first instead of dialling again.
      auto a_task = client->DialContext(Context());
      auto b_task = client->DialContext(Context());
      auto a = co_await std::move(a_task);
      auto b = co_await std::move(b_task);
      if (!a.ok()) co_return a.error();
      if (!b.ok()) co_return b.error();
      auto got_a = co_await RoundTrip(**a, big);
      // The second stream stays idle while the first moves its 3 MiB, and must still work
      // afterwards.
      auto got_b = co_await RoundTrip(**b, Pattern(300));
      if (!got_a.ok()) co_return got_a.error();
      if (!got_b.ok()) co_return got_b.error();
      // Inside a coroutine only the EXPECT_ macros compile: ASSERT_ contains a plain return, which
      // a coroutine may not have. Fatal failures are therefore passed out as a status and asserted
      // below.
      EXPECT_TRUE(*got_a == big);
      EXPECT_EQ(*got_b, Pattern(300));
      (*a)->Close();
      (*b)->Close();
      co_return Ok();
    }());
    ASSERT_TRUE(st.ok()) << "tls " << use_tls << ": " << st.error().message();
    // Two streams and one dial show that the connection was shared.
    EXPECT_EQ(dialer->dials.load(), 1);
    if (use_tls) {
      // The test still holds the same configuration objects it gave to the transports, so the ALPN
      // changes made in place are visible here.
      EXPECT_EQ(client_tls->NextProtos(), std::vector<std::string>{"h2"});
      EXPECT_EQ(server_tls->NextProtos().front(), "h2");
    }
    ASSERT_TRUE(client->Close().ok());
    // Closing the client does not retire it: this echo must succeed on a new connection, which
    // raises the dial count from 1 to 2.
    st = Echo(io, *client, Pattern(10));
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(dialer->dials.load(), 2);
    (void)client->Close();
    Drain(io);
  }
}

// Each block pairs one lite side with one library side. The block scopes end the first server
// before the second starts, while the context and dialer serve both.
TEST(LiteTest, InteroperatesWithTheGRPCTransport) {
  asio::io_context io;
  auto dialer = std::make_shared<v2ray::testing::TcpDialer>();
  {
    auto handler = std::make_shared<EchoHandler>();
    // This server is given the bare service name "svc"; the lite server below needs the finished
    // path "/svc/Tun" for the same service.
    Served served(v2raygrpc::NewServer(Context(), "svc", {}, {}, nullptr, handler));
    auto client = NewClient(Context(), dialer, nullptr, served.addr(), Options("svc"));
    Status st = Echo(io, *client, Pattern(1 << 20));
    EXPECT_TRUE(st.ok()) << "lite client, grpc server: " << st.error().message();
    (void)client->Close();
    Drain(io);
  }
  {
    auto handler = std::make_shared<EchoHandler>();
    Served served(NewServer(Context(), "/svc/Tun", {}, nullptr, handler));
    auto client = v2raygrpc::NewClient(Context(), dialer, nullptr, served.addr(), Options("svc"));
    Status st = Echo(io, *client, Pattern(1 << 20));
    EXPECT_TRUE(st.ok()) << "grpc client, lite server: " << st.error().message();
    (void)client->Close();
    Drain(io);
  }
}

// A server transport that answers every request with `respond`, recording the request.
class FakeServer final : public v2raygrpc::SessionServerTransport,
                         public std::enable_shared_from_this<FakeServer> {
 public:
  using Respond = std::function<asio::awaitable<void>(http2::StreamPtr)>;
  // With the default null TLS configuration the server speaks plain HTTP/2.
  explicit FakeServer(Respond respond, common::tls::ServerConfigPtr tls = nullptr)
      : respond_(std::move(respond)), tls_(std::move(tls)) {}
  // Returns a copy made under the lock, so the caller can inspect it while the server goes on
  // recording.
  std::vector<http2::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 protected:
  // Uses shared_from_this, so the object must already be owned by a shared_ptr when the transport
  // asks for its server. The handler keeps only a weak pointer, so that the session server does
  // not keep this transport alive.
  std::shared_ptr<v2raygrpc::SessionServer> MakeServer() override {
    std::weak_ptr<FakeServer> weak = shared_from_this();
    auto handler = [weak](http2::StreamPtr stream, Destination) {
      auto self = weak.lock();
      {
        // The inner block releases the lock before the response is started.
        std::lock_guard lock(self->mu_);
        // Recorded before respond_ is called, so a client that has seen an answer can count on
        // finding its request in requests().
        self->requests_.push_back(stream->request());
      }
      return self->respond_(std::move(stream));
    };
    return std::make_shared<v2raygrpc::SessionServer>(tls_, http2::SessionOptions(), handler);
  }

 private:
  Respond respond_;
  common::tls::ServerConfigPtr tls_;
  // Guards requests_, which the session handler appends to and the test reads.
  std::mutex mu_;
  std::vector<http2::Request> requests_;
};

using tarvex::testing::FromHex;

// Reads until the end; the text read, then "|" and the error that ended it.
asio::awaitable<std::string> ReadAll(adapter::Stream& s) {
  std::string got;
  uint8_t buf[2];  // small slices: messages span several reads
  while (true) {
    auto n = co_await s.ReadSome(buf);
    // The separator keeps data and error apart: a stream that fails before any byte gives "|"
    // followed by the message. This is the loop's only exit.
    if (!n.ok()) co_return got + "|" + n.error().message();
    got.append(reinterpret_cast<char*>(buf), *n);
  }
}

// The server script answers 200, sends data mixed with empty messages and ends the response; the
// client must return just the data.
TEST(LiteTest, ReaderTakesEmptyMessagesOfBothKinds) {
  asio::io_context io;
  auto server = std::make_shared<FakeServer>([](http2::StreamPtr s) -> asio::awaitable<void> {
    http2::Response response;
    response.status = 200;
    response.headers.push_back(http2::Header{"content-type", "application/grpc"});
    (void)co_await s->Respond(std::move(response));
    // Our empty write, a library's empty Hunk, then data.
    auto wire = FromHex("00 00 00 00 02 0A 00 00 00 00 00 00 ");
    // All messages go into one buffer and one write, so the reader cannot rely on write boundaries
    // and has to find each message by its length prefix.
    auto abc = v2raygrpc::EncodeHunk(tarvex::testing::Bytes("abcde"));
    wire.insert(wire.end(), abc.begin(), abc.end());
    // This empty message lies between two that carry data. A reader that took it for the end would
    // stop after "abcde".
    auto empty = FromHex("00 00 00 00 00 ");
    wire.insert(wire.end(), empty.begin(), empty.end());
    auto fg = v2raygrpc::EncodeHunk(tarvex::testing::Bytes("fg"));
    wire.insert(wire.end(), fg.begin(), fg.end());
    (void)co_await s->Write(wire);
    (void)co_await s->CloseWrite();
    uint8_t buf[64];
    // Reads until the client ends its request body, so the handler does not drop the stream while
    // the client's side is still open.
    while ((co_await s->ReadSome(buf)).ok()) {
    }
  });
  Served served(server);
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), nullptr,
                          served.addr(), Options("svc"));
  auto got = RunUntilDone(io, [&]() -> asio::awaitable<std::string> {
    auto conn = co_await client->DialContext(Context());
    if (!conn.ok()) co_return conn.error().message();
    auto text = co_await ReadAll(**conn);
    (*conn)->Close();
    co_return text;
  }());
  // Empty messages add no bytes and do not end the stream; the end is the plain end-of-stream
  // error.
  EXPECT_EQ(got, "abcdefg|" + adapter::ErrEOF().message());
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/svc/Tun");
  // Without TLS there is no server name, so the authority is the server address with its port.
  EXPECT_EQ(requests[0].authority, served.addr().ToString());
  const std::string* type = http2::FindHeader(requests[0].headers, "content-type");
  const std::string* agent = http2::FindHeader(requests[0].headers, "user-agent");
  const std::string* te = http2::FindHeader(requests[0].headers, "te");
  // A missing header is a null pointer, so this must hold before the values are read. The pointers
  // lead into the local copy of the requests, which outlives them.
  ASSERT_TRUE(type && agent && te);
  EXPECT_EQ(*type, "application/grpc");
  EXPECT_EQ(*agent, "grpc-go/1.48.0");
  EXPECT_EQ(*te, "trailers");
  (void)client->Close();
  Drain(io);
}

// Covers a refused request together with the TLS-derived authority and an escaped service name,
// since one exchange shows them all.
TEST(LiteTest, UnexpectedStatusAndAuthorityFromServerName) {
  common::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  asio::io_context io;
  auto server_tls = *common::tls::NewSTDServer(Context(), nullptr, pki.ServerOptions());
  // FakeServer receives this configuration directly, without passing through NewServer, so "h2"
  // has to be put in the ALPN list here.
  server_tls->SetNextProtos({"h2"});
  auto server = std::make_shared<FakeServer>(
      [](http2::StreamPtr s) -> asio::awaitable<void> {
        http2::Response response;
        response.status = 503;
        (void)co_await s->Respond(std::move(response), true);
      },
      server_tls);
  Served served(server);
  auto client_tls = *common::tls::NewClient(Context(), "127.0.0.1", pki.ClientOptions());
  auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), client_tls,
                          served.addr(), Options("a/b c"));
  auto got = RunUntilDone(io, [&]() -> asio::awaitable<std::string> {
    auto conn = co_await client->DialContext(Context());
    if (!conn.ok()) co_return conn.error().message();
    std::string first = co_await ReadAll(**conn);
    // The second read must give the same error again: a bad status fails the stream for good, not
    // just the first read.
    std::string second = co_await ReadAll(**conn);
    (*conn)->Close();
    co_return first + second;
  }());
  // HTTP/2 sends only the number 503, with no reason phrase, so the client has to supply "Service
  // Unavailable" itself.
  std::string error = "v2ray-grpc: unexpected status: 503 Service Unavailable";
  EXPECT_EQ(got, "|" + error + "|" + error);
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authority, "example.test:" + std::to_string(served.port()));
  // The slash inside the name becomes %2F and the space %20, so "a/b c" stays a single path
  // segment.
  EXPECT_EQ(requests[0].path, "/a%2Fb%20c/Tun");
  (void)client->Close();
  Drain(io);
}

// Opens a stream with a raw request on a fresh HTTP/2 connection and returns the status.
asio::awaitable<Result<int>> RawRequest(Destination server, std::string method, std::string path,
                                        std::string content_type) {
  // Works below NewClient, because that client always sends a fitting method, path and content
  // type and could not produce the wrong requests. The string parameters are taken by value so
  // that they live in the coroutine frame across suspensions.
  v2ray::testing::TcpDialer dialer;
  auto tcp = co_await dialer.DialContext(Context(), "tcp", server);
  if (!tcp.ok()) co_return tcp.error();
  auto session = http2::ClientSession::New(*tcp);
  if (!session.ok()) co_return session.error();
  http2::Request request;
  request.method = method;
  request.scheme = "http";
  request.authority = server.ToString();
  request.path = path;
  request.headers.push_back(http2::Header{"content-type", content_type});
  auto stream = co_await (*session)->OpenStream(request);
  if (!stream.ok()) co_return stream.error();
  // No body bytes are written before this, so the server has to decide from the request headers.
  auto response = co_await (*stream)->ReadResponse();
  (*stream)->Close();
  (*session)->Close();
  // Looked at only after both closes, so a failed read also releases the stream and session.
  if (!response.ok()) co_return response.error();
  co_return response->status;
}

// Sends one request over a blocking socket and returns everything received until the server closes
// the connection or recv fails. Blocking is possible because the server does not depend on the
// test's io_context. A failed connect gives an empty string, which then fails the caller's prefix
// check.
std::string HTTP1Exchange(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    send(fd, request.data(), request.size(), 0);
    char buf[512];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

TEST(LiteTest, ServerRefusesWrongRequests) {
  asio::io_context io;
  auto handler = std::make_shared<EchoHandler>();
  Served served(NewServer(Context(), "/svc/Tun", {}, nullptr, handler));
  // The first two rows are accepted: "application/grpc+proto" has the required prefix, and
  // "/%73vc/Tun" unescapes to "/svc/Tun" since %73 is "s". Each later row spoils one property and
  // keeps the others right.
  struct Case {
    std::string method, path, type;
    int status;
    std::string error;  // empty: accepted
  } cases[] = {
      {"POST", "/svc/Tun", "application/grpc+proto", 200, ""},
      {"POST", "/%73vc/Tun", "application/grpc", 200, ""},
      {"POST", "/svc/Tun2", "application/grpc", 404, "bad path: /svc/Tun2"},
      {"GET", "/svc/Tun", "application/grpc", 404, "bad method: GET"},
      {"POST", "/svc/Tun", "text/plain", 404, "bad content type: text/plain"},
  };
  // Counts the refusals so far, because the handler's error list grows over the whole test.
  size_t refusals = 0;
  for (const auto& c : cases) {
    auto status = RunUntilDone(io, RawRequest(served.addr(), c.method, c.path, c.type));
    ASSERT_TRUE(status.ok()) << c.path << ": " << status.error().message();
    EXPECT_EQ(*status, c.status) << c.method << " " << c.path << " " << c.type;
    // An accepted request must report nothing; a stray error would break the size check of the
    // next refusal.
    if (c.error.empty()) continue;
    ++refusals;
    auto errors = handler->errors();
    // The list is read once, without waiting, so the server has to report the error before its
    // answer reaches the client.
    ASSERT_EQ(errors.size(), refusals);
    // rfind with position 0 is a starts-with test. The text stops before the client's port, which
    // differs from run to run.
    EXPECT_EQ(errors.back().rfind("process connection from 127.0.0.1:", 0), 0u) << errors.back();
    EXPECT_EQ(errors.back().substr(errors.back().find(": ") + 2), c.error);
  }
  // HTTP/1.1: the same checks, and HTTP/2 is required for the rest.
  std::string bad = HTTP1Exchange(served.port(),
                                  "POST /x HTTP/1.1\r\nHost: a\r\nContent-Type: application/grpc"
                                  "\r\nContent-Length: 0\r\n\r\n");
  // The wrong path wins over the wrong protocol version: the answer is 404, not 400.
  EXPECT_EQ(bad.rfind("HTTP/1.1 404 ", 0), 0u) << bad;
  std::string good =
      HTTP1Exchange(served.port(),
                    "POST /svc/Tun HTTP/1.1\r\nHost: a\r\nContent-Type: application/grpc"
                    "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(good.rfind("HTTP/1.1 400 ", 0), 0u) << good;
  auto errors = handler->errors();
  // Three refusals from the table plus the two HTTP/1.1 requests make five, so index 3 is the "/x"
  // request and the last entry is the version error.
  ASSERT_EQ(errors.size(), refusals + 2);
  EXPECT_EQ(errors[refusals].substr(errors[refusals].find(": ") + 2), "bad path: /x");
  EXPECT_EQ(errors.back().substr(errors.back().find(": ") + 2), "HTTP/2 required");
  Drain(io);
}

// A closed stream ends with the request body and the server's end of the response, not with a
// reset: an HTTP/2 server takes a burst of resets (about a thousand) as an attack and drops the
// whole connection.
TEST(LiteTest, ClosedStreamsEndWithoutReset) {
  asio::io_context io;
  auto handler = std::make_shared<EchoHandler>();
  Served served(NewServer(Context(), "/svc/Tun", {}, nullptr, handler));
  auto dialer = std::make_shared<CountingDialer>();
  auto client = NewClient(Context(), dialer, nullptr, served.addr(), Options("svc"));
  // 1200 rounds go past the limit of about a thousand, so one reset per closed stream would be
  // enough to lose the connection.
  for (int i = 0; i < 1200; ++i) {
    Status st = Echo(io, *client, Pattern(10));
    ASSERT_TRUE(st.ok()) << i << ": " << st.error().message();
    // Let the stream's end run before the next one starts.
    io.restart();
    // poll runs the handlers that are ready and does not wait for more. The restart before it is
    // needed because a context that has stopped would run nothing.
    io.poll();
  }
  // A dropped connection would have made the client dial again, so a count of 1 shows that all
  // 1200 streams used the same one.
  EXPECT_EQ(dialer->dials.load(), 1);
  (void)client->Close();
  Drain(io);
}

TEST(LiteTest, KeepAliveFailsASilentConnection) {
  // The helper chooses the options and the address, and the factory must hand both to the client
  // as they are.
  v2raygrpc::testing::ExpectKeepAliveFindsSilence(
      [](option::V2RayGRPCOptions options, Destination to) {
        return NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), nullptr, to,
                         options);
      });
}

// Through the factory: ForceLite picks the lite side, which meets the library side.
TEST(LiteTest, FactoryChoosesByForceLite) {
  asio::io_context io;
  for (bool lite_server : {true, false}) {
    auto server_options = Options("svc");
    server_options.force_lite = lite_server;
    auto client_options = Options("svc");
    // The client takes the opposite flag, so each pass joins one lite side to one library side,
    // and the two passes cover both directions.
    client_options.force_lite = !lite_server;
    auto handler = std::make_shared<EchoHandler>();
    Served served(v2ray::NewGRPCServer(Context(), server_options, nullptr, handler));
    auto client = v2ray::NewGRPCClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(),
                                       served.addr(), client_options, nullptr);
    Status st = Echo(io, *client, Pattern(100000));
    EXPECT_TRUE(st.ok()) << "lite server " << lite_server << ": " << st.error().message();
    (void)client->Close();
    Drain(io);
  }
}

TEST(LiteTest, PathSegmentEscapeAndErrorTranslation) {
  EXPECT_EQ(EscapePathSegment("example.Tunnel"), "example.Tunnel");
  // The slash, space, question mark and percent sign become %2F, %20, %3F and %25. Escaping the
  // percent sign keeps a literal one from being read as an escape.
  EXPECT_EQ(EscapePathSegment("a/b c?d%"), "a%2Fb%20c%3Fd%25");
  // These characters may stand in a path segment as they are and must not be escaped.
  EXPECT_EQ(EscapePathSegment("x-y_z~$&+:=@"), "x-y_z~$&+:=@");
  EXPECT_EQ(EscapePathSegment(""), "");
  // End of stream has to survive translation, so that readers can tell a normal end from a closed
  // connection.
  EXPECT_TRUE(TranslateError(adapter::ErrEOF()).Is(adapter::ErrEOF()));
  // The known phrase is matched inside a longer text, here after the "http2: " prefix.
  EXPECT_TRUE(TranslateError(Error::New("http2: client disconnected")).Is(adapter::ErrClosed()));
  EXPECT_TRUE(TranslateError(Error::New("stream error; CANCEL")).Is(adapter::ErrClosed()));
  EXPECT_EQ(TranslateError(Error::New("other")).message(), "other");
}

}  // namespace
}  // namespace tarvex::transport::v2raygrpclite
