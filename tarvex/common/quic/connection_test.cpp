// The QUIC client against the loopback test server (tests/tools/quic-test-server), over an
// engine packet connection and over its own socket, with a test CA made by openssl.

#include "tarvex/common/quic/connection.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/dns/message/message.h"
#include "tests/tools/quic-test-server/loop_test_support.h"
#include "tests/tools/quic-test-server/peers_test_support.h"

namespace tarvex::common::quic {
namespace {

namespace qt = tarvex::common::quic::testing;

using qt::Loop;

// Builds the query as DNS over QUIC frames it: a two-byte length, high byte first, then the
// message. A 300-byte message would start with 0x01 0x2c.
std::vector<uint8_t> Query(uint16_t id) {
  auto packed = dns::message::Pack(dns::message::NewQuery(id, "a.test", dns::message::kTypeA));
  std::vector<uint8_t> out = {static_cast<uint8_t>(packed->size() >> 8),
                              static_cast<uint8_t>(packed->size() & 0xff)};
  out.insert(out.end(), packed->begin(), packed->end());
  return out;
}

// One DoQ exchange on a new stream: the answer's bytes after the length, or the failure.
asio::awaitable<Result<std::vector<uint8_t>>> Exchange(ConnectionPtr conn, uint16_t id) {
  auto stream = co_await conn->OpenStream(Context());
  if (!stream.ok()) co_return stream.error();
  auto query = Query(id);
  Status wrote = co_await (*stream)->Write(query);
  if (!wrote.ok()) co_return wrote.error();
  // The FIN tells the server that the query is complete. The server's own FIN in turn ends the
  // read loop below.
  wrote = co_await (*stream)->CloseWrite();
  if (!wrote.ok()) co_return wrote.error();
  std::vector<uint8_t> all;
  uint8_t buf[512];
  // One read may return any part of the answer, so pieces are gathered until ErrEOF, the sole way
  // out that counts as success. A reset or a lost connection is returned as the failure it is.
  for (;;) {
    auto n = co_await (*stream)->ReadSome(buf);
    if (!n.ok()) {
      if (n.error().Is(adapter::ErrEOF())) break;
      co_return n.error();
    }
    all.insert(all.end(), buf, buf + *n);
  }
  (*stream)->Close();
  // Both length bytes must be there, or begin() + 2 would pass the end. Exactly two bytes give an
  // empty answer, not an error.
  if (all.size() < 2) co_return Error::New("short answer");
  co_return std::vector<uint8_t>(all.begin() + 2, all.end());
}

// The peers are started once and shared by the whole suite, while each test gets its own loop. The
// server's counters therefore carry over from test to test, so a test notes the count first and
// checks the difference.
class QuicConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new qt::Peers();
    error_ = peers_->Start({"doq", "echo"});
  }
  static void TearDownTestSuite() { delete peers_; }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a failed start is reported by
    // each test with its reason.
    if (!error_.empty()) GTEST_FAIL() << error_;
  }

  // Passing the test CA as ca_file makes it the trusted root in place of the system's. The name
  // may be a DNS name or an IP address, which selects how the certificate is matched.
  static ClientOptions Options(const std::string& ca, std::string name = "example.test") {
    ClientOptions o;
    o.server_name = std::move(name);
    o.alpn = {"doq"};
    o.ca_file = ca;
    o.handshake_timeout = std::chrono::seconds(10);
    return o;
  }
  static Destination ServerAddress() {
    return Destination(IPAddr::V4(127, 0, 0, 1), peers_->server->port());
  }
  // Port 0 lets the system pick a free local port. The packet connection belongs to the dialed
  // connection afterwards, so it is not closed here.
  Result<ConnectionPtr> DialEngine(ClientOptions options) {
    auto packet_conn =
        adapter::ListenUdp(loop_.io().get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
    if (!packet_conn.ok()) return packet_conn.error();
    return loop_.Run(
        Dial(Context(), adapter::PacketConnPtr(*packet_conn), ServerAddress(), std::move(options)));
  }

  static inline qt::Peers* peers_ = nullptr;
  static inline std::string error_;
  Loop loop_;
};

TEST_F(QuicConnectionTest, ExchangesOnStreamsOverBothKindsOfIO) {
  int before = peers_->server->handshakes();
  auto over_engine = DialEngine(Options(peers_->pki->ca_path()));
  ASSERT_TRUE(over_engine.ok()) << over_engine.error().message();
  // This dial names the server by address, the one above by DNS name, so both ways of matching the
  // certificate are covered.
  auto over_socket = loop_.Run(DialUDP(Context(), loop_.io().get_executor(), ServerAddress(),
                                       Options(peers_->pki->ca_path(), "127.0.0.1")));
  ASSERT_TRUE(over_socket.ok()) << over_socket.error().message();
  // The server counts a handshake when the client's Finished arrives.
  for (int i = 0; i < 200 && peers_->server->handshakes() < before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(peers_->server->handshakes(), before + 2);

  for (const auto& conn : {*over_engine, *over_socket}) {
    EXPECT_EQ(conn->ALPN(), "doq");
    // Several streams at once on one connection.
    auto task = [conn]() -> asio::awaitable<Result<int>> {
      int answered = 0;
      for (uint16_t id = 1; id <= 5; ++id) {
        auto answer = co_await Exchange(conn, id);
        if (!answer.ok()) co_return answer.error();
        auto message = dns::message::Unpack(*answer);
        if (!message.ok()) co_return message.error();
        // The id changes with each exchange, so an answer meant for another stream's query is
        // caught here.
        if (message->id != id || dns::message::AnswerAddresses(*message).size() != 1) {
          co_return Error::New("wrong answer");
        }
        ++answered;
      }
      co_return answered;
    };
    auto answered = loop_.Run(task());
    ASSERT_TRUE(answered.ok()) << answered.error().message();
    EXPECT_EQ(*answered, 5);
  }

  int closes = peers_->server->closes_received();
  (*over_engine)->Close();
  // Opening a stream on a closed connection must come back as an error and not wait forever.
  auto after = loop_.Run(Exchange(*over_engine, 9));
  EXPECT_FALSE(after.ok());
  // IsClosed need not be true at once after Close; up to 2 seconds (100 times 20 ms) are allowed.
  for (int i = 0; i < 100 && !(*over_engine)->IsClosed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE((*over_engine)->IsClosed());
  (*over_socket)->Close();
  // Both closes reached the server as CONNECTION_CLOSE.
  for (int i = 0; i < 200 && peers_->server->closes_received() < closes + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(peers_->server->closes_received(), closes + 2);
}

// Sends `size` bytes on a new stream of an echo connection while reading them back, and
// returns how many came back intact.
asio::awaitable<Result<size_t>> Echo(ConnectionPtr conn, size_t size, uint8_t seed) {
  using namespace asio::experimental::awaitable_operators;
  auto opened = co_await conn->OpenStream(Context());
  if (!opened.ok()) co_return opened.error();
  std::shared_ptr<Stream> stream = *opened;
  // Each byte depends on its offset and the seed, modulo 256: offset 40 with seed 1 gives 281,
  // stored as 25. Streams with seeds 1, 2 and 3 differ at every offset, so mixed-up streams show
  // as corruption.
  auto pattern = [seed](size_t offset) { return static_cast<uint8_t>(offset * 7 + seed); };
  // The writer and reader take everything as parameters, which are kept in the coroutine's frame,
  // so they don't depend on the closure's lifetime.
  auto writer = [](std::shared_ptr<Stream> s, size_t size,
                   auto pattern) -> asio::awaitable<Status> {
    std::vector<uint8_t> piece(100 * 1000);
    for (size_t done = 0; done < size;) {
      size_t n = std::min(piece.size(), size - done);
      for (size_t i = 0; i < n; ++i) piece[i] = pattern(done + i);
      // The same buffer is refilled on the next round, which relies on Write having copied the
      // data before it returns.
      Status wrote = co_await s->Write(std::span<const uint8_t>(piece.data(), n));
      if (!wrote.ok()) co_return wrote;
      done += n;
    }
    co_return co_await s->CloseWrite();
  };
  auto reader = [](std::shared_ptr<Stream> s, auto pattern) -> asio::awaitable<Result<size_t>> {
    std::vector<uint8_t> buf(50 * 1000);
    size_t got = 0;
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n.ok()) {
        if (n.error().Is(adapter::ErrEOF())) co_return got;
        co_return n.error();
      }
      for (size_t i = 0; i < *n; ++i) {
        // Reads don't line up with the writer's pieces, so the expected byte is worked out from
        // got, the stream offset where this read began.
        if (buf[i] != pattern(got + i))
          co_return Error::New("corrupt at " + std::to_string(got + i));
      }
      got += *n;
    }
  };
  // Both must run together: if nothing read the echo until all was written, the windows could fill
  // and the writer would wait forever. A failure returned as a value doesn't cancel the other
  // side, so both are awaited to their end.
  auto [wrote, read] = co_await (writer(stream, size, pattern) && reader(stream, pattern));
  stream->Close();
  if (!wrote.ok()) co_return wrote.error();
  co_return read;
}

// A server whose connection window is far smaller than its stream window: each stream keeps
// credit while the connection has none, and only MAX_DATA (no per-stream update) lets the
// client go on.
TEST_F(QuicConnectionTest, ConnectionWindowBelowTheStreamWindowDoesNotStall) {
  // The transfer of 1 MiB + 5 bytes fills the 64 KiB connection window sixteen times over, yet
  // stays far below the 8 MiB stream window, so stream credit never runs out.
  auto server = qt::TestServer::Start({.cert_file = peers_->pki->cert_path(),
                                       .key_file = peers_->pki->key_path(),
                                       .alpn = {"echo"},
                                       .connection_window = 64 * 1024,
                                       .stream_window = 8 * 1024 * 1024});
  ASSERT_TRUE(server.ok()) << server.error().message();
  ClientOptions options = Options(peers_->pki->ca_path(), "127.0.0.1");
  options.alpn = {"echo"};
  // Below the 30-second default, so a connection gone silent is dropped sooner.
  options.idle_timeout = std::chrono::seconds(10);
  auto conn = loop_.Run(DialUDP(Context(), loop_.io().get_executor(),
                                Destination(IPAddr::V4(127, 0, 0, 1), (*server)->port()), options));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  constexpr size_t kSize = 1024 * 1024 + 5;
  auto echoed = loop_.Run(Echo(*conn, kSize, 4));
  ASSERT_TRUE(echoed.ok()) << echoed.error().message();
  EXPECT_EQ(*echoed, kSize);
  (*conn)->Close();
}

TEST_F(QuicConnectionTest, LargeTransfersPassTheWindowsBothWays) {
  ClientOptions options = Options(peers_->pki->ca_path());
  options.alpn = {"echo"};
  auto over_engine = DialEngine(options);
  ASSERT_TRUE(over_engine.ok()) << over_engine.error().message();
  auto over_socket =
      loop_.Run(DialUDP(Context(), loop_.io().get_executor(), ServerAddress(), options));
  ASSERT_TRUE(over_socket.ok()) << over_socket.error().message();
  // Several times the stream and connection windows and the send buffer, on three streams at
  // once.
  constexpr size_t kSize = 2 * 1024 * 1024 + 17;
  auto task = [](ConnectionPtr conn) -> asio::awaitable<Result<size_t>> {
    using namespace asio::experimental::awaitable_operators;
    // The one-byte stream must finish correctly beside two large ones that compete for the same
    // connection window.
    auto [a, b, c] = co_await (Echo(conn, kSize, 1) && Echo(conn, kSize, 2) && Echo(conn, 1, 3));
    if (!a.ok()) co_return a.error();
    if (!b.ok()) co_return b.error();
    if (!c.ok()) co_return c.error();
    co_return *a + *b + *c;
  };
  for (const auto& conn : {*over_engine, *over_socket}) {
    auto total = loop_.Run(task(conn));
    ASSERT_TRUE(total.ok()) << total.error().message();
    // 2 * 2097169 + 1 = 4194339 bytes.
    EXPECT_EQ(*total, 2 * kSize + 1);
    conn->Close();
  }
}

TEST_F(QuicConnectionTest, DroppingTheLastReferenceCloses) {
  int closes = peers_->server->closes_received();
  {
    auto conn = DialEngine(Options(peers_->pki->ca_path()));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // The exchange holds its own references to the connection, through its parameter and its
    // stream. They are gone once Run returns, which leaves conn as the last one, dropped at the
    // end of this scope.
    auto answer = loop_.Run(Exchange(*conn, 1));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
  }
  for (int i = 0; i < 200 && peers_->server->closes_received() < closes + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(peers_->server->closes_received(), closes + 1);
}

TEST_F(QuicConnectionTest, HandshakeFailures) {
  struct Case {
    const char* what;
    ClientOptions options;
    const char* error;
  };
  ClientOptions wrong_alpn = Options(peers_->pki->ca_path());
  wrong_alpn.alpn = {"h3"};
  // The first three cases fail on the certificate: its issuer, its DNS name, its IP entries. The
  // last has a valid certificate but offers only h3 to a server that speaks doq and echo, hence
  // the different message.
  const Case cases[] = {
      {"untrusted CA", Options(peers_->other_pki->ca_path()), "tls: failed to verify certificate"},
      {"wrong name", Options(peers_->pki->ca_path(), "other.test"),
       "tls: failed to verify certificate"},
      {"wrong address", Options(peers_->pki->ca_path(), "127.0.0.2"),
       "tls: failed to verify certificate"},
      {"no common ALPN", wrong_alpn, "tls: handshake failed"},
  };
  for (const auto& c : cases) {
    auto conn = DialEngine(c.options);
    ASSERT_FALSE(conn.ok()) << c.what;
    EXPECT_NE(conn.error().message().find(c.error), std::string::npos)
        << c.what << ": " << conn.error().message();
  }
}

TEST_F(QuicConnectionTest, SilentServerTimesOut) {
  // Nothing answers on this port.
  auto packet_conn =
      adapter::ListenUdp(loop_.io().get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(packet_conn.ok());
  // This socket is bound but never read, so packets sent to it vanish without a reply. A port with
  // no socket could be answered with an ICMP error, and the dial might then end for another reason
  // than the timeout.
  auto silent =
      adapter::ListenUdp(loop_.io().get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(silent.ok());
  ClientOptions options = Options(peers_->pki->ca_path());
  options.handshake_timeout = std::chrono::milliseconds(500);
  auto conn = loop_.Run(
      Dial(Context(), adapter::PacketConnPtr(*packet_conn), (*silent)->LocalAddr(), options));
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("handshake timeout"), std::string::npos)
      << conn.error().message();
  (*silent)->Close();
}

// Name and ALPN are both empty here, and the exact message shows that the name is reported first.
// No server is needed, so the test does without the fixture.
TEST(QuicOptionsTest, RequiresNameAndALPN) {
  Loop loop;
  auto conn = loop.Run(DialUDP(Context(), loop.io().get_executor(),
                               Destination(IPAddr::V4(127, 0, 0, 1), 9), ClientOptions{}));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "quic: missing server name");
}

}  // namespace
}  // namespace tarvex::common::quic
