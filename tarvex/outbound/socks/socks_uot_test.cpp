/*
 * Checks how the SOCKS outbound carries datagrams, using a server that runs inside the test. With
 * UDP over TCP switched on, each packet exchange should arrive as a CONNECT stream under versions
 * 5 and 4 alike; without it, version 4 must refuse UDP. SocksFront plays the server's half of the
 * handshake, notes the destination requested and passes the stream to a UoT router, which unpacks
 * the datagrams for an echo router. The tests then compare what the front was asked for with what
 * the echo router saw.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tarvex/adapter/io.h"
#include "tarvex/common/mux/mux_test_support.h"
#include "tarvex/common/socksaddr/socksaddr.h"
#include "tarvex/common/uot/uot.h"

#include "tarvex/outbound/socks/socks_outbound.h"

namespace tarvex::outbound::socks {
namespace {

namespace asio = boost::asio;
using common::mux::testing::B;
using common::mux::testing::Bytes;
using common::mux::testing::CaptureLogger;
using common::mux::testing::EchoRouter;
using common::mux::testing::LoopbackServer;
using common::mux::testing::RunUntilDone;
using common::mux::testing::Text;

// A SOCKS 5 (no authentication) and SOCKS 4a server that hands every CONNECT stream to a UDP-
// over-TCP router over an echo router, and remembers the destinations asked for.
const std::string kMethodNone = B({5, 0});
// Version 5, status 0 (granted), a reserved byte, address type 1 (IPv4), then a zero address (4
// bytes) and port (2 bytes): 10 bytes.
const std::string kSocks5Granted = B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
// In SOCKS 4 the reply starts with 0 rather than the version, and 90 means granted; the other six
// bytes are port and address.
const std::string kSocks4Granted = B({0, 90, 0, 0, 0, 0, 0, 0});

class SocksFront final : public adapter::ConnectionRouter {
 public:
  asio::awaitable<Status> RouteConnection(Context ctx, adapter::StreamPtr conn,
                                          adapter::InboundContext metadata) override {
    // Two bytes exist in both versions: the version, then the method count (5) or the command (4).
    uint8_t head[2];
    if (!(co_await adapter::ReadFull(*conn, head)).ok()) co_return Error::New("short greeting");
    Destination dest;
    if (head[0] == 5) {
      // The offered methods are not examined, but must be drained or the request would be read
      // from the wrong offset.
      std::vector<uint8_t> methods(head[1]);
      (void)co_await adapter::ReadFull(*conn, methods);
      (void)co_await conn->Write(Bytes(kMethodNone));
      // Version, command, reserved byte, address type and the first address byte.
      uint8_t req[5];
      (void)co_await adapter::ReadFull(*conn, req);
      std::vector<uint8_t> addr;
      addr.push_back(req[3]);
      addr.push_back(req[4]);
      // The type and the byte after it settle the full length, since for a domain name that byte
      // is the name's length. An IPv4 address takes 1 + 4 + 2 = 7 bytes: two are already held, so
      // five are read.
      addr.resize(common::socksaddr::SizeFromPrefix(addr));
      (void)co_await adapter::ReadFull(*conn, std::span<uint8_t>(addr).subspan(2));
      dest = common::socksaddr::Parse(addr).value().first;
      (void)co_await conn->Write(Bytes(kSocks5Granted));
    } else {
      uint8_t rest[6];  // port, address
      (void)co_await adapter::ReadFull(*conn, rest);
      // The user id comes first on the wire and is read only to reach the host name behind it.
      std::string user = co_await ReadCString(*conn), name = co_await ReadCString(*conn);
      // The port is big-endian: bytes 1 and 187 give 1 * 256 + 187 = 443. The four address bytes
      // are ignored in favour of the name.
      dest = Destination(name, static_cast<uint16_t>(rest[0] << 8 | rest[1]));
      (void)co_await conn->Write(Bytes(kSocks4Granted));
    }
    {
      // The inner block releases the lock before the co_await below, so the mutex is not held
      // while the coroutine is suspended.
      std::lock_guard lock(mu_);
      asked_.push_back(dest);
    }
    metadata.destination = dest;
    co_return co_await uot_.RouteConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }
  asio::awaitable<Status> RoutePacketConnection(Context, adapter::PacketConnPtr,
                                                adapter::InboundContext) override {
    co_return Error::New("no packets");
  }
  std::vector<Destination> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::shared_ptr<EchoRouter> echo = std::make_shared<EchoRouter>();

 private:
  // Reads one byte at a time so that nothing past the terminating zero is taken from the stream. A
  // failed read also ends the string, returning what came so far.
  static asio::awaitable<std::string> ReadCString(adapter::Stream& s) {
    std::string out;
    for (;;) {
      uint8_t c = 0;
      if (!(co_await adapter::ReadFull(s, std::span<uint8_t>(&c, 1))).ok() || c == 0) co_return out;
      out.push_back(static_cast<char>(c));
    }
  }
  // Built from `echo`, which therefore has to be declared earlier in the class.
  common::uot::Router uot_{echo, nullptr};
  std::mutex mu_;
  std::vector<Destination> asked_;
};

TEST(SocksUoTTest, DatagramsGoThroughConnectStreams) {
  // Each version gets a new front, logger and server, so the counts below start from zero.
  for (std::string version : {"5", "4"}) {
    SCOPED_TRACE(version);
    asio::io_context io;
    auto front = std::make_shared<SocksFront>();
    LoopbackServer server(io, front);
    auto logger = std::make_shared<CaptureLogger>();
    option::SocksOutboundOptions options;
    options.server.server = "127.0.0.1";
    options.server.server_port = server.port();
    options.version = version;
    options.udp_over_tcp = option::UDPOverTCPOptions{true, 0};
    auto out = NewSocks(nullptr, logger, "s", options);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const Destination dns(IPAddr::V4(1, 1, 1, 1), 53), other(IPAddr::V4(8, 8, 8, 8), 53);
    RunUntilDone(io, [&]() -> asio::awaitable<void> {
      auto udp = co_await (*out)->DialContext(Context(), "udp", dns);
      // ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT followed
      // by co_return.
      EXPECT_TRUE(udp.ok());
      if (!udp.ok()) co_return;
      EXPECT_TRUE((co_await (*udp)->Write(Bytes("ping"))).ok());
      std::vector<uint8_t> buf(64);
      auto n = co_await (*udp)->ReadSome(buf);
      EXPECT_TRUE(n.ok() && Text(buf, *n) == "ping");
      (*udp)->Close();
      auto pc = co_await (*out)->ListenPacket(Context(), other);
      EXPECT_TRUE(pc.ok());
      if (!pc.ok()) co_return;
      // Unlike the dialed stream above, this connection names a destination with each packet, and
      // the echo must report the same address as its source.
      EXPECT_TRUE((co_await (*pc)->WriteTo(Bytes("q"), other)).ok());
      auto got = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(got.ok() && got->second == other && Text(buf, got->first) == "q");
      (*pc)->Close();
    }());
    // On the SOCKS level both requests name only the magic address with port 0; the real
    // destinations show up behind the UoT router.
    const Destination magic(std::string(common::uot::kMagicAddress), 0);
    EXPECT_EQ(front->asked(), (std::vector<Destination>{magic, magic}));
    auto seen = front->echo->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].metadata.destination, dns);
    EXPECT_EQ(seen[1].metadata.destination, other);
    EXPECT_TRUE(logger->Has("outbound UoT connect packet connection to 1.1.1.1:53"));
    EXPECT_TRUE(logger->Has("outbound UoT packet connection to 8.8.8.8:53"));
  }
}

// The outbound can still be built, as TCP remains possible; the refusal comes at the dial. Its
// message differs from a connection failure, so nothing needs to listen on port 1.
TEST(SocksUoTTest, Socks4WithoutUoTRefusesUdp) {
  option::SocksOutboundOptions options;
  options.server.server = "127.0.0.1";
  options.server.server_port = 1;
  options.version = "4";
  auto out = NewSocks(nullptr, nullptr, "s", options);
  ASSERT_TRUE(out.ok());
  asio::io_context io;
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    auto udp =
        co_await (*out)->DialContext(Context(), "udp", Destination(IPAddr::V4(1, 1, 1, 1), 53));
    EXPECT_FALSE(udp.ok());
    if (!udp.ok()) {
      EXPECT_EQ(udp.error().message(), "socks4: udp unsupported");
    }
  }());
}

}  // namespace
}  // namespace tarvex::outbound::socks
