/*
 * Exercises the client side of TLS from option parsing to closed connection, mostly by running
 * real handshakes in memory. Most handshake tests take working options from one shared PKI, edit a
 * copy, build a configuration with `NewClient`, and spawn a client and a server coroutine on the
 * two ends of a pipe. Both coroutines share one single-threaded `io_context`, so plain locals
 * captured by reference carry results between them and need no locks. Those locals must outlive
 * `io.run()`, and assertions on them come after it returns. Shutdown is ordered: one side ends its
 * writing and drains until the peer closes.
 */
#include "tarvex/common/tls/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <boost/asio/detached.hpp>
#include <cctype>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/badtls/read_wait.h"
#include "tarvex/common/ja3/client_hello.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/files_test_support.h"

namespace tarvex::common::tls {
namespace {

using tarvex::testing::Bytes;
using tarvex::testing::RunTask;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestPKI;

// The function-local static builds the certificates on first use and shares them between the tests
// in this process, so tests must not alter what it holds. Option sets are taken from it by value
// and edited as copies.
const TestPKI& Pki() {
  static const TestPKI pki;  // removed at exit
  return pki;
}

option::OutboundTLSOptions ClientOptions() { return Pki().ClientOptions(); }

// An empty `alpn` leaves the server's option as the PKI gives it, so the server then has no
// protocol list added by the test. A construction failure is recorded with EXPECT, which does not
// return, hence the explicit null result.
ServerConfigPtr TestServer(std::vector<std::string> alpn = {}) {
  option::InboundTLSOptions o = Pki().ServerOptions();
  if (!alpn.empty()) o.alpn = option::Listable<std::string>(alpn);
  auto server = NewSTDServer(Context(), nullptr, o);
  EXPECT_TRUE(server.ok()) << server.error().message();
  return server.ok() ? *server : nullptr;
}

std::string Lower(std::string s) {
  // `std::tolower` is undefined for negative values other than EOF, and plain `char` may be
  // signed, so each character goes through `unsigned char` first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What one handshake over an in-memory pipe gave on each side, and the first bytes exchanged.
struct Outcome {
  // Both sides start as failures, so a coroutine that is still suspended when `io.run()` returns
  // shows up as "not run" instead of passing as a success.
  Status client = Error::New("not run");
  Status server = Error::New("not run");
  ConnectionState client_state;
  ConnectionState server_state;
  std::string server_received;
  std::string client_received;
};

// The server half of the exchange that `ClientOnce` mirrors: it reads "ping", answers "pong", ends
// its writing and then waits for the client to close. A failed handshake leaves only `server` set,
// with the state and text fields at their defaults.
asio::awaitable<void> ServeOnce(adapter::StreamPtr conn, ServerConfigPtr config, Outcome* out) {
  auto tls = co_await ServerHandshake(Context(), conn, config);
  if (!tls.ok()) {
    out->server = tls.error();
    co_return;
  }
  out->server = Ok();
  out->server_state = (*tls)->ConnectionState();
  uint8_t buf[64];
  // One read is enough because the client sends the four bytes of "ping" in a single write, well
  // under the 64-byte buffer.
  auto n = co_await (*tls)->ReadSome(buf);
  if (n.ok()) out->server_received.assign(reinterpret_cast<char*>(buf), *n);
  (void)co_await (*tls)->Write(Bytes("pong"));
  (void)co_await (*tls)->CloseWrite();
  // Wait for the client to finish before closing.
  while ((co_await (*tls)->ReadSome(buf)).ok()) {
  }
  (*tls)->Close();
}

// `ctx` reaches the client handshake only, while the server runs with an empty context. This lets
// a test shift the clock of one side.
asio::awaitable<void> ClientOnce(adapter::StreamPtr conn, ConfigPtr config, Outcome* out,
                                 Context ctx) {
  auto tls = co_await ClientHandshake(ctx, conn, config);
  if (!tls.ok()) {
    out->client = tls.error();
    co_return;
  }
  out->client = Ok();
  out->client_state = (*tls)->ConnectionState();
  (void)co_await (*tls)->Write(Bytes("ping"));
  uint8_t buf[64];
  // Reads until an error because the text may come in pieces. The server's `CloseWrite` ends this
  // loop, and the client's `Close` after it ends the server's drain loop, so neither side waits on
  // the other forever.
  for (;;) {
    auto n = co_await (*tls)->ReadSome(buf);
    if (!n.ok()) break;
    out->client_received.append(reinterpret_cast<char*>(buf), *n);
  }
  (*tls)->Close();
}

// Runs both halves to completion on the calling thread. `out` can be a local whose address the
// coroutines hold, since `io.run()` returns once no work is left and nothing runs on `io`
// afterwards.
Outcome PipeHandshake(ConfigPtr client, ServerConfigPtr server, Context ctx = Context()) {
  asio::io_context io;
  auto [a, b] = adapter::MakePipe(io.get_executor());
  Outcome out;
  asio::co_spawn(io, ServeOnce(b, server, &out), asio::detached);
  asio::co_spawn(io, ClientOnce(a, client, &out, ctx), asio::detached);
  io.run();
  return out;
}

TEST(TLSClientTest, PkiIsAvailable) { ASSERT_TRUE(Pki().ok()) << "openssl tool missing?"; }

TEST(TLSClientTest, ConstructionTexts) {
  auto cert_file = Pki().dir().File("not-a-cert.txt");
  // The text is 23 bytes with its line feed, the count expected in the "file without certificate"
  // case. Since messages are compared whole there, the case also proves that the file's content
  // does not leak into the error.
  tarvex::testing::WriteText(cert_file, "secret: do not echo me\n");
  struct Case {
    const char* name;
    std::function<void(option::OutboundTLSOptions&)> edit;
    std::string address;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"ip address without name", [](auto& o) { o.server_name.clear(); }, "10.0.0.1",
       "missing server_name or insecure=true"},
      {"ip address insecure", [](auto& o) { o.server_name.clear(), o.insecure = true; }, "10.0.0.1",
       ""},
      {"min version 1.4", [](auto& o) { o.min_version = "1.4"; }, "",
       "parse min_version: unknown tls version:1.4"},
      {"max version", [](auto& o) { o.max_version = "tls13"; }, "",
       "parse max_version: unknown tls version:tls13"},
      {"insecure suite",
       [](auto& o) {
         // This is a real suite name, so the case shows that being a known name is not enough: the
         // suite must also be in the accepted set.
         o.cipher_suites = option::Listable<std::string>{"TLS_RSA_WITH_AES_128_GCM_SHA256"};
       },
       "", "unknown cipher_suite: TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {"secure suites",
       [](auto& o) {
         o.cipher_suites = option::Listable<std::string>{"TLS_AES_128_GCM_SHA256",
                                                         "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"};
       },
       "", ""},
      {"inline text without certificate",
       [](auto& o) {
         // The list entries are joined with a line feed before parsing, so "abc" and "def" come
         // back in the error as two lines after the blank one.
         o.certificate = option::Listable<std::string>{"abc", "def"};
       },
       "", "failed to parse certificate:\n\nabc\ndef"},
      {"missing file",
       [](auto& o) {
         // The inline certificate has to go first, because it takes precedence over the path. The
         // "inline wins over file" case keeps it and succeeds with this same missing path.
         o.certificate.reset();
         o.certificate_path = "/nonexistent/ca.pem";
       },
       "", "read certificate: open /nonexistent/ca.pem: No such file or directory"},
      {"file without certificate",
       [cert_file](auto& o) {
         o.certificate.reset();
         o.certificate_path = cert_file;
       },
       "", "failed to parse certificate:\n\nno PEM certificate in " + cert_file + " (23 bytes)"},
      {"inline wins over file", [](auto& o) { o.certificate_path = "/nonexistent/ca.pem"; }, "",
       ""},
      {"bad alpn", [](auto& o) { o.alpn = option::Listable<std::string>{""}; }, "",
       "invalid ALPN protocol: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = ClientOptions();
    c.edit(options);
    auto config = NewClient(Context(), c.address, options);
    if (c.error.empty()) {
      ASSERT_TRUE(config.ok()) << config.error().message();
      EXPECT_NE(*config, nullptr);
    } else {
      ASSERT_FALSE(config.ok());
      // Whole-message equality, not a substring match: the wording and the line feeds are part of
      // what callers rely on.
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

TEST(TLSClientTest, KindsAndServerNames) {
  option::OutboundTLSOptions off;
  auto none = NewClient(Context(), "example.test", off);
  ASSERT_TRUE(none.ok());
  // A disabled block gives a successful result holding a null pointer, so a caller must test the
  // pointer as well as the error before using the configuration.
  EXPECT_EQ(*none, nullptr);

  option::OutboundTLSOptions by_address;
  by_address.enabled = true;
  EXPECT_EQ((*NewClient(Context(), "probe.test", by_address))->ServerName(), "probe.test");
  // Needed for the next check: an IP address yields an empty server name, which is accepted only
  // together with `insecure`.
  by_address.insecure = true;
  EXPECT_EQ((*NewClient(Context(), "127.0.0.1", by_address))->ServerName(), "");

  // A clone's settings are its own.
  auto original = *NewClient(Context(), "", ClientOptions());
  auto clone = original->Clone();
  clone->SetNextProtos({"h2"});
  clone->SetServerName("other.test");
  EXPECT_TRUE(original->NextProtos().empty());
  EXPECT_EQ(original->ServerName(), "example.test");
  EXPECT_EQ(clone->NextProtos(), std::vector<std::string>{"h2"});
  // The two configurations now differ in name and protocols, yet both still report an equal
  // `STDConfig` value, so those edits did not touch it.
  EXPECT_EQ(*original->STDConfig(), *clone->STDConfig());

  auto options = ClientOptions();
  // `emplace()` creates the optional block and `enabled` switches it on; a block must be both
  // present and enabled to be chosen. ECH, and later Reality, are tested while uTLS is enabled
  // too, which checks the precedence and not just the single kinds.
  options.ech.emplace().enabled = true;
  options.utls.emplace().enabled = true;
  EXPECT_EQ(SelectClientKind(options), ClientKind::kECH);
  EXPECT_EQ(NewClient(Context(), "", options).error().message(),
            "ECH client is not included in this build");
  options.ech.reset();
  options.reality.emplace().enabled = true;
  EXPECT_EQ(NewClient(Context(), "", options).error().message(),
            "reality client is not included in this build");
  options.reality.reset();
  EXPECT_EQ(NewClient(Context(), "", options).error().message(),
            "uTLS client is not included in this build");

  // A kind built later plugs in through its factory.
  std::string seen;
  // The factory table outlives this test and the lambda holds a reference to the local `seen`, so
  // the factory must be removed before the test returns. The checks in between use EXPECT, which
  // does not leave the function early, so the removal below is reached even when one fails.
  RegisterClientFactory(ClientKind::kUTLS,
                        [&seen](const Context& ctx, std::string_view address,
                                const option::OutboundTLSOptions& o) -> Result<ConfigPtr> {
                          seen = std::string(address);
                          return NewSTDClient(ctx, address, o);
                        });
  EXPECT_TRUE(NewClient(Context(), "server.test", options).ok());
  EXPECT_EQ(seen, "server.test");
  RegisterClientFactory(ClientKind::kUTLS, nullptr);
  // Removing the factory brings back the state before registration, so later tests in the process
  // see the uTLS kind as not included again.
  EXPECT_FALSE(NewClient(Context(), "server.test", options).ok());
}

TEST(TLSClientTest, VersionsAndCase) {
  // The results are the protocol numbers used on the wire: 0x0301 for TLS 1.0 up to 0x0304 for TLS
  // 1.3.
  EXPECT_EQ(*ParseTLSVersion("1.0"), 0x0301);
  EXPECT_EQ(*ParseTLSVersion("1.3"), 0x0304);
  EXPECT_EQ(ParseTLSVersion("1.4").error().message(), "unknown tls version:1.4");
  // The digits, hyphen and dots have no case, so they check that only letters are changed.
  std::string name = "www.Example-42.test";
  bool changed = false;
  // Two random draws may happen to be equal, so a single comparison would be flaky. The test asks
  // only that one pair in 20 differs, while the case-insensitive equality must hold in every
  // round.
  for (int i = 0; i < 20; ++i) {
    std::string mixed = RandomizeCase(name);
    EXPECT_EQ(Lower(mixed), Lower(name));
    changed = changed || mixed != RandomizeCase(name);
  }
  EXPECT_TRUE(changed);
}

TEST(TLSClientTest, HandshakeOverPipe) {
  struct Case {
    const char* name;
    std::function<void(option::OutboundTLSOptions&)> edit;
    std::vector<std::string> server_alpn;
    std::string error;  // substring of either side's failure; empty: success
    std::string sni_seen;
    std::string alpn;
  };
  // `sni_seen` is the name the server read from the hello, which is why it is empty for "disable
  // sni" and for "ip name": an IP literal is not sent as SNI but is still verified against the
  // certificate. For failing cases the last two fields are unused.
  const Case cases[] = {
      {"verified", [](auto&) {}, {}, "", "example.test", ""},
      {"alpn chosen by the server",
       [](auto& o) {
         // The client lists "http/1.1" first and the server "h2" first. The expected result "h2"
         // shows that the server's order decides.
         o.alpn = option::Listable<std::string>{"http/1.1", "h2"};
       },
       {"h2", "http/1.1"},
       "",
       "example.test",
       "h2"},
      {"wildcard name",
       [](auto& o) { o.server_name = "www.example.test"; },
       {},
       "",
       "www.example.test",
       ""},
      {"wrong name",
       [](auto& o) { o.server_name = "other.test"; },
       {},
       "tls: failed to verify certificate: hostname mismatch",
       "",
       ""},
      {"unknown authority",
       [](auto& o) { o.certificate.reset(); },
       {},
       "tls: failed to verify certificate: unable to get local issuer certificate",
       "",
       ""},
      {"insecure",
       [](auto& o) {
         o.certificate.reset();
         // With no authority and a wrong name, verification would fail twice over, but `insecure`
         // skips it. The name is still sent, so the server sees "other.test".
         o.server_name = "other.test";
         o.insecure = true;
       },
       {},
       "",
       "other.test",
       ""},
      {"disable sni", [](auto& o) { o.disable_sni = true; }, {}, "", "", ""},
      {"disable sni checks the derived name",
       [](auto& o) {
         // Turning SNI off hides the name from the hello but does not relax verification: the
         // certificate is still checked against "other.test" and refused.
         o.disable_sni = true;
         o.server_name = "other.test";
       },
       {},
       "hostname mismatch",
       "",
       ""},
      {"ip name", [](auto& o) { o.server_name = "127.0.0.1"; }, {}, "", "", ""},
      {"no common protocol",
       [](auto& o) { o.alpn = option::Listable<std::string>{"x"}; },
       {"h2"},
       "no application protocol",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = ClientOptions();
    c.edit(options);
    auto config = NewClient(Context(), "", options);
    ASSERT_TRUE(config.ok()) << config.error().message();
    Outcome out = PipeHandshake(*config, TestServer(c.server_alpn));
    if (!c.error.empty()) {
      ASSERT_FALSE(out.client.ok());
      // The server completes only after the client's final handshake message, so a client that
      // rejects the certificate makes the server's handshake fail as well.
      EXPECT_FALSE(out.server.ok());
      // The pipe drops what its closed end wrote last, so the alert may not arrive: the
      // reason then shows on the side that detected it.
      EXPECT_THAT(out.client.error().message() + " | " + out.server.error().message(),
                  HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(out.client.ok()) << out.client.error().message();
    ASSERT_TRUE(out.server.ok()) << out.server.error().message();
    EXPECT_TRUE(out.client_state.handshake_complete);
    EXPECT_EQ(out.server_state.server_name, c.sni_seen);
    EXPECT_EQ(out.client_state.negotiated_protocol, c.alpn);
    EXPECT_EQ(out.server_state.negotiated_protocol, c.alpn);
    // 0x0304 is TLS 1.3, the highest version both sides allow when no limit is set.
    EXPECT_EQ(out.client_state.version, 0x0304);
    EXPECT_FALSE(out.client_state.peer_certificates.empty());
    EXPECT_EQ(out.server_received, "ping");
    EXPECT_EQ(out.client_received, "pong");
  }
}

// A peer writing many small records: one read hands out every whole record already received.
TEST(TLSClientTest, OneReadTakesEveryReceivedRecord) {
  auto config = *NewClient(Context(), "", ClientOptions());
  asio::io_context io;
  auto [a, b] = adapter::MakePipe(io.get_executor());
  auto serve = [](adapter::StreamPtr conn, ServerConfigPtr server) -> asio::awaitable<void> {
    auto tls = co_await ServerHandshake(Context(), conn, server);
    if (!tls.ok()) co_return;
    // Each write becomes a record of its own, giving 20 records of 100 bytes, or 2000 bytes in
    // total.
    std::string record(100, 'r');
    for (int i = 0; i < 20; ++i) (void)co_await (*tls)->Write(Bytes(record));
    (void)co_await (*tls)->CloseWrite();
    uint8_t buf[64];
    // The server keeps its end open until the client has finished, because closing a pipe end can
    // drop what was written last, and records would then be missing from the count.
    while ((co_await (*tls)->ReadSome(buf)).ok()) {
    }
    (*tls)->Close();
  };
  std::vector<size_t> reads;
  auto client = [&](adapter::StreamPtr conn) -> asio::awaitable<void> {
    auto tls = co_await ClientHandshake(Context(), conn, config);
    EXPECT_TRUE(tls.ok());
    if (!tls.ok()) co_return;
    // Let every record arrive first.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    co_await wait.async_wait(asio::use_awaitable);
    // Far larger than the 2000 bytes expected, so the buffer's size cannot be what splits the data
    // over several reads.
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await (*tls)->ReadSome(buf);
      if (!n.ok()) break;
      reads.push_back(*n);
    }
    (*tls)->Close();
  };
  asio::co_spawn(io, serve(b, TestServer()), asio::detached);
  asio::co_spawn(io, client(a), asio::detached);
  io.run();
  // The braces make a vector with the one element 2000, meaning a single successful read returned
  // everything. A read per record would give 20 elements of 100.
  EXPECT_EQ(reads, std::vector<size_t>{2000});
}

TEST(TLSClientTest, HandshakesHandOutReadWaitingConnections) {
  auto config = *NewClient(Context(), "", ClientOptions());
  asio::io_context io;
  auto [a, b] = adapter::MakePipe(io.get_executor());
  // Set to the far past once the server has sent its data and its close_notify.
  asio::steady_timer sent(io, asio::steady_timer::time_point::max());
  bool server_waits = false;
  auto serve = [&](adapter::StreamPtr conn, ServerConfigPtr server) -> asio::awaitable<void> {
    auto tls = co_await ServerHandshake(Context(), conn, server);
    EXPECT_TRUE(tls.ok());
    if (!tls.ok()) co_return;
    // Checks that the server's handshake result is of the read-waiting kind too; the client side
    // is checked in detail below.
    server_waits = badtls::NewReadWaitConn(*tls).ok();
    (void)co_await (*tls)->Write(Bytes("hello"));
    (void)co_await (*tls)->CloseWrite();
    sent.cancel();
    uint8_t buf[64];
    while ((co_await (*tls)->ReadSome(buf)).ok()) {
    }
    (*tls)->Close();
  };
  std::vector<std::string> pieces;
  Error end;
  size_t front = 0, capacity = 0;
  auto client = [&](adapter::StreamPtr conn) -> asio::awaitable<void> {
    auto tls = co_await ClientHandshake(Context(), conn, config);
    EXPECT_TRUE(tls.ok());
    if (!tls.ok()) co_return;
    // The handshake already returned a read-waiting connection, so wrapping it again must hand
    // back the same object. The pointer comparison below checks that no second layer is added.
    auto waiting = badtls::NewReadWaitConn(*tls);
    EXPECT_TRUE(waiting.ok());
    auto* waiter = dynamic_cast<badtls::ReadWaiter*>(tls->get());
    if (!waiting.ok() || waiter == nullptr) co_return;
    EXPECT_EQ(waiting->get(), tls->get());
    // The options must be set before the first wait. The leading 16 is the front room to leave
    // ahead of the data, which the test later reads back from the buffer.
    EXPECT_FALSE(waiter->InitializeReadWaiter({16, 4, 0}));
    // The data and the close_notify behind it arrive in one read.
    (void)co_await sent.async_wait(asio::as_tuple(asio::use_awaitable));
    for (;;) {
      // The connection supplies the buffer here, unlike `ReadSome`, where the caller does. "hello"
      // must be delivered first and the close_notify reported as end of file on the next call,
      // even though both arrived together.
      auto buffer = co_await waiter->WaitReadBuffer();
      if (!buffer.ok()) {
        end = buffer.error();
        break;
      }
      // Copied out, because the buffer is destroyed at the end of each round.
      pieces.emplace_back(reinterpret_cast<const char*>(buffer->Data().data()),
                          buffer->Data().size());
      front = buffer->Front().size();
      capacity = buffer->capacity();
    }
    (*tls)->Close();
  };
  asio::co_spawn(io, serve(b, TestServer()), asio::detached);
  asio::co_spawn(io, client(a), asio::detached);
  io.run();
  EXPECT_TRUE(server_waits);
  EXPECT_EQ(pieces, std::vector<std::string>{"hello"});
  EXPECT_TRUE(end.Is(adapter::ErrEOF())) << end.message();
  EXPECT_EQ(front, 16u);
  EXPECT_EQ(capacity, badtls::kDefaultReadBufferSize);
}

// Leaving TLS mid-stream: what the connection holds comes out as the rest of the record being
// read, then the clear bytes that followed the records on the connection below, in order.
TEST(TLSClientTest, BufferedInputIsTheRecordRestThenTheClearBytesBehind) {
  auto config = *NewClient(Context(), "", ClientOptions());
  asio::io_context io;
  auto [a, b] = adapter::MakePipe(io.get_executor());
  // A plain bool is enough as a signal, since both coroutines run on the one thread that calls
  // `io.run()`.
  bool tail_written = false;
  auto serve = [&](adapter::StreamPtr conn, ServerConfigPtr server) -> asio::awaitable<void> {
    auto tls = co_await ServerHandshake(Context(), conn, server);
    if (!tls.ok()) co_return;
    (void)co_await (*tls)->Write(Bytes("first record"));
    (void)co_await (*tls)->NetConn()->Write(Bytes("clear tail"));
    // Set only after both writes, so a client that sees it knows that the record and the clear
    // bytes behind it are in the pipe.
    tail_written = true;
    uint8_t buf[64];
    // Drains below TLS, as the stream has left TLS by now; the loop ends when the client closes.
    while ((co_await (*tls)->NetConn()->ReadSome(buf)).ok()) {
    }
    (*tls)->Close();
  };
  std::string head;
  std::string taken;
  auto client = [&](adapter::StreamPtr conn) -> asio::awaitable<void> {
    auto tls = co_await ClientHandshake(Context(), conn, config);
    EXPECT_TRUE(tls.ok());
    if (!tls.ok()) co_return;
    // The pipe holds the record and the clear bytes once the server wrote both.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (!tail_written) {
      wait.expires_after(std::chrono::milliseconds(10));
      co_await wait.async_wait(asio::use_awaitable);
    }
    // Five bytes on purpose: the read takes "first" out of the 12-byte record and leaves " record"
    // decrypted but undelivered inside the connection.
    uint8_t buf[5];
    auto n = co_await (*tls)->ReadSome(buf);
    EXPECT_TRUE(n.ok());
    if (n.ok()) head.assign(reinterpret_cast<char*>(buf), *n);
    // Raw access is a separate interface of the connection object, so it is found by a cast that
    // gives null when the connection does not offer it.
    auto* raw = dynamic_cast<RawAccess*>(tls->get());
    EXPECT_NE(raw, nullptr);
    if (raw != nullptr) {
      // Must come after the partial read, which is what pulls the record in. The result is the 7
      // bytes " record" followed by the 10 bytes "clear tail", 17 in all; in the other order the
      // stream would be corrupted for whoever reads on.
      auto rest = raw->TakeBufferedInput();
      taken.assign(rest.begin(), rest.end());
    }
    (*tls)->Close();
  };
  asio::co_spawn(io, serve(b, TestServer()), asio::detached);
  asio::co_spawn(io, client(a), asio::detached);
  io.run();
  EXPECT_EQ(head, "first");
  EXPECT_EQ(taken, " recordclear tail");
}

TEST(TLSClientTest, VersionAndSuiteLimits) {
  auto options = ClientOptions();
  // TLS 1.3 has its own suites, so the version is capped at 1.2 to make the named ECDHE suite the
  // one negotiated.
  options.max_version = "1.2";
  options.cipher_suites =
      option::Listable<std::string>{"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"};
  Outcome out = PipeHandshake(*NewClient(Context(), "", options), TestServer());
  ASSERT_TRUE(out.client.ok()) << out.client.error().message();
  EXPECT_EQ(out.client_state.version, 0x0303);
  // 0xcca9 is the registered number of the suite named above, and 0x0303 is TLS 1.2.
  EXPECT_EQ(out.client_state.cipher_suite, 0xcca9);
  // The tls-unique channel binding is defined for TLS 1.2 and below but not for 1.3, so this
  // capped handshake is the place to check it.
  EXPECT_FALSE(out.client_state.tls_unique.empty());
  EXPECT_EQ(out.client_received, "pong");
}

// A clock that stands still at the given moment, to be found through a context's registry in place
// of the system time.
class FixedTime final : public TimeService {
 public:
  explicit FixedTime(std::chrono::system_clock::time_point t) : t_(t) {}
  std::chrono::system_clock::time_point Now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

TEST(TLSClientTest, VerificationUsesTheEngineClock) {
  auto config = *NewClient(Context(), "", ClientOptions());
  // Wraps a fixed clock in a context. The configuration above was built with an empty context and
  // is reused for the three handshakes, so the clock has to be looked up from the handshake's
  // context, not stored at construction.
  auto at = [](std::chrono::system_clock::time_point t) {
    auto registry = std::make_shared<ServiceRegistry>();
    registry->Register<TimeService>(std::make_shared<FixedTime>(t));
    return WithRegistry(Context(), registry);
  };
  auto now = std::chrono::system_clock::now();
  // A year early falls before the start of the certificate's validity, and a year late falls after
  // its end. Only the client gets the shifted clock.
  Outcome early = PipeHandshake(config, TestServer(), at(now - std::chrono::hours(24 * 365)));
  ASSERT_FALSE(early.client.ok());
  EXPECT_EQ(early.client.error().message(),
            "tls: failed to verify certificate: certificate is not yet valid");
  Outcome late = PipeHandshake(config, TestServer(), at(now + std::chrono::hours(24 * 365)));
  ASSERT_FALSE(late.client.ok());
  EXPECT_THAT(late.client.error().message(), HasSubstr("certificate has expired"));
  EXPECT_TRUE(PipeHandshake(config, TestServer(), at(now)).client.ok());
}

// Reads the first record the client sends and returns the server name in it.
asio::awaitable<std::string> SniOf(ConfigPtr config) {
  auto executor = co_await asio::this_coro::executor;
  auto [a, b] = adapter::MakePipe(executor);
  // The lambda takes its inputs as parameters, which are kept in the coroutine's frame. Captures
  // would belong to the temporary lambda object, which is gone by the time the detached coroutine
  // runs.
  asio::co_spawn(
      executor,
      [](adapter::StreamPtr conn, ConfigPtr config) -> asio::awaitable<void> {
        (void)co_await ClientHandshake(Context(), conn, config);
      }(a, config),
      asio::detached);
  std::vector<uint8_t> record;
  uint8_t buf[4096];
  // A TLS record starts with a 5-byte header whose bytes 3 and 4 hold the body length, high byte
  // first: 0x02 0x00 means 512, so the loop runs until 517 bytes are held. The first test guards
  // the indexing until the header is complete.
  while (record.size() < 5 || record.size() < 5u + (record[3] << 8 | record[4])) {
    auto n = co_await b->ReadSome(buf);
    if (!n.ok()) break;
    record.insert(record.end(), buf, buf + *n);
  }
  // The client is still waiting for a server reply; closing this end makes its handshake fail, so
  // the detached coroutine can finish.
  b->Close();
  ja3::ClientHello hello;
  Status parsed = hello.ParseSegment(record);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  co_return hello.server_name;
}

TEST(TLSClientTest, MixedCaseNameIsFixedPerConfiguration) {
  auto options = ClientOptions();
  options.server_name = "long.name.with.many.letters.example.test";
  options.tls_tricks.emplace().mixedcase_sni = true;
  // One configuration serves both hellos below. The casing is drawn when it is built, so the two
  // must match each other and `ServerName()`, while a new configuration may get another casing.
  auto config = *NewClient(Context(), "", options);
  asio::io_context io;
  std::string first = RunTask(io, SniOf(config));
  std::string second = RunTask(io, SniOf(config));
  EXPECT_EQ(Lower(first), options.server_name);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, config->ServerName());
  // The verified name is the same ignoring case, so the handshake succeeds.
  auto verified = ClientOptions();
  verified.tls_tricks.emplace().mixedcase_sni = true;
  Outcome out = PipeHandshake(*NewClient(Context(), "", verified), TestServer());
  EXPECT_TRUE(out.client.ok()) << out.client.error().message();
  EXPECT_EQ(Lower(out.server_state.server_name), "example.test");
}

// The peer end is stored for the caller so that it stays open and silent. If it were destroyed
// here, the handshake could end because of a closed pipe and not because of the limit.
asio::awaitable<Error> HandshakeWithSilentPeer(ConfigPtr config, std::chrono::milliseconds limit,
                                               adapter::StreamPtr* peer) {
  auto executor = co_await asio::this_coro::executor;
  auto [a, b] = adapter::MakePipe(executor);
  *peer = b;
  auto result = co_await ClientHandshake(Context(), a, config, limit);
  co_return result.error();
}

TEST(TLSClientTest, HandshakeTimeLimitClosesTheConnection) {
  asio::io_context io;
  adapter::StreamPtr peer;
  auto start = std::chrono::steady_clock::now();
  Error error = RunTask(io, HandshakeWithSilentPeer(*NewClient(Context(), "", ClientOptions()),
                                                    std::chrono::milliseconds(200), &peer));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(error.Is(ErrDeadlineExceeded())) << error.message();
  // The bounds allow 10 ms of timer slack below the 200 ms limit, and the upper one is well under
  // the 15-second default, which shows that the limit passed in was the one applied.
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The client's end was closed: the peer sees the hello, then the end.
  auto drained = RunTask(io, [](adapter::StreamPtr peer) -> asio::awaitable<Error> {
    uint8_t buf[4096];
    // Skips over the hello the client managed to send. The loop can end only if the client's end
    // was closed, since an open silent pipe would leave the read pending.
    for (;;) {
      auto n = co_await peer->ReadSome(buf);
      if (!n.ok()) co_return n.error();
    }
  }(peer));
  EXPECT_FALSE(drained.ok());
}

// Stands in for the network and refuses every dial, so a test can tell from `dials` and the error
// text whether a call reached the inner dialer.
class CountingDialer final : public adapter::Dialer {
 public:
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination) override {
    // An asio coroutine body starts only when awaited, so this counts dials that were run, not
    // merely created.
    ++dials;
    co_return Error::New("dial refused");
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("unused");
  }
  int dials = 0;
};

TEST(TLSClientTest, DialerServesOnlyTCP) {
  auto inner = std::make_shared<CountingDialer>();
  option::OutboundTLSOptions off;
  // Compares pointers: with TLS off the caller gets the inner dialer itself back, with no wrapper.
  EXPECT_EQ(*NewDialerFromOptions(Context(), inner, "example.test", off), inner);

  auto dialer = *NewDialerFromOptions(Context(), inner, "example.test", ClientOptions());
  asio::io_context io;
  auto udp = RunTask(io, dialer->DialContext(Context(), "udp", Destination("example.test", 443)));
  EXPECT_EQ(udp.error().message(), "invalid argument");
  // The network name must be exactly "tcp"; even the variant "tcp4" is refused.
  auto tcp4 = RunTask(io, dialer->DialContext(Context(), "tcp4", Destination("example.test", 443)));
  EXPECT_TRUE(tcp4.error().Is(ErrInvalidArgument()));
  // Both refusals happened before anything was dialled, so a wrong network opens no connection.
  EXPECT_EQ(inner->dials, 0);
  auto tcp = RunTask(io, dialer->DialContext(Context(), "tcp", Destination("example.test", 443)));
  // The inner error comes back unchanged, with no TLS prefix, and no handshake is attempted on a
  // failed dial.
  EXPECT_EQ(tcp.error().message(), "dial refused");
  EXPECT_EQ(inner->dials, 1);
  auto packet = RunTask(io, dialer->ListenPacket(Context(), Destination("example.test", 443)));
  // Had the call been passed on, the inner dialer's "unused" error would appear here instead.
  EXPECT_TRUE(packet.error().Is(ErrInvalidArgument()));
}

}  // namespace
}  // namespace tarvex::common::tls
