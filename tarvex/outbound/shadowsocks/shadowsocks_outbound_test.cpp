// The outbound's choice between UDP-over-TCP and multiplexing, seen from a loopback server that
// opens the Shadowsocks request: which pseudo-destination the protocol dialer asked for and
// what went with it.

#include "tarvex/outbound/shadowsocks/shadowsocks_outbound.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/io.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/co_return.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/socksaddr/socksaddr.h"
#include "tarvex/outbound/shadowsocks/cipher.h"

#include "tarvex/testing/async_test_support.h"

namespace tarvex::outbound::shadowsocks {
namespace {

namespace asio = boost::asio;
using shadowsocks::AEADKind;

using tarvex::testing::RunTask;

// What the server end recovered from one connection: the address at the head of the first chunk
// and the bytes that followed it in the same chunk.
struct Request {
  Destination destination;
  std::vector<uint8_t> payload;
};

// Accepts one connection and opens its first aes-128-gcm chunk (password "pw").
asio::awaitable<Result<Request>> ReadFirstChunk(std::shared_ptr<adapter::TcpListener> listener) {
  // The steps below follow the wire order of an AEAD request: salt, sealed two-byte length, then
  // sealed chunk. The key of "pw" is 16 bytes and so is the salt, as aes-128-gcm requires. A
  // mismatch in either would show up as "open failed", because the derived subkey would differ.
  TVX_CO_ASSIGN_OR_RETURN(auto conn, co_await listener->Accept());
  auto key = shadowsocks::PasswordToKey("pw", 16);
  std::vector<uint8_t> salt(16);
  TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(*conn, salt));
  auto open = shadowsocks::NewAEAD(AEADKind::kAES128GCM, shadowsocks::HKDFSubkey(key, salt));
  // Starts at all zeros, as the sender's nonce does; each opened record advances it by one, so
  // length and chunk must be opened in this order.
  std::vector<uint8_t> nonce(shadowsocks::AEADNonceSize(AEADKind::kAES128GCM));
  auto record = [&](size_t n) -> asio::awaitable<Result<std::vector<uint8_t>>> {
    // A sealed record is its plain size plus the tag, so the two-byte length occupies 2 + kTagSize
    // bytes on the wire.
    std::vector<uint8_t> sealed(n + shadowsocks::kTagSize), plain(n);
    TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(*conn, sealed));
    if (!open->Open(nonce.data(), sealed, plain.data())) co_return Error::New("open failed");
    // Increments the nonce as a little-endian number: a byte that wraps from 255 to 0 carries into
    // the next one, any other ends the loop.
    for (auto& b : nonce) {
      if (++b != 0) break;
    }
    co_return plain;
  };
  TVX_CO_ASSIGN_OR_RETURN(auto length, co_await record(2));
  // The length is big-endian: bytes 1 and 2 give 1 * 256 + 2 = 258 plain bytes, without the tag.
  TVX_CO_ASSIGN_OR_RETURN(auto first, co_await record(size_t{length[0]} << 8 | length[1]));
  TVX_CO_ASSIGN_OR_RETURN(auto addr, common::socksaddr::Parse(first));
  conn->Close();
  co_return Request{addr.first, std::vector<uint8_t>(first.begin() + addr.second, first.end())};
}

// Holds one loopback listener for a whole test. Each exchange takes a single connection from it,
// so an outbound that failed to open a new connection would leave the accept waiting.
class ShadowsocksOutboundTest : public ::testing::Test {
 protected:
  // Valid options aimed at the listener. Method and password must match the ones fixed in
  // `ReadFirstChunk`.
  option::ShadowsocksOutboundOptions Options() {
    option::ShadowsocksOutboundOptions o;
    o.server.server = "127.0.0.1";
    o.server.server_port = listener_->LocalAddr().port;
    o.method = "aes-128-gcm";
    o.password = "pw";
    return o;
  }

  // Dials `network` to `destination`, writes `payload` and returns what the server got.
  Result<Request> Exchange(Shadowsocks& out, std::string network, std::string payload) {
    // The lambda captures nothing and gets its state as arguments, which the coroutine frame
    // keeps. The reference to `out` holds because RunTask returns only with the result.
    return RunTask(
        io_,
        [](Shadowsocks& out, std::string network, std::string payload,
           std::shared_ptr<adapter::TcpListener> listener) -> asio::awaitable<Result<Request>> {
          // An Asio awaitable is lazy, so nothing is accepted until the co_await below. Until then
          // the listening socket's backlog holds the connection and the socket buffers hold the
          // request. A failed dial therefore returns without a pending accept.
          auto server = asio::co_spawn(co_await asio::this_coro::executor, ReadFirstChunk(listener),
                                       asio::use_awaitable);
          TVX_CO_ASSIGN_OR_RETURN(
              auto conn, co_await out.DialContext(Context(), network,
                                                  Destination::FromHostPort("1.2.3.4", 53)));
          std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                         payload.size());
          // The payload goes out with the first write, which is what puts it into the chunk that
          // the server opens.
          TVX_CO_RETURN_IF_ERROR(co_await conn->Write(bytes));
          auto got = co_await std::move(server);
          conn->Close();
          co_return got;
        }(out, std::move(network), std::move(payload), listener_));
  }

  // Declared before the listener, whose initializer needs its executor; members are destroyed in
  // reverse, so the listener also goes first. Port 0 lets the system choose a free port, which
  // `Options` reads back.
  asio::io_context io_;
  std::shared_ptr<adapter::TcpListener> listener_ =
      adapter::TcpListener::Listen(io_.get_executor(), Destination::FromHostPort("127.0.0.1", 0))
          .value();
  common::dialer::testing::FakeRouter router_;
};

// UDP-over-TCP wins over an enabled multiplex (even one that could not be built): udp goes as
// a stream to the pseudo-destination, the request and the first datagram together.
TEST_F(ShadowsocksOutboundTest, UdpOverTcpIgnoresMultiplex) {
  auto o = Options();
  // Version 0 stands for the default: the destination checked below is the one of `kVersion`.
  o.udp_over_tcp = option::UDPOverTCPOptions{true, 0};
  o.multiplex.emplace();
  o.multiplex->enabled = true;
  // The multiplex client refuses this protocol, as the next test shows, so a successful
  // construction proves that it was not built.
  o.multiplex->protocol = "foo";
  auto out = NewShadowsocks(Context(), &router_, nullptr, "ss", o);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_NE((*out)->uot_client(), nullptr);
  EXPECT_EQ((*out)->multiplex_client(), nullptr);
  auto got = Exchange(**out, "udp", "hello");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->destination, common::uot::RequestDestination(common::uot::kVersion));
  std::vector<uint8_t> want;
  ASSERT_TRUE(
      common::uot::AppendRequest(want, {true, Destination::FromHostPort("1.2.3.4", 53)}).ok());
  std::string hello = "hello";
  ASSERT_TRUE(
      common::uot::AppendPacket(want, true, Destination::FromHostPort("1.2.3.4", 53),
                                std::span(reinterpret_cast<const uint8_t*>(hello.data()), 5))
          .ok());
  EXPECT_EQ(got->payload, want);
  // tcp is not affected.
  got = Exchange(**out, "tcp", "GET");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->destination, Destination::FromHostPort("1.2.3.4", 53));
  EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), "GET");
}

TEST_F(ShadowsocksOutboundTest, MultiplexCarriesTcpAndUdpThroughSessions) {
  auto o = Options();
  o.multiplex.emplace();
  o.multiplex->enabled = true;
  o.multiplex->protocol = "smux";
  auto out = NewShadowsocks(Context(), &router_, nullptr, "ss", o);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_NE((*out)->multiplex_client(), nullptr);
  EXPECT_EQ((*out)->uot_client(), nullptr);
  // The server closes its connection after one chunk, so the udp round cannot reuse the session of
  // the tcp round and has to open another.
  for (const char* network : {"tcp", "udp"}) {
    SCOPED_TRACE(network);
    auto got = Exchange(**out, network, "x");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->destination, common::mux::SessionDestination());
    EXPECT_FALSE(got->payload.empty());  // the session request
  }
  EXPECT_TRUE((*out)->Close().ok());

  // The multiplex client's refusals end construction.
  o.multiplex->protocol = "foo";
  auto bad = NewShadowsocks(Context(), &router_, nullptr, "ss", o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown protocol: foo");
}

}  // namespace
}  // namespace tarvex::outbound::shadowsocks
