/*
 * Runs the dialers against real sockets, a fake router and recording outbounds, covering option
 * checks, the choice of dialer chain, socket options, connect outcomes, fast open, detours and
 * name resolution. A test builds a dialer, drives its coroutines to completion from the test
 * thread with `RunTask`, then inspects the result through `getsockopt`, error texts or bytes
 * exchanged with a raw listener. The router and the recording outbounds keep a trace of the calls
 * they get, which is compared afterwards. Where a helper thread accepts connections, the number of
 * successful dials has to match its accept count, or the join at the end blocks.
 */
#include "tarvex/common/dialer/dialer.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/peers_test_support.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/dialer/udp_stream.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::common::dialer {
namespace {

using bufio::testing::RawListener;
using bufio::testing::RunTask;
using bufio::testing::Spawn;
using std::chrono::milliseconds;
using testing::FakeRouter;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);

using tarvex::testing::Bytes;

// A failed call is recorded as a non-fatal failure and the caller goes on with -1, the value `v`
// starts from.
int GetInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

struct OptionCase {
  const char* name;
  // Gets the router as well as the options, because some conflicts lie between a dialer's own
  // settings and the marks set on the router. It runs before `New`, where the checks are made.
  std::function<void(option::DialerOptions&, FakeRouter&)> setup;
  // Empty: builds.
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing case by its name instead
// of dumping the struct's bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class DialerOptionsTest : public ::testing::TestWithParam<OptionCase> {};

// Errors are expected from construction itself, with no dial made. The whole message is compared,
// so rewording an error means changing its case here too.
TEST_P(DialerOptionsTest, ChecksOptionsWithExactTexts) {
  const auto& c = GetParam();
  option::DialerOptions options;
  FakeRouter router;
  c.setup(options, router);
  auto built = New(&router, options);
  if (c.error.empty()) {
    EXPECT_TRUE(built.ok()) << built.error().message();
  } else {
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message(), c.error);
  }
}

// Takes both ranges as raw text so that parsing is tested together with the limits. A range such
// as `1-10` and a single number such as `10` are both accepted forms.
void Fragment(option::DialerOptions& o, std::string size, std::string sleep) {
  o.tls_fragment.enabled = true;
  o.tls_fragment.size = std::move(size);
  o.tls_fragment.sleep = std::move(sleep);
}

const char kSizeRange[] =
    "invalid range supplied as TLS fragment `size` option! valid range: [1,256]";

// The cases sit on both sides of the limits: size `1-256` builds while `0` and `1-300` fail, and
// sleep `10-1000` builds while `1001` fails. The last lambda turns the case name into part of the
// test name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialerOptionsTest,
    ::testing::Values(
        OptionCase{"Defaults", [](auto&, auto&) {}, ""},
        OptionCase{"FragmentWithFastOpen",
                   [](auto& o, auto&) {
                     // Both fragment values are valid by themselves; the error comes from
                     // combining them with fast open.
                     Fragment(o, "1-10", "0");
                     o.tcp_fast_open = true;
                   },
                   "TLS Fragmentation is not compatible with TCP Fast Open, set `tcp_fast_open` "
                   "to `false` in your outbound if you intend to enable TLS fragmentation."},
        OptionCase{"DetourSuppressesChecks",
                   [](auto& o, auto&) {
                     // Three settings that fail without a detour: a reversed size range, an empty
                     // sleep, and fast open next to fragmentation. With `detour` set the dialer
                     // still builds.
                     Fragment(o, "5-3", "");
                     o.tcp_fast_open = true;
                     o.detour = "elsewhere";
                   },
                   ""},
        OptionCase{"SizeUpperBelowLower", [](auto& o, auto&) { Fragment(o, "5-3", "0"); },
                   "missing or invalid value supplied as TLS fragment `size` option: invalid "
                   "range: upper bound value (3) must be greater than or equal to lower bound "
                   "value (5)"},
        OptionCase{"SizeZero", [](auto& o, auto&) { Fragment(o, "0", "0"); }, kSizeRange},
        OptionCase{"SizeTooLarge", [](auto& o, auto&) { Fragment(o, "1-300", "0"); }, kSizeRange},
        OptionCase{"SizeFullRange", [](auto& o, auto&) { Fragment(o, "1-256", "0"); }, ""},
        OptionCase{"SleepTooLong", [](auto& o, auto&) { Fragment(o, "10", "1001"); },
                   "invalid range supplied as TLS fragment `sleep` option! set to '0' to disable "
                   "sleeps or set to range [0,1000]"},
        OptionCase{"SleepRange", [](auto& o, auto&) { Fragment(o, "10", "10-1000"); }, ""},
        OptionCase{"RoutingMarkWithAutoRedirect",
                   [](auto& o, auto& r) {
                     // The mark conflicts with the router's redirect mark.
                     // `RoutingMarkAloneIsFine` uses the same mark with the router left as it is,
                     // and builds.
                     o.routing_mark = 1;
                     r.auto_redirect_mark = 0x2023;
                   },
                   "`auto_redirect` with `route_[_exclude]_address_set is conflict with "
                   "`routing_mark`"},
        OptionCase{"DefaultMarkWithAutoRedirect",
                   [](auto&, auto& r) {
                     // Here the dialer's options stay untouched and the mark comes from the
                     // router's default, so the message names `default_mark` instead.
                     r.default_mark = 7;
                     r.auto_redirect_mark = 0x2023;
                   },
                   "`auto_redirect` with `route_[_exclude]_address_set is conflict with "
                   "`default_mark`"},
        OptionCase{"RoutingMarkAloneIsFine", [](auto& o, auto&) { o.routing_mark = 1; }, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty `sleep` fails its parse, with the parser's own text as the cause.
TEST(DialerOptionsTest, EmptySleepFailsItsParse) {
  option::DialerOptions options;
  // The size is a valid single number, which leaves the sleep as the one value to be rejected.
  Fragment(options, "10", "");
  auto built = NewDefault(nullptr, options);
  ASSERT_FALSE(built.ok());
  EXPECT_THAT(built.error().message(),
              StartsWith("missing or invalid value supplied as TLS fragment `sleep` option: "
                         "error parsing string to integer"));
}

// Walks through four choices. No router gives a bare default dialer, a router puts a resolving
// layer above it, a WireGuard listener gets the bare one even with a router, and a detour gives a
// detour dialer. The casts look at the outermost object, so a new wrapper around a chain makes
// them fail.
TEST(DialerChainTest, NewPicksTheChain) {
  FakeRouter router;
  option::DialerOptions options;
  auto plain = New(nullptr, options);
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(dynamic_cast<DefaultDialer*>(plain->get()), nullptr);

  auto resolving = New(&router, options);
  ASSERT_TRUE(resolving.ok());
  auto* resolve = dynamic_cast<ResolveDialer*>(resolving->get());
  ASSERT_NE(resolve, nullptr);
  EXPECT_NE(dynamic_cast<DefaultDialer*>(resolve->Upstream().get()), nullptr);

  options.is_wireguard_listener = true;
  auto wireguard = New(&router, options);
  ASSERT_TRUE(wireguard.ok());
  EXPECT_NE(dynamic_cast<DefaultDialer*>(wireguard->get()), nullptr);

  // The steps share one `options` object, so the listener flag is cleared before the detour is
  // tried.
  options.is_wireguard_listener = false;
  options.detour = "proxy";
  auto detour = New(&router, options);
  ASSERT_TRUE(detour.ok());
  EXPECT_NE(dynamic_cast<DetourDialer*>(detour->get()), nullptr);
}

class SocketOptionsTest : public ::testing::Test {
 protected:
  // As a fixture member the pool is destroyed after the test body's locals, so connections made on
  // it do not outlive it. GoogleTest builds a new fixture, and so a new pool, for each test.
  common::IoPool pool_{2};
};

// `udp_fragment` false sets the don't-fragment discovery mode; absent with the direct
// outbound's default, the system's own mode stays.
TEST_F(SocketOptionsTest, UdpFragmentFalseSetsDontFragment) {
  option::DialerOptions options;
  options.udp_fragment = false;
  auto dialer = NewDefault(nullptr, options);
  ASSERT_TRUE(dialer.ok());
  // No server is needed on port 53: the test sends nothing and looks at the socket's options
  // alone.
  auto v4 = RunTask(pool_, (*dialer)->ListenPacket(Context(), Destination(kLoopback, 53)));
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  EXPECT_EQ(GetInt((*v4)->NativeHandle(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
  auto v6 = RunTask(pool_, (*dialer)->ListenPacket(Context(), Destination(*ParseAddr("::1"), 53)));
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  // An IPv6 socket can also carry IPv4 traffic through mapped addresses, so both protocol levels
  // are checked. Setting one of them would leave the other family in the system's mode.
  EXPECT_EQ(GetInt((*v6)->NativeHandle(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
  EXPECT_EQ(GetInt((*v6)->NativeHandle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_DO);
  // A `udp` dial is a separate call that returns a stream instead of a packet connection, so the
  // option is checked on its socket as well.
  auto connected =
      RunTask(pool_, (*dialer)->DialContext(Context(), "udp", Destination(kLoopback, 53)));
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_NE(dynamic_cast<UdpStream*>(connected->get()), nullptr);
  EXPECT_EQ(GetInt((*connected)->NativeHandle(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);

  option::DialerOptions direct_like;
  // `udp_fragment` stays unset here, so the default decides. The check is for a mode other than
  // `IP_PMTUDISC_DO`, because the system's own mode depends on the host's settings.
  direct_like.udp_fragment_default = true;
  auto allowing = NewDefault(nullptr, direct_like);
  ASSERT_TRUE(allowing.ok());
  auto free = RunTask(pool_, (*allowing)->ListenPacket(Context(), Destination(kLoopback, 53)));
  ASSERT_TRUE(free.ok());
  EXPECT_NE(GetInt((*free)->NativeHandle(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);

  // Absent and no default: not allowed.
  auto strict = NewDefault(nullptr, option::DialerOptions());
  ASSERT_TRUE(strict.ok());
  auto df = RunTask(pool_, (*strict)->ListenPacket(Context(), Destination(kLoopback, 53)));
  ASSERT_TRUE(df.ok());
  EXPECT_EQ(GetInt((*df)->NativeHandle(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
}

TEST_F(SocketOptionsTest, ListenPacketFamiliesAndReuse) {
  option::DialerOptions options;
  options.reuse_addr = true;
  auto dialer = NewDefault(nullptr, options);
  ASSERT_TRUE(dialer.ok());
  auto any =
      RunTask(pool_, (*dialer)->ListenPacket(Context(), Destination(IPAddr::V4(0, 0, 0, 0), 0)));
  ASSERT_TRUE(any.ok());
  // "udp" without a bind address: one dual-stack socket.
  EXPECT_EQ(GetInt((*any)->NativeHandle(), SOL_SOCKET, SO_DOMAIN), AF_INET6);
  EXPECT_EQ(GetInt((*any)->NativeHandle(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(GetInt((*any)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR), 1);
  auto v4 =
      RunTask(pool_, (*dialer)->ListenPacket(Context(), Destination(IPAddr::V4(192, 0, 2, 1), 53)));
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(GetInt((*v4)->NativeHandle(), SOL_SOCKET, SO_DOMAIN), AF_INET);
  // Names under `.test` are reserved and do not resolve in public DNS, so success here shows that
  // opening the socket does not depend on a lookup.
  auto domain = RunTask(pool_, (*dialer)->ListenPacket(Context(), Destination("dns.test", 53)));
  ASSERT_TRUE(domain.ok());
  EXPECT_EQ(GetInt((*domain)->NativeHandle(), SOL_SOCKET, SO_DOMAIN), AF_INET6);

  // The first dialer was built before this change, so a second one is built to pick up the bind
  // address.
  options.inet4_bind_address = option::ListenAddress(kLoopback);
  auto bound = NewDefault(nullptr, options);
  ASSERT_TRUE(bound.ok());
  auto local =
      RunTask(pool_, (*bound)->ListenPacket(Context(), Destination(IPAddr::V4(0, 0, 0, 0), 0)));
  ASSERT_TRUE(local.ok());
  EXPECT_EQ((*local)->LocalAddr().addr, kLoopback);
}

TEST_F(SocketOptionsTest, StreamSocketOptions) {
  RawListener listener;
  std::thread acceptor([&] {
    // Three accepts for the three dials that connect: the bound one, the multipath one and the
    // last one. The dial through the missing interface fails at binding and uses none of them.
    for (int i = 0; i < 3; ++i) {
      int fd = listener.Accept();
      if (fd >= 0) close(fd);
    }
  });
  const Destination target(kLoopback, listener.port());

  option::DialerOptions options;
  options.bind_interface = "lo";
  options.inet4_bind_address = option::ListenAddress(IPAddr::V4(127, 0, 0, 2));
  auto dialer = NewDefault(nullptr, options);
  ASSERT_TRUE(dialer.ok());
  auto conn = RunTask(pool_, (*dialer)->DialContext(Context(), "tcp", target));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  int fd = (*conn)->NativeHandle();
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");
  EXPECT_EQ((*conn)->LocalAddr().addr, IPAddr::V4(127, 0, 0, 2));
  EXPECT_EQ(GetInt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // The value is in seconds. Linux uses 7200 unless told otherwise, so 600 shows that the dialer
  // set it.
  EXPECT_EQ(GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 600);
  // Made non-blocking and closed on exec by socket(2) itself; reads go through Asio as ever.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  option::DialerOptions multipath;
  multipath.tcp_multi_path = true;
  auto mptcp = NewDefault(nullptr, multipath);
  ASSERT_TRUE(mptcp.ok());
  auto mconn = RunTask(pool_, (*mptcp)->DialContext(Context(), "tcp", target));
  ASSERT_TRUE(mconn.ok()) << mconn.error().message();
  // A successful dial does not tell which protocol was used, so the socket itself is asked.
  int protocol = GetInt((*mconn)->NativeHandle(), SOL_SOCKET, SO_PROTOCOL);
  // Kernels without Multipath TCP give plain TCP.
  EXPECT_TRUE(protocol == 262 || protocol == IPPROTO_TCP) << protocol;
  EXPECT_NE(fcntl((*mconn)->NativeHandle(), F_GETFL) & O_NONBLOCK, 0);

  option::DialerOptions bad;
  bad.bind_interface = "nosuchif0";
  auto refused = NewDefault(nullptr, bad);
  // An unknown interface does not stop construction. The name is tried when a socket is made, so
  // the error comes out of the dial.
  ASSERT_TRUE(refused.ok());
  auto failed = RunTask(pool_, (*refused)->DialContext(Context(), "tcp", target));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("bind to interface nosuchif0"));

  // A third connection lets the acceptor finish.
  auto last = RunTask(pool_, (*dialer)->DialContext(Context(), "tcp", target));
  EXPECT_TRUE(last.ok());
  acceptor.join();
}

TEST_F(SocketOptionsTest, InvalidDestinationAndTimeout) {
  auto dialer = NewDefault(nullptr, option::DialerOptions());
  ASSERT_TRUE(dialer.ok());
  // A name that is not a valid host is refused with the bare text, without the `dial tcp` prefix
  // that the timed-out dial below carries.
  auto invalid =
      RunTask(pool_, (*dialer)->DialContext(Context(), "tcp", Destination("bad name!", 80)));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "invalid address");

  option::DialerOptions quick;
  // The limit is 200 ms and the check below allows 1500 ms, which leaves slack for a slow machine
  // yet stays far below the time the kernel would go on retrying.
  quick.connect_timeout = milliseconds(200);
  auto timed = NewDefault(nullptr, quick);
  ASSERT_TRUE(timed.ok());
  auto start = std::chrono::steady_clock::now();
  // TEST-NET-1: no answer (or no route) on a test machine.
  auto r = RunTask(
      pool_, (*timed)->DialContext(Context(), "tcp", Destination(IPAddr::V4(192, 0, 2, 1), 9)));
  // With no route the dial fails at once, and with no answer it runs into the limit. Both are
  // accepted, so the test checks the duration and the prefix but not the cause.
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_THAT(r.error().message(), StartsWith("dial tcp 192.0.2.1:9: "));
}

// The dialer's own non-blocking connect: a refused port fails with the kernel's cause, a
// cancelled context ends a connect in progress, and a made connection moves bytes both ways.
TEST_F(SocketOptionsTest, ConnectOutcomes) {
  auto dialer = NewDefault(nullptr, option::DialerOptions());
  ASSERT_TRUE(dialer.ok());

  uint16_t closed_port = 0;
  {
    // The listener lends its port number and goes out of scope with the block, so the dial that
    // follows meets a port where nobody listens.
    RawListener gone;
    closed_port = gone.port();
  }
  auto refused =
      RunTask(pool_, (*dialer)->DialContext(Context(), "tcp", Destination(kLoopback, closed_port)));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              StartsWith("dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": "));
  // The errno value has to survive the wrapping in the `dial tcp` text, so that callers can test
  // for the cause without parsing the message.
  EXPECT_EQ(refused.error().code().value(), ECONNREFUSED) << refused.error().message();

  // TEST-NET-1 answers no handshake: the connect is still in progress when the context ends.
  auto [ctx, cancel] = WithCancel(Context());
  // The main thread is blocked in `RunTask` during the dial, so the cancellation has to come from
  // another thread. The init-capture gives that thread its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  auto cancelled = RunTask(
      pool_, (*dialer)->DialContext(ctx, "tcp", Destination(IPAddr::V4(192, 0, 2, 1), 9)));
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_THAT(cancelled.error().message(), StartsWith("dial tcp 192.0.2.1:9: "));

  RawListener listener;
  auto conn =
      RunTask(pool_, (*dialer)->DialContext(Context(), "tcp", Destination(kLoopback, listener.port())));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // The kernel completes the handshake into the listen queue, so accepting after the dial on the
  // same thread does not deadlock.
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(GetInt((*conn)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY), 1);
  auto written = RunTask(pool_, (*conn)->Write(Bytes("ping")));
  ASSERT_TRUE(written.ok());
  char got[4] = {};
  // TCP may deliver the four bytes in pieces; `MSG_WAITALL` holds the call until they have all
  // come.
  ASSERT_EQ(recv(peer, got, sizeof got, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ASSERT_EQ(send(peer, "pong", 4, 0), 4);
  std::vector<uint8_t> buf(16);
  auto n = RunTask(pool_, (*conn)->ReadSome(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "pong");
  close(peer);
  (*conn)->Close();
}

// On a pool's loop a dial to a listener of this host is made within the caller's turn: no hop
// to a strand and back, and no wait for the handshake, which the kernel finished within the
// connect. Another handler on the loop, posting itself again and again, gets no turn meanwhile.
TEST_F(SocketOptionsTest, ADialToThisHostOnALoopTakesNoTurnOfIt) {
  auto dialer = NewDefault(nullptr, option::DialerOptions());
  ASSERT_TRUE(dialer.ok());
  RawListener listener;
  // The ticker and the dial run on this one executor. Counting turns works because a
  // single-threaded loop runs one handler at a time.
  auto loop = pool_.NextExecutor();
  std::atomic<size_t> turns{0};
  std::atomic<bool> stop{false};
  auto ticker = asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        while (!stop) {
          // Counts a turn, then queues itself again behind the waiting handlers. If the dial gave
          // the loop back even once, this would run and raise the count.
          ++turns;
          co_await asio::post(loop, asio::use_awaitable);
        }
      },
      asio::use_future);
  auto dialed = asio::co_spawn(
                    loop,
                    [&]() -> asio::awaitable<std::pair<size_t, Result<adapter::StreamPtr>>> {
                      // Read inside the coroutine right before the dial, so turns taken while the
                      // coroutine itself waited in the queue do not count.
                      size_t before = turns;
                      auto conn = co_await (*dialer)->DialContext(
                          Context(), "tcp", Destination(kLoopback, listener.port()));
                      co_return std::pair{turns - before, std::move(conn)};
                    },
                    asio::use_future)
                    .get();
  // The ticker sees the flag at its next turn and `get` waits for it to end. Both steps come
  // before the fatal assertions, because the coroutine holds references to locals that an early
  // return would destroy.
  stop = true;
  ticker.get();
  auto& [turns_taken, conn] = dialed;
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(turns_taken, 0u);
  // The connection has a single-threaded executor of its own, in line with the dial having needed
  // no strand.
  EXPECT_TRUE(common::IoPool::IsSingleThreaded((*conn)->GetExecutor()));
  int peer = listener.Accept();
  ASSERT_GE(peer, 0);
  auto written = RunTask(pool_, (*conn)->Write(Bytes("ping")));
  ASSERT_TRUE(written.ok());
  char got[4] = {};
  ASSERT_EQ(recv(peer, got, sizeof got, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  close(peer);
  (*conn)->Close();
}

// With fragmentation the connection comes wrapped, and relays cannot bypass the wrapper.
TEST_F(SocketOptionsTest, FragmentationWrapsTheConnection) {
  RawListener listener;
  option::DialerOptions options;
  Fragment(options, "1-5", "0");
  auto dialer = NewDefault(nullptr, options);
  ASSERT_TRUE(dialer.ok());
  auto conn = RunTask(
      pool_, (*dialer)->DialContext(Context(), "tcp", Destination(kLoopback, listener.port())));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ((*conn)->NativeHandle(), -1);
  // Walking down the layers still finds a real descriptor, so the -1 above comes from the wrapper
  // and not from a missing connection.
  EXPECT_GE(adapter::LowestLayer(conn->get())->NativeHandle(), 0);
  close(listener.Accept());
}

TEST_F(SocketOptionsTest, FastOpenOpensOnTheFirstWrite) {
  option::DialerOptions options;
  options.tcp_fast_open = true;
  auto dialer = NewDefault(nullptr, options);
  ASSERT_TRUE(dialer.ok());

  RawListener listener;
  auto conn = RunTask(
      pool_, (*dialer)->DialContext(Context(), "tcp", Destination(kLoopback, listener.port())));
  ASSERT_TRUE(conn.ok());
  // The dial has returned without opening a connection: there is no descriptor yet, and
  // `NeedHandshake` tells the caller that a write has to come first.
  EXPECT_TRUE(adapter::NeedHandshake(conn->get()));
  EXPECT_EQ((*conn)->NativeHandle(), -1);
  // Echoes one chunk. It has its own thread because the accept waits for the client's first write,
  // while the client's read waits for the echo.
  std::thread server([&] {
    int fd = listener.Accept();
    char buf[16] = {};
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A failed receive returns -1, which becomes length 0 here instead of a huge unsigned size.
    // `MSG_NOSIGNAL` keeps a vanished peer from killing the test with SIGPIPE.
    send(fd, buf, n > 0 ? static_cast<size_t>(n) : 0, MSG_NOSIGNAL);
    close(fd);
  });
  EXPECT_TRUE(RunTask(pool_, (*conn)->Write(Bytes("hello"))).ok());
  // The first write has finished the dial, so from here reads go straight to the connection and
  // its descriptor becomes visible.
  EXPECT_FALSE(adapter::NeedHandshake(conn->get()));
  uint8_t buf[16];
  auto n = RunTask(pool_, (*conn)->ReadSome(buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
  EXPECT_GE((*conn)->NativeHandle(), 0);
  server.join();
}

TEST_F(SocketOptionsTest, FastOpenToAClosedPort) {
  uint16_t dead_port;
  {
    RawListener dead;
    dead_port = dead.port();
  }
  option::DialerOptions options;
  options.tcp_fast_open = true;
  auto dialer = NewDefault(nullptr, options);
  ASSERT_TRUE(dialer.ok());
  const Destination target(kLoopback, dead_port);

  // Nothing is dialed yet, so an unreachable host dials fine.
  auto conn = RunTask(pool_, (*dialer)->DialContext(Context(), "tcp", target));
  ASSERT_TRUE(conn.ok());
  // A read before any write waits for one (here until its context ends).
  auto [short_ctx, cancel] = WithTimeout(Context(), milliseconds(100));
  // The early read gets a connection of its own, so the 100 ms deadline does not touch `conn`,
  // which is written to afterwards.
  auto waiting = RunTask(pool_, (*dialer)->DialContext(short_ctx, "tcp", target));
  ASSERT_TRUE(waiting.ok());
  uint8_t buf[8];
  auto early = RunTask(pool_, (*waiting)->ReadSome(buf));
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().Is(ErrDeadlineExceeded()));

  // The first write carries the dial, so the refusal that `DialContext` could not report appears
  // here.
  auto written = RunTask(pool_, (*conn)->Write(Bytes("data")));
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error().message(),
              StartsWith("dial tcp 127.0.0.1:" + std::to_string(dead_port)));
  auto read = RunTask(pool_, (*conn)->ReadSome(buf));
  ASSERT_FALSE(read.ok());
  // The first write returns the dial error itself, while later calls return the stored copy with a
  // prefix in front. The second write gives the same text as the read, so it reports the old
  // failure instead of dialing again.
  EXPECT_EQ(read.error().message(), "dial tcp fast open: " + written.error().message());
  auto again = RunTask(pool_, (*conn)->Write(Bytes("more")));
  EXPECT_EQ(again.error().message(), read.error().message());
}

TEST_F(SocketOptionsTest, WireGuardListenerBuffers) {
  option::DialerOptions options;
  options.is_wireguard_listener = true;
  auto dialer = NewDefault(nullptr, options);
  ASSERT_TRUE(dialer.ok());
  // This call takes network and address as text and returns its result directly, so there is no
  // coroutine to run. Port 0 lets the kernel choose one.
  auto conn = (*dialer)->ListenPacketCompat(pool_.executor(), "udp4", "127.0.0.1:0");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // The kernel reports twice what was set; without the right to force, the system's cap.
  EXPECT_GT(GetInt((*conn)->NativeHandle(), SOL_SOCKET, SO_RCVBUF), 212992);
  EXPECT_EQ((*conn)->LocalAddr().addr, kLoopback);
  // With a port but no host the socket is not tied to one address, and `IPV6_V6ONLY` at 0 shows
  // that it serves IPv4 too.
  auto port_only = (*dialer)->ListenPacketCompat(pool_.executor(), "udp", ":0");
  ASSERT_TRUE(port_only.ok()) << port_only.error().message();
  EXPECT_EQ(GetInt((*port_only)->NativeHandle(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
}

// A dialer that records the calls it gets and answers with a failure that names them.
class RecordingOutbound final : public adapter::Outbound {
 public:
  // Filled in call order without a lock: the tests read it after `RunTask` has returned.
  std::vector<std::string> calls;
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view network,
                                                          Destination d) override {
    // A coroutine's body runs when it is awaited, so an entry proves that the call was really
    // driven. The failure that follows spares the tests a real connection.
    calls.push_back("dial " + std::string(network) + " " + d.ToString());
    co_return Error::New("recorded");
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination d) override {
    calls.push_back("listen " + d.ToString());
    co_return Error::New("recorded");
  }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr,
                                        adapter::InboundContext) override {
    co_return Ok();
  }
  asio::awaitable<Status> NewPacketConnection(Context, adapter::PacketConnPtr,
                                              adapter::InboundContext) override {
    co_return Ok();
  }
  std::string Tag() const override { return "rec"; }
  std::string Type() const override { return "recording"; }
};

TEST(DetourDialerTest, ResolvesOnceAtFirstUse) {
  common::IoPool pool(1);
  FakeRouter router;
  // Building the dialer with an unknown tag raises no error; the tag is looked up at first use.
  DetourDialer missing(&router, "later");
  auto r = RunTask(pool, missing.DialContext(Context(), "tcp", Destination("a.test", 80)));
  EXPECT_EQ(r.error().message(), "outbound detour not found: later");
  // Registered afterwards: still not found.
  router.outbounds["later"] = std::make_shared<RecordingOutbound>();
  // The failed lookup was kept, so `Start` and `ListenPacket` repeat it although the tag now
  // exists. An outbound therefore has to be registered before the detour is first used.
  EXPECT_EQ(missing.Start().error().message(), "outbound detour not found: later");
  EXPECT_EQ(
      RunTask(pool, missing.ListenPacket(Context(), Destination("a.test", 53))).error().message(),
      "outbound detour not found: later");

  auto out = std::make_shared<RecordingOutbound>();
  router.outbounds["proxy"] = out;
  DetourDialer found(&router, "proxy");
  // `Start` counts as a first use and settles the lookup early, here after the outbound was
  // registered.
  EXPECT_TRUE(found.Start().ok());
  EXPECT_EQ(found.Upstream(), out);
  (void)RunTask(pool, found.DialContext(Context(), "tcp", Destination("a.test", 80)));
  (void)RunTask(pool, found.ListenPacket(Context(), Destination("b.test", 53)));
  // Domain names reach the detour unresolved.
  EXPECT_EQ(out->calls, (std::vector<std::string>{"dial tcp a.test:80", "listen b.test:53"}));
  EXPECT_TRUE(router.Lookups().empty());
}

TEST(RouterDialerTest, DialsThroughTheDefaultOutbound) {
  common::IoPool pool(1);
  FakeRouter router;
  RouterDialer dialer(&router);
  EXPECT_EQ(RunTask(pool, dialer.DialContext(Context(), "tcp", Destination("a.test", 80)))
                .error()
                .message(),
            "missing default outbound for TCP connections");
  EXPECT_EQ(
      RunTask(pool, dialer.ListenPacket(Context(), Destination("a.test", 53))).error().message(),
      "missing default outbound for UDP connections");
  auto tcp = std::make_shared<RecordingOutbound>();
  auto udp = std::make_shared<RecordingOutbound>();
  // The defaults are set after two failed calls on the same dialer and still take effect. Unlike
  // the detour, this dialer does not hold on to an earlier failure.
  router.default_tcp = tcp;
  router.default_udp = udp;
  (void)RunTask(pool, dialer.DialContext(Context(), "tcp", Destination("a.test", 80)));
  (void)RunTask(pool, dialer.ListenPacket(Context(), Destination("a.test", 53)));
  // Separate recorders show that the dial went to the TCP default and the packet request to the
  // UDP one, and not the other way round.
  EXPECT_EQ(tcp->calls, (std::vector<std::string>{"dial tcp a.test:80"}));
  EXPECT_EQ(udp->calls, (std::vector<std::string>{"listen a.test:53"}));
}

TEST(ResolveDialerTest, LooksUpWithStrategyAndPrivateRecord) {
  common::IoPool pool(2);
  RawListener listener;
  std::thread acceptor([&] {
    // One accept for each strategy in the loop below. The dial to the unknown name at the end
    // fails in its lookup and makes no connection.
    for (int i = 0; i < 2; ++i) close(listener.Accept());
  });
  FakeRouter router;
  router.addresses["app.test"] = {kLoopback};

  // The caller's record: a sniffed domain that the lookup must not see.
  auto record = std::make_shared<adapter::InboundContext>();
  record->domain = "sniffed.test";
  Context ctx = adapter::WithContext(Context(), record);

  // The order matters: `lookups[0]` and `lookups[1]` are matched to these two strategies further
  // down.
  for (const char* strategy : {"", "ipv4_only"}) {
    option::DialerOptions options;
    options.domain_strategy = *option::DomainStrategy::Parse(strategy);
    auto dialer = New(&router, options);
    ASSERT_TRUE(dialer.ok());
    auto conn =
        RunTask(pool, (*dialer)->DialContext(ctx, "tcp", Destination("app.test", listener.port())));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // A stream reports the resolved address as its peer. Packet connections restore the name
    // instead, as the next test shows.
    EXPECT_EQ((*conn)->RemoteAddr(), Destination(kLoopback, listener.port()));
  }
  acceptor.join();
  auto lookups = router.Lookups();
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].strategy, -1);  // as_is: the router's default lookup
  EXPECT_EQ(lookups[1].strategy, 3);
  for (const auto& call : lookups) {
    EXPECT_EQ(call.domain, "app.test");
    ASSERT_TRUE(call.metadata.has_value());
    // The lookup's record names the host being dialed and has an empty `domain`. A sniffed name
    // left there would describe the caller's traffic and not this lookup.
    EXPECT_EQ(call.metadata->destination, Destination("app.test", listener.port()));
    EXPECT_EQ(call.metadata->domain, "");
    EXPECT_EQ(call.info_level, log::kLevelDebug);
  }
  // The caller's own record is unchanged, so the domain was cleared on a copy.
  EXPECT_EQ(record->domain, "sniffed.test");

  auto dialer = New(&router, option::DialerOptions());
  ASSERT_TRUE(dialer.ok());
  // The router has no entry for this name. The lookup's error comes back as it is, without a `dial
  // tcp` prefix.
  auto unknown = RunTask(pool, (*dialer)->DialContext(ctx, "tcp", Destination("gone.test", 80)));
  EXPECT_EQ(unknown.error().message(), "lookup gone.test: no such host");
}

TEST(ResolveDialerTest, ListenPacketShowsTheDomain) {
  common::IoPool pool(2);
  auto echo = adapter::ListenUdp(pool.executor(), Destination(kLoopback, 0));
  ASSERT_TRUE(echo.ok());
  FakeRouter router;
  router.addresses["echo.test"] = {kLoopback};
  auto dialer = New(&router, option::DialerOptions());
  ASSERT_TRUE(dialer.ok());
  // The kernel chose the echo socket's port, so the name is paired with the port read back from
  // it.
  const Destination name("echo.test", (*echo)->LocalAddr().port);
  auto conn = RunTask(pool, (*dialer)->ListenPacket(Context(), name));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(RunTask(pool, (*conn)->WriteTo(Bytes("ping"), name)).ok());
  std::vector<uint8_t> buf(16);
  auto got = RunTask(pool, (*echo)->ReadFrom(buf));
  ASSERT_TRUE(got.ok());
  // Answers to the source address that the echo socket saw, since the client's port is not known
  // in advance.
  ASSERT_TRUE(RunTask(pool, (*echo)->WriteTo(Bytes("pong"), got->second)).ok());
  auto reply = RunTask(pool, (*conn)->ReadFrom(buf));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->second, name);
}

}  // namespace
}  // namespace tarvex::common::dialer
