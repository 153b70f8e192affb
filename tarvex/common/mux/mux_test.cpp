/*
 * Tests the multiplexer from the inside out. Session choice and option checks run as plain calls;
 * request bytes, the padding layer and the session frames are compared with literal byte strings
 * over pipes, where the test plays the peer by hand. The last group joins a real client and a
 * wrapped echo router over loopback and runs once per session protocol. Those tests share one
 * fixture, whose server must be started before a client is built, since the client needs its port.
 */
#include "tarvex/common/mux/mux.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/mux/internal/choice.h"
#include "tarvex/common/mux/internal/protocol.h"
#include "tarvex/common/mux/internal/session.h"
#include "tarvex/common/mux/mux_test_support.h"
#include "tarvex/outbound/socks/socks_test_support.h"
#include "tarvex/route/pseudo_destination.h"

// Assertions inside coroutines: a failure ends the coroutine.
#define CO_ASSERT_TRUE(c)             \
  do {                                \
    if (!(c)) {                       \
      ADD_FAILURE() << "failed: " #c; \
      co_return;                      \
    }                                 \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
// Both arguments are evaluated twice, so pass plain values and never a `co_await` expression.
// These macros exist because the fatal gtest assertions use a plain `return`, which a coroutine
// may not contain.
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)

namespace tarvex::common::mux {
namespace {

namespace asio = boost::asio;
using namespace mux::testing;
using outbound::socks::testing::RandomBytes;
using outbound::socks::testing::ReadN;
using outbound::socks::testing::Sha256Hex;

// With the default limits of 0 a stream shares no busy session, so each concurrent stream gets a
// session of its own; pass `max_connections` 1 to force all streams onto one.
option::OutboundMultiplexOptions Options(std::string protocol, int max_connections = 0,
                                         int min_streams = 0, int max_streams = 0) {
  option::OutboundMultiplexOptions o;
  o.enabled = true;
  o.protocol = std::move(protocol);
  o.max_connections = max_connections;
  o.min_streams = min_streams;
  o.max_streams = max_streams;
  return o;
}

// The router refuses what reaches it at these names, so both sides must spell them alike.
static_assert(std::string_view(route::kMuxDestination) == kDestinationDomain);

// --- session choice ----------------------------------------------------------------------

TEST(ChooseSessionTest, Table) {
  using internal::ChoiceOptions;
  using internal::ChooseSession;
  using internal::SessionLoad;
  // A session is given as whether it can take a stream and how many it carries. `want` is an index
  // into `sessions`; nullopt means that a new session must be dialed.
  struct Case {
    const char* name;
    std::vector<SessionLoad> sessions;
    ChoiceOptions options;
    std::optional<size_t> want;
  };
  const ChoiceOptions zero{0, 8, 0, false};  // all limits 0 (min_streams becomes 8)
  // At most two sessions, each filled to four streams first. One session with 4 streams gives a
  // new one, as 1 is below 2; with loads 4 and 1 the limit of two is reached, so the least loaded,
  // index 1, is taken.
  const ChoiceOptions two_by_four{2, 4, 0, false};
  const ChoiceOptions max_streams_3{0, 0, 3, false};
  const ChoiceOptions brutal{0, 8, 0, true};
  const std::vector<Case> cases = {
      {"no session: new", {}, zero, std::nullopt},
      {"idle session reused", {{true, 0}}, zero, 0},
      {"all zero, busy session: new", {{true, 1}}, zero, std::nullopt},
      {"all zero, a later idle session", {{true, 2}, {true, 0}}, zero, 1},
      {"session that cannot take streams skipped", {{false, 0}}, zero, std::nullopt},
      {"2x4: first session below min_streams", {{true, 3}}, two_by_four, 0},
      {"2x4: first session at min_streams: new", {{true, 4}}, two_by_four, std::nullopt},
      {"2x4: at max_connections: least loaded", {{true, 4}, {true, 1}}, two_by_four, 1},
      {"2x4: at max_connections, equals: first", {{true, 5}, {true, 5}}, two_by_four, 0},
      {"2x4: both full still shared", {{true, 9}, {true, 7}}, two_by_four, 1},
      {"max_streams 3: below", {{true, 2}}, max_streams_3, 0},
      {"max_streams 3: reached: new", {{true, 3}}, max_streams_3, std::nullopt},
      {"max_streams 3: second below", {{true, 3}, {true, 2}}, max_streams_3, 1},
      {"brutal: first session whatever its load", {{true, 50}, {true, 0}}, brutal, 0},
      {"brutal: none: new", {}, brutal, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseSession(c.sessions, c.options), c.want) << c.name;
  }
}

// --- construction -------------------------------------------------------------------------

TEST(MuxOptionsTest, ClientConstruction) {
  // The null dial function and logger show that a disabled client is decided on `enabled` alone:
  // the result is success holding a null pointer, which callers must test for before they dial.
  auto disabled = NewClientWithOptions(nullptr, nullptr, option::OutboundMultiplexOptions{});
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ(*disabled, nullptr);
  struct Case {
    std::string protocol;
    std::string error;  // empty: accepted
  };
  // Protocol names are matched exactly, case included, and the error repeats the text as it was
  // given. The empty name is accepted because it selects the default.
  for (const auto& c : std::vector<Case>{{"smux", ""},
                                         {"yamux", ""},
                                         {"h2mux", ""},
                                         {"", ""},
                                         {"SMUX", "unknown protocol: SMUX"},
                                         {"Yamux", "unknown protocol: Yamux"}}) {
    auto client = NewClientWithOptions(TcpDialFunc(1), nullptr, Options(c.protocol));
    if (c.error.empty()) {
      EXPECT_TRUE(client.ok() && *client) << c.protocol;
    } else {
      ASSERT_FALSE(client.ok()) << c.protocol;
      EXPECT_EQ(client.error().message(), c.error);
    }
  }
}

TEST(MuxOptionsTest, BrutalRates) {
  struct Case {
    int up, down;
    std::string error;
  };
  // Rates are given in megabits per second and come back in bytes, 125000 for each megabit. So 1
  // gives 125000, above the floor of 65536, while 0 falls below it. Negative values must fail as
  // well, rather than turn into huge unsigned rates.
  for (const auto& c : std::vector<Case>{{1, 1, ""},
                                         {100, 1000, ""},
                                         {0, 1, "brutal: invalid upload speed"},
                                         {1, 0, "brutal: invalid download speed"},
                                         {-1, 1, "brutal: invalid upload speed"},
                                         {1, -5, "brutal: invalid download speed"}}) {
    auto rates = CheckBrutal(option::BrutalOptions{true, c.up, c.down});
    if (c.error.empty()) {
      ASSERT_TRUE(rates.ok());
      EXPECT_EQ(rates->send_bps, uint64_t(c.up) * 125000);
      EXPECT_EQ(rates->receive_bps, uint64_t(c.down) * 125000);
    } else {
      ASSERT_FALSE(rates.ok()) << c.up << " " << c.down;
      EXPECT_EQ(rates.error().message(), c.error);
    }
    // The same pair goes through the client constructor, so a rate refused by CheckBrutal also
    // refuses the client.
    auto o = Options("smux");
    o.brutal = option::BrutalOptions{true, c.up, c.down};
    auto client = NewClientWithOptions(TcpDialFunc(1), nullptr, o);
    EXPECT_EQ(client.ok(), c.error.empty());
  }
}

TEST(MuxOptionsTest, RouterConstruction) {
  auto echo = std::make_shared<EchoRouter>();
  option::InboundMultiplexOptions o;
  // The disabled wrapper is compared by address: the caller must get its own router back, with no
  // extra layer in the path.
  auto same = NewRouterWithOptions(echo, nullptr, o);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), echo.get());
  o.enabled = true;
  auto wrapped = NewRouterWithOptions(echo, nullptr, o);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_NE(wrapped->get(), echo.get());
  o.brutal = option::BrutalOptions{true, 10, 10};
  EXPECT_EQ(NewRouterWithOptions(echo, nullptr, o).error().message(),
            "TCP Brutal is only supported on Linux");
  // With a bad rate and brutal enabled both failures apply, and the rate error must win, so the
  // rates are checked before the platform refusal.
  o.brutal = option::BrutalOptions{true, 0, 10};
  EXPECT_EQ(NewRouterWithOptions(echo, nullptr, o).error().message(),
            "brutal: invalid upload speed");
  // Rates of a disabled brutal block are not checked, so zeros left in the options do no harm.
  o.brutal = option::BrutalOptions{false, 0, 0};
  EXPECT_TRUE(NewRouterWithOptions(echo, nullptr, o).ok());
}

// --- wire forms ---------------------------------------------------------------------------

TEST(MuxWireTest, RequestsAgainstFixtures) {
  std::vector<uint8_t> out;
  // Version 0 has no padding byte, so its request is two bytes long; version 1 adds the switch as
  // a third.
  internal::AppendSessionRequest(out, {internal::kVersion0, internal::kProtocolSmux, false});
  EXPECT_EQ(Text(out), B({0, 0}));
  out.clear();
  internal::AppendSessionRequest(out, {internal::kVersion1, internal::kProtocolYamux, false});
  EXPECT_EQ(Text(out), B({1, 1, 0}));
  out.clear();
  // With padding on, a big-endian 16-bit length and that many zero bytes follow the switch: 300 is
  // 0x012c, sent as 0x01, 0x2c.
  internal::AppendSessionRequest(out, {internal::kVersion1, internal::kProtocolYamux, true}, 300);
  EXPECT_EQ(Text(out), B({1, 1, 1, 0x01, 0x2c}) + std::string(300, '\0'));

  out.clear();
  // Two flag bytes, address type 3 for a name, the name's length 11, the name, then the port in
  // big-endian order: 443 is 0x01bb.
  ASSERT_TRUE(internal::AppendStreamRequest(
                  out, {false, false, Destination(std::string("example.com"), 443)})
                  .ok());
  EXPECT_EQ(Text(out), B({0, 0, 3, 11}) + "example.com" + B({0x01, 0xbb}));
  out.clear();
  // The flags add up to 3: 1 marks UDP and 2 marks an address on every packet. Type 1 is followed
  // by the four bytes of an IPv4 address.
  ASSERT_TRUE(
      internal::AppendStreamRequest(out, {true, true, Destination(IPAddr::V4(1, 2, 3, 4), 53)})
          .ok());
  EXPECT_EQ(Text(out), B({0, 3, 1, 1, 2, 3, 4, 0, 53}));
  out.clear();
  // An error answer is the status byte 1, the length of the message and its text, here 2 and "no".
  internal::AppendErrorResponse(out, "no");
  EXPECT_EQ(Text(out), B({1, 2}) + "no");
}

TEST(MuxWireTest, ReadRequests) {
  // The padding bytes are 9 rather than 0 to show that the reader skips them by length and does
  // not look at their content. The "x" written after them proves that it stops at the right byte.
  const std::string padded = B({1, 0, 1, 0, 3, 9, 9, 9});
  const std::string too_new = B({2, 0});
  // Address type 4 takes 16 bytes: fifteen zeros here and the leading 1 of the last group, which
  // make ::1. The 0, 80 after it is the port.
  const std::string stream_req = B({0, 1, 4}) + std::string(15, '\0') + B({1, 0, 80});
  const std::string bad_addr = B({0, 0, 9, 1});
  asio::io_context io;
  outbound::socks::testing::RunTask(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [a, b] = adapter::MakePipe(ex);
      (void)co_await a->Write(Bytes(padded + "x"));
      auto req = co_await internal::ReadSessionRequest(*b);
      EXPECT_TRUE(req.ok() && req->padding && req->protocol == internal::kProtocolSmux);
      EXPECT_EQ(co_await ReadN(*b, 1), "x");  // the padding was skipped
    }
    {
      auto [a, b] = adapter::MakePipe(ex);
      (void)co_await a->Write(Bytes(too_new));
      EXPECT_EQ((co_await internal::ReadSessionRequest(*b)).error().message(),
                "unsupported version: 2");
    }
    {
      auto [a, b] = adapter::MakePipe(ex);
      (void)co_await a->Write(Bytes(stream_req));
      auto req = co_await internal::ReadStreamRequest(*b);
      CO_ASSERT_TRUE(req.ok());
      EXPECT_TRUE(req->udp);
      EXPECT_FALSE(req->packet_addr);
      EXPECT_EQ(req->destination.ToString(), "[::1]:80");
    }
    {
      auto [a, b] = adapter::MakePipe(ex);
      (void)co_await a->Write(Bytes(bad_addr));
      EXPECT_EQ((co_await internal::ReadStreamRequest(*b)).error().message(),
                "unknown address type: 9");
    }
  }());
}

TEST(MuxWireTest, PaddingRecords) {
  asio::io_context io;
  outbound::socks::testing::RunTask(io, [&]() -> asio::awaitable<void> {
    // One task both writes and reads, so a write must complete before anything is read from the
    // other end. The pipe therefore has to hold a whole record, at most 4 + 3 + 767 bytes.
    auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
    auto padded = internal::NewPaddingStream(a);
    for (int i = 0; i < internal::kFirstPaddings; ++i) {
      EXPECT_TRUE((co_await padded->Write(Bytes("abc"))).ok());
      std::string head = co_await ReadN(*b, 4);
      CO_ASSERT_EQ(head.size(), 4u);
      EXPECT_EQ(head.substr(0, 2), B({0, 3}));
      // The casts to uint8_t keep bytes above 127 from being sign-extended where char is signed.
      // Bytes 0x01, 0x2c give 1 * 256 + 44 = 300, within the range checked next.
      size_t padding = size_t(uint8_t(head[2])) << 8 | uint8_t(head[3]);
      EXPECT_GE(padding, 256u);
      EXPECT_LT(padding, 768u);
      EXPECT_EQ(co_await ReadN(*b, 3 + padding), "abc" + std::string(padding, '\0'));
    }
    // After 16 records the bytes go out plain.
    EXPECT_TRUE((co_await padded->Write(Bytes("plain"))).ok());
    EXPECT_EQ(co_await ReadN(*b, 5), "plain");

    // Reading: a record with no data, then records, then plain bytes.
    auto reader = internal::NewPaddingStream(b);
    // The first record carries no data and two padding bytes; it must be passed over, not reported
    // as an empty read. The second has five data bytes and one of padding.
    std::string in = B({0, 0, 0, 2, 7, 7}) + B({0, 5, 0, 1}) + "hello" + B({7});
    // Two records are already in the input, so the 14 added here bring it to 16, and the reader
    // must take "tail" as it stands instead of parsing it as a record header. The expected length
    // is 5 + 14 + 4.
    for (int i = 2; i < internal::kFirstPaddings; ++i) in += B({0, 1, 0, 0}) + "+";
    in += "tail";
    (void)co_await a->Write(Bytes(in));
    EXPECT_EQ(co_await ReadN(*reader, 5 + 14 + 4), "hello" + std::string(14, '+') + "tail");
  }());
}

// --- session protocols against byte fixtures -----------------------------------------------

struct FrameCase {
  // One protocol's expected conversation. The strings are compared byte for byte, so the order of
  // frames matters as much as their content; an empty `after_read` means that nothing is checked
  // after the read.
  const char* name;
  std::function<internal::SessionPtr(adapter::StreamPtr)> make;
  std::string open_hi_fin;    // client: open, "hi", CloseWrite
  std::string server_yo_fin;  // peer: "yo" then FIN on the same stream
  std::string after_read;     // what the client sends after reading "yo" (window update)
};

TEST(SessionFramesTest, AgainstFixtures) {
  // A smux header is version, command, a 16-bit length and a 32-bit stream id, the last two
  // little-endian. {1, 2, 2, 0, 3, 0, 0, 0} is thus version 1, data, 2 bytes, stream 3. In version
  // 2 the read of "yo" is answered with an update of 8 bytes: 2 consumed and a window of 65536.
  // Yamux sends none here, because 2 bytes are far less than the half window it waits for.
  const std::vector<FrameCase> cases = {
      {"smux v1", [](adapter::StreamPtr c) { return internal::NewSmuxSession(c, true, 1); },
       B({1, 0, 0, 0, 3, 0, 0, 0}) + B({1, 2, 2, 0, 3, 0, 0, 0}) + "hi" +
           B({1, 1, 0, 0, 3, 0, 0, 0}),
       B({1, 2, 2, 0, 3, 0, 0, 0}) + "yo" + B({1, 1, 0, 0, 3, 0, 0, 0}), ""},
      {"smux v2", [](adapter::StreamPtr c) { return internal::NewSmuxSession(c, true, 2); },
       B({2, 0, 0, 0, 3, 0, 0, 0}) + B({2, 2, 2, 0, 3, 0, 0, 0}) + "hi" +
           B({2, 1, 0, 0, 3, 0, 0, 0}),
       B({2, 2, 2, 0, 3, 0, 0, 0}) + "yo" + B({2, 1, 0, 0, 3, 0, 0, 0}),
       B({2, 4, 8, 0, 3, 0, 0, 0}) + B({2, 0, 0, 0, 0, 0, 1, 0})},
      {"yamux", [](adapter::StreamPtr c) { return internal::NewYamuxSession(c, true); },
       B({0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}) + B({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}) + "hi" +
           B({0, 1, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0}),
       B({0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}) + B({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2}) + "yo" +
           B({0, 1, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    outbound::socks::testing::RunTask(io, [&]() -> asio::awaitable<void> {
      auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
      auto session = c.make(a);
      auto stream = co_await session->Open();
      CO_ASSERT_TRUE(stream.ok());
      EXPECT_EQ(session->NumStreams(), 1u);
      EXPECT_TRUE((co_await (*stream)->Write(Bytes("hi"))).ok());
      EXPECT_TRUE((co_await (*stream)->CloseWrite()).ok());
      // ReadN takes exactly the expected number of bytes, so a frame sent in addition would stay
      // in the pipe and show up in a later comparison.
      EXPECT_EQ(co_await ReadN(*b, c.open_hi_fin.size()), c.open_hi_fin);
      (void)co_await b->Write(Bytes(c.server_yo_fin));
      EXPECT_EQ(co_await ReadN(**stream, 2), "yo");
      std::vector<uint8_t> buf(8);
      // The FIN came right behind "yo". Only after those bytes are taken may the read report the
      // end, and it must be the EOF error that callers test for, not a session error.
      EXPECT_TRUE((co_await (*stream)->ReadSome(buf)).error().Is(adapter::ErrEOF()));
      if (!c.after_read.empty()) {
        EXPECT_EQ(co_await ReadN(*b, c.after_read.size()), c.after_read);
      }
      (*stream)->Close();
      // The count drops at once on Close, with both directions already finished, which is what
      // lets session choice see the session as idle.
      EXPECT_EQ(session->NumStreams(), 0u);
      session->Close();
    }());
  }
}

TEST(SessionFramesTest, ServerSideAcceptsAndAnswers) {
  // A yamux server: a ping is answered, a SYN is accepted with an ACK, a stream's data over
  // its window ends the session.
  const std::string ping = B({0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7});
  const std::string pong = B({0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7});
  // The SYN sits on a data frame, not on a window update, so the stream has to be created before
  // the payload of the same frame is delivered to it.
  const std::string syn_hi = B({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2}) + "hi";  // data frame with SYN
  const std::string ack = B({0, 1, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0});
  // The length 0x00040000 is 262144, while "hi" has left 262142 of the window and reading 2 bytes
  // returns no credit. A header is enough: the window is checked before the payload is read.
  const std::string too_much = B({0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 0, 0});  // 256 KiB more
  const std::string wrong_version = B({2, 3, 0, 0, 0, 0, 0, 0});
  const std::string smux_ok = B({1, 2, 2, 0, 3, 0, 0, 0}) + "ok";
  const std::string smux_syn_psh =
      B({1, 0, 0, 0, 3, 0, 0, 0}) + B({1, 2, 3, 0, 3, 0, 0, 0}) + "abc";
  asio::io_context io;
  outbound::socks::testing::RunTask(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [a, b] = adapter::MakePipe(ex, 1 << 20);
      auto session = internal::NewYamuxSession(a, false);
      (void)co_await b->Write(Bytes(ping));
      EXPECT_EQ(co_await ReadN(*b, pong.size()), pong);
      (void)co_await b->Write(Bytes(syn_hi));
      auto stream = co_await session->Accept();
      CO_ASSERT_TRUE(stream.ok());
      EXPECT_EQ(co_await ReadN(*b, ack.size()), ack);
      EXPECT_EQ(co_await ReadN(**stream, 2), "hi");
      (void)co_await b->Write(Bytes(too_much));
      std::vector<uint8_t> buf(8);
      auto end = co_await (*stream)->ReadSome(buf);
      CO_ASSERT_FALSE(end.ok());
      // The session's error reaches a reader of the stream with its text intact, so a protocol
      // violation is not mistaken for a normal end.
      EXPECT_EQ(end.error().message(), "yamux: receive window exceeded");
      EXPECT_TRUE(session->IsClosed());
    }
    {
      auto [a, b] = adapter::MakePipe(ex, 1 << 20);
      auto session = internal::NewSmuxSession(a, false);
      (void)co_await b->Write(Bytes(smux_syn_psh));
      auto stream = co_await session->Accept();
      CO_ASSERT_TRUE(stream.ok());
      EXPECT_EQ(co_await ReadN(**stream, 3), "abc");
      EXPECT_TRUE((co_await (*stream)->Write(Bytes("ok"))).ok());
      // Ten bytes are an 8-byte header and "ok". The server answers on the peer's stream id 3 and
      // sends no accept frame before it.
      EXPECT_EQ(co_await ReadN(*b, 10), smux_ok);
      // A frame of another version ends the session.
      (void)co_await b->Write(Bytes(wrong_version));
      // With the session ended, Accept returns the reason instead of waiting for another stream; a
      // server's accept loop can end on it.
      auto end = co_await session->Accept();
      EXPECT_EQ(end.error().message(), "smux: invalid protocol");
    }
  }());
}

TEST(SessionFramesTest, ReadDeadlines) {
  asio::io_context io;
  outbound::socks::testing::RunTask(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = adapter::MakePipe(co_await asio::this_coro::executor, 1 << 20);
    auto client = internal::NewYamuxSession(a, true);
    auto server = internal::NewYamuxSession(b, false);
    auto opened = co_await client->Open();
    CO_ASSERT_TRUE(opened.ok());
    EXPECT_TRUE((co_await (*opened)->Write(Bytes("a"))).ok());
    auto accepted = co_await server->Accept();
    CO_ASSERT_TRUE(accepted.ok());
    // The byte is drained first; otherwise the read with the deadline would return it at once and
    // nothing would time out.
    EXPECT_EQ(co_await ReadN(**accepted, 1), "a");
    // A deadline ends a read that waits; clearing it lets the next read wait for bytes.
    EXPECT_TRUE((*accepted)->SetReadDeadline(std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(20)));
    std::vector<uint8_t> buf(8);
    auto timed_out = co_await (*accepted)->ReadSome(buf);
    EXPECT_TRUE(!timed_out.ok() && timed_out.error().Is(adapter::ErrTimeout()));
    (*accepted)->SetReadDeadline(std::nullopt);
    // The same stream is used again after the timeout, which shows that an expired deadline ends
    // one read and leaves the stream and its session working.
    EXPECT_TRUE((co_await (*opened)->Write(Bytes("b"))).ok());
    EXPECT_EQ(co_await ReadN(**accepted, 1), "b");
    client->Close();
    server->Close();
  }());
}

// --- client and server over loopback -------------------------------------------------------

// Dials `dest` through the client, sends `payload` while reading the echo; empty on success.
asio::awaitable<std::string> EchoThrough(std::shared_ptr<Client> client, Destination dest,
                                         std::string payload) {
  // Failures are returned as text rather than asserted, because this also runs as a task whose
  // result is fetched through a future; the caller compares it with the empty string.
  auto conn = co_await client->DialContext(Context(), "tcp", dest);
  if (!conn.ok()) co_return "dial: " + conn.error().message();
  auto stream = std::move(conn).value();
  // The lambda captures nothing and takes its stream and payload by value. Coroutine parameters
  // are copied into its frame, so the detached writer stays valid even if EchoThrough returns
  // early after a read error.
  auto writer = [](adapter::StreamPtr s, std::string p) -> asio::awaitable<void> {
    size_t off = 0;
    while (off < p.size()) {
      // The chunk size also sets the number of writes: 300000 bytes make 18 full chunks and one of
      // 5088, 19 writes in all, which is more than the 16 padded ones.
      size_t n = std::min<size_t>(16384, p.size() - off);
      if (!(co_await s->Write(Bytes(p).subspan(off, n))).ok()) co_return;
      off += n;
    }
    (void)co_await s->CloseWrite();
  };
  // Writing and reading must overlap. If the whole payload were written first, the echo coming
  // back could fill the windows and buffers in both directions, and both sides would wait for each
  // other.
  asio::co_spawn(co_await asio::this_coro::executor, writer(stream, payload), asio::detached);
  std::string got;
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await stream->ReadSome(buf);
    if (!n.ok()) {
      // Only EOF counts as a clean end. The writer's CloseWrite is what lets the echo finish, so
      // without it this loop would go on waiting.
      if (!n.error().Is(adapter::ErrEOF())) co_return "read: " + n.error().message();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  stream->Close();
  // The size is compared first and reported, which tells a truncated stream from one with altered
  // bytes; the hashes keep large payloads out of the test output.
  if (got.size() != payload.size() || Sha256Hex(got) != Sha256Hex(payload)) {
    co_return "mismatch after " + std::to_string(got.size()) + " bytes";
  }
  co_return "";
}

// An echo router behind the multiplex router on a loopback server.
class MuxLoopbackTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Sets up `server`, so it must run before NewClient, which reads the port. Padding given here
  // makes the server refuse sessions that lack it.
  void StartServer(bool padding = false) {
    option::InboundMultiplexOptions in;
    in.enabled = true;
    in.padding = padding;
    auto router = NewRouterWithOptions(echo, nullptr, in);
    ASSERT_TRUE(router.ok());
    server.emplace(io, *router);
  }
  std::shared_ptr<Client> NewClient(option::OutboundMultiplexOptions options,
                                    std::shared_ptr<log::ContextLogger> logger = nullptr) {
    auto client = NewClientWithOptions(TcpDialFunc(server->port()), std::move(logger), options);
    EXPECT_TRUE(client.ok());
    return client.ok() ? *client : nullptr;
  }

  // Members are destroyed in reverse order: the server goes first, then the echo router it serves,
  // and the io_context that carries them both goes last.
  asio::io_context io;
  std::shared_ptr<EchoRouter> echo = std::make_shared<EchoRouter>();
  std::optional<LoopbackServer> server;
};

TEST_P(MuxLoopbackTest, HundredConcurrentStreamsOverOneSession) {
  StartServer();
  auto client = NewClient(Options(GetParam(), 1));
  ASSERT_TRUE(client);
  std::vector<std::future<std::string>> results;
  {
    // The futures below block this thread, so `io` has to be driven by other threads. Four of them
    // also make the streams of one session run truly in parallel.
    ThreadedRun run(io, 4);
    for (int i = 0; i < 100; ++i) {
      results.push_back(asio::co_spawn(
          io,
          EchoThrough(client, Destination(std::string("echo.test"), uint16_t(1000 + i)),
                      RandomBytes(256 * 1024 + i, i)),
          asio::use_future));
    }
    for (auto& r : results) EXPECT_EQ(r.get(), "");
    EXPECT_EQ(client->NumSessions(), 1u);
    EXPECT_EQ(server->connections(), 1);
    (void)client->Close();
  }
  auto seen = echo->seen();
  ASSERT_EQ(seen.size(), 100u);
  std::set<uint16_t> ports;
  // Records are told apart by address. That is valid because `seen` still holds them all, so no
  // address can have been reused.
  std::set<adapter::InboundContext*> records;
  for (auto& s : seen) {
    EXPECT_EQ(s.metadata.destination.fqdn, "echo.test");
    ports.insert(s.metadata.destination.port);
    records.insert(s.held.get());
  }
  EXPECT_EQ(ports.size(), 100u);
  EXPECT_EQ(records.size(), 100u) << "streams must not share one metadata record";
}

TEST_P(MuxLoopbackTest, AllLimitsZeroGivesEachConcurrentStreamASession) {
  StartServer();
  auto client = NewClient(Options(GetParam()));
  ASSERT_TRUE(client);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    std::vector<adapter::StreamPtr> open;
    for (int i = 0; i < 3; ++i) {
      auto conn =
          co_await client->DialContext(Context(), "tcp", Destination(std::string("echo.test"), 7));
      CO_ASSERT_TRUE(conn.ok());
      EXPECT_TRUE((co_await (*conn)->Write(Bytes("x"))).ok());
      EXPECT_EQ(co_await ReadN(**conn, 1), "x");
      // Keeping the streams in `open` keeps their sessions busy; with an idle session available
      // the next dial would reuse it and the count would stay at 1.
      open.push_back(*conn);
    }
    EXPECT_EQ(client->NumSessions(), 3u);
    for (auto& c : open) c->Close();
    // All three sessions are idle now, so this dial takes one of them, and both the session count
    // and the server's connection count stay at 3.
    auto again =
        co_await client->DialContext(Context(), "tcp", Destination(std::string("echo.test"), 7));
    CO_ASSERT_TRUE(again.ok());
    EXPECT_TRUE((co_await (*again)->Write(Bytes("y"))).ok());
    EXPECT_EQ(co_await ReadN(**again, 1), "y");
    EXPECT_EQ(client->NumSessions(), 3u);
    EXPECT_EQ(server->connections(), 3);
    (*again)->Close();
    // Reset takes effect at once: the sessions are no longer counted when it returns, without
    // waiting for the server.
    client->Reset();
    EXPECT_EQ(client->NumSessions(), 0u);
  }());
}

TEST_P(MuxLoopbackTest, DatagramsRefusalsAndPadding) {
  StartServer(true);
  auto padded = Options(GetParam(), 1);
  padded.padding = true;
  auto client = NewClient(padded);
  // The plain client gets its own sessions, so its refusal at the end does not disturb the streams
  // of the padded one.
  auto plain = NewClient(Options(GetParam()));
  ASSERT_TRUE(client && plain);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    // More than 16 writes each way, so the padded records give way to plain bytes.
    EXPECT_EQ(co_await EchoThrough(client, Destination(std::string("echo.test"), 1),
                                   RandomBytes(300000, 3)),
              "");
    // A bound datagram stream.
    auto udp =
        co_await client->DialContext(Context(), "udp", Destination(IPAddr::V4(1, 1, 1, 1), 53));
    CO_ASSERT_TRUE(udp.ok());
    EXPECT_TRUE((co_await (*udp)->Write(Bytes("ping"))).ok());
    std::vector<uint8_t> buf(64);
    auto n = co_await (*udp)->ReadSome(buf);
    CO_ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "ping");
    // Packets with their own addresses.
    auto pc = co_await client->ListenPacket(Context(), Destination(IPAddr::V4(9, 9, 9, 9), 9));
    CO_ASSERT_TRUE(pc.ok());
    const Destination to(std::string("dns.test"), 5353);
    EXPECT_TRUE((co_await (*pc)->WriteTo(Bytes("q1"), to)).ok());
    auto got = co_await (*pc)->ReadFrom(buf);
    CO_ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->first), "q1");
    EXPECT_EQ(got->second, to);
    // A stream the server refuses.
    auto refused =
        co_await client->DialContext(Context(), "tcp", Destination(std::string("refuse.test"), 1));
    // The dial succeeds even for a refused destination, since the request leaves only with the
    // first write. The refusal shows on the first read.
    CO_ASSERT_TRUE(refused.ok());
    EXPECT_TRUE((co_await (*refused)->Write(Bytes("x"))).ok());
    auto r = co_await (*refused)->ReadSome(buf);
    CO_ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "remote error: refused");
    (*udp)->Close();
    (*pc)->Close();
    (*refused)->Close();
    // A client without padding is turned away.
    auto conn =
        co_await plain->DialContext(Context(), "tcp", Destination(std::string("echo.test"), 2));
    CO_ASSERT_TRUE(conn.ok());
    (void)co_await (*conn)->Write(Bytes("x"));
    EXPECT_FALSE((co_await (*conn)->ReadSome(buf)).ok());
    EXPECT_EQ(server->last_error(), "non-padded connection rejected");
    (void)client->Close();
  }());
  auto seen = echo->seen();
  // The echo stream comes first and the bound datagram stream second, hence index 1. Its
  // destination was named only in the stream request, so the check shows that it reached the
  // router.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(seen[1].packet);
  EXPECT_EQ(seen[1].metadata.destination.ToString(), "1.1.1.1:53");
}

TEST_P(MuxLoopbackTest, BrutalClientExchangesRatesThenLogs) {
  StartServer();
  auto logger = std::make_shared<CaptureLogger>();
  auto o = Options(GetParam());
  // The server is started without brutal, so the exchange is refused and logged, and the session
  // must carry on regardless. The rates only need to pass the client's own check.
  o.brutal = option::BrutalOptions{true, 10, 20};
  auto client = NewClient(o, logger);
  ASSERT_TRUE(client);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await EchoThrough(client, Destination(std::string("echo.test"), 1), "abc"), "");
    // Brutal keeps to the first session.
    EXPECT_EQ(co_await EchoThrough(client, Destination(std::string("echo.test"), 2), "def"), "");
    // The two echoes share one session although no limits are set; brutal picks the first session
    // whatever its load.
    EXPECT_EQ(client->NumSessions(), 1u);
    (void)client->Close();
  }());
  EXPECT_TRUE(
      logger->Has("failed to enable TCP Brutal at client: TCP Brutal is only supported on Linux"));
  EXPECT_TRUE(logger->Has("brutal exchange: brutal is not enabled by the server"));
  EXPECT_EQ(echo->seen().size(), 2u);  // the exchange stream is not routed
}

TEST_P(MuxLoopbackTest, TwoSessionsShareStreamsByMinStreams) {
  StartServer();
  auto client = NewClient(Options(GetParam(), 2, 4));
  ASSERT_TRUE(client);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    std::vector<adapter::StreamPtr> open;
    std::vector<size_t> sessions;
    // Streams one to four find loads 0 to 3, below 4, and use the first session. The fifth finds 4
    // and opens the second; the last three go there as the less loaded one, at 1, 2 and 3 against
    // 4.
    for (int i = 0; i < 8; ++i) {
      auto conn =
          co_await client->DialContext(Context(), "tcp", Destination(std::string("echo.test"), 7));
      CO_ASSERT_TRUE(conn.ok());
      EXPECT_TRUE((co_await (*conn)->Write(Bytes("x"))).ok());
      EXPECT_EQ(co_await ReadN(**conn, 1), "x");
      open.push_back(*conn);
      sessions.push_back(client->NumSessions());
    }
    // Four streams on the first session, then a second one, which never grows to a third.
    EXPECT_EQ(sessions, (std::vector<size_t>{1, 1, 1, 1, 2, 2, 2, 2}));
    EXPECT_EQ(server->connections(), 2);
    for (auto& c : open) c->Close();
    (void)client->Close();
  }());
}

TEST_P(MuxLoopbackTest, ClosedStreamsAreReleased) {
  StartServer();
  auto client = NewClient(Options(GetParam(), 1));
  ASSERT_TRUE(client);
  RunUntilDone(io, [&]() -> asio::awaitable<void> {
    // More streams one after another than a session may hold at once.
    for (int i = 0; i < 1100; ++i) {
      auto conn =
          co_await client->DialContext(Context(), "tcp", Destination(std::string("echo.test"), 7));
      CO_ASSERT_TRUE(conn.ok());
      EXPECT_TRUE((co_await (*conn)->Write(Bytes("x"))).ok());
      // A direct ReadSome keeps the error, so the message below can name the stream and the cause.
      // The test stops at the first failure, because the remaining streams would most likely
      // repeat it.
      std::vector<uint8_t> one(1);
      auto echoed = co_await (*conn)->ReadSome(one);
      if (!echoed.ok() || one[0] != 'x') {
        ADD_FAILURE() << "stream " << i << ": "
                      << (echoed.ok() ? std::string("wrong byte") : echoed.error().message());
        co_return;
      }
      (*conn)->Close();
    }
    // All 1100 streams went over one session. Had closed streams kept their places, the session
    // would have run out of room and the dials would have failed or opened another.
    EXPECT_EQ(client->NumSessions(), 1u);
    (void)client->Close();
  }());
}

// The strings are passed through Options as protocol names. h2mux has no entry in the frame
// fixtures above, so its data path is exercised here.
INSTANTIATE_TEST_SUITE_P(Protocols, MuxLoopbackTest, ::testing::Values("smux", "yamux", "h2mux"));

}  // namespace
}  // namespace tarvex::common::mux
