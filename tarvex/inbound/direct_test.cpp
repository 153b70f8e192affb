// The listener base's UDP side and the direct, redirect and TProxy inbounds on loopback.
#include "tarvex/inbound/direct.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "tarvex/inbound/errors.h"
#include "tarvex/inbound/internal/inbound_test_support.h"
#include "tarvex/option/inbound.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::inbound {
namespace {

using namespace std::chrono_literals;
using testing::Client;

// A blocking UDP client on 127.0.0.1.
class UdpClient {
 public:
  // The socket is bound to a port of the kernel's choosing, so each client is a distinct source
  // and opens a UDP session of its own.
  UdpClient() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A lost reply ends Recv after two seconds instead of hanging the test.
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~UdpClient() { close(fd_); }
  void SendTo(uint16_t port, std::string_view data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Timeouts, errors and empty datagrams all come back as an empty string, so a comparison with
  // the expected reply fails for each of them.
  std::string Recv() {
    char buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
};

class DirectInboundTest : public testing::InboundFixture {
 protected:
  // Reads the port from the bound socket, as the options in these tests name none. Call it after
  // Start and only with UDP enabled; a TCP-only inbound has no packet socket to ask.
  uint16_t UdpPort() const { return Base()->PacketConnection()->LocalAddr().port; }
};

TEST_F(DirectInboundTest, OverridesTable) {
  router_.refuse = true;
  struct Case {
    std::string options;
    std::string tcp;  // the destination of a TCP connection; "SELF" is the inbound's address
    std::string udp;  // of a datagram
  };
  const std::vector<Case> cases = {
      {"", "SELF", ":0"},
      {R"(,"override_port":53)", "127.0.0.1:53", ":53"},
      {R"(,"override_address":"10.0.0.1")", "10.0.0.1:PORT", "10.0.0.1:0"},
      {R"(,"override_address":"10.0.0.1","override_port":53)", "10.0.0.1:53", "10.0.0.1:53"},
      {R"(,"override_address":"dns.test","override_port":53)", "dns.test:53", "dns.test:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // The checks below index the records from 0, so those of the previous case have to go first.
    router_.Clear();
    Start(R"({"type":"direct","tag":"dns-in")" + c.options + "}");
    auto tcp_addr = Address();
    auto want = [&](std::string text) {
      if (text == "SELF") return tcp_addr.ToString();
      auto pos = text.find("PORT");
      if (pos != std::string::npos) text.replace(pos, 4, std::to_string(tcp_addr.port));
      return text;
    };
    { Client tcp(tcp_addr); }
    // Waiting here before the datagram is sent fixes the order of the records: TCP is number 0,
    // UDP number 1.
    ASSERT_TRUE(router_.WaitFor(1));
    EXPECT_EQ(router_.Seen()[0].destination.ToString(), want(c.tcp));
    EXPECT_EQ(router_.Seen()[0].inbound_type, "direct");
    UdpClient udp;
    udp.SendTo(UdpPort(), "d");
    ASSERT_TRUE(router_.WaitFor(2));
    auto m = router_.Seen()[1];
    EXPECT_EQ(m.destination.ToString(), want(c.udp));
    EXPECT_EQ(m.inbound, "dns-in");
    EXPECT_EQ(m.origin_destination.port, 0) << "the configured port";
    EXPECT_TRUE(m.inbound_detour.empty());
    EXPECT_TRUE(inbound_->Close().ok());
    inbound_.reset();
  }
}

TEST_F(DirectInboundTest, SessionsCarryRepliesAndAgeOut) {
  testing::UdpEcho echo;
  // The override points at the echo server, so the whole path runs: client, inbound, session, echo
  // server and back through the inbound's socket. The limit of one second keeps the wait for
  // expiry short.
  Start(R"({"type":"direct","network":"udp","udp_timeout":"1s","override_address":"127.0.0.1",
            "override_port":)" +
        std::to_string(echo.port()) + "}");
  EXPECT_EQ(Base()->TCPListener(), nullptr);
  EXPECT_EQ(log_.writer->Count("tcp server started at"), 0u);
  EXPECT_TRUE(log_.writer->Has("udp server started at 127.0.0.1:"));
  UdpClient client;
  client.SendTo(UdpPort(), "one");
  EXPECT_EQ(client.Recv(), "echo:one");
  client.SendTo(UdpPort(), "two");
  EXPECT_EQ(client.Recv(), "echo:two");
  // Two datagrams have been answered but only one session line is logged, since both came from the
  // same source address and port.
  EXPECT_EQ(log_.writer->Count("inbound packet connection from 127.0.0.1:"), 1u);
  // Silent past the limit: the next datagram opens a new session with a new log ID.
  std::this_thread::sleep_for(1500ms);
  client.SendTo(UdpPort(), "three");
  EXPECT_EQ(client.Recv(), "echo:three");
  ASSERT_TRUE(log_.writer->Has("inbound packet connection from 127.0.0.1:"));
  // The pattern captures the number before the elapsed time in "[ID Nms]". A set drops repeats, so
  // two sessions that shared an ID would leave one entry and fail the count of 2.
  std::set<std::string> ids;
  std::regex id(R"(\[(\d+) \d+ms\] inbound/test: inbound packet connection from)");
  for (const auto& line : log_.writer->Lines()) {
    std::smatch m;
    if (std::regex_search(line, m, id)) ids.insert(m[1]);
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(log_.writer->Count("inbound packet connection to"), 0u) << "direct logs one line";
}

TEST_F(DirectInboundTest, RepliesAfterCloseFail) {
  Start(R"({"type":"direct","network":"udp"})");
  // Taken before Close, as a session would hold it, so that the write below goes through a view
  // that outlives the listening socket.
  auto view = Base()->PacketConnection();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(inbound_->Close().ok());
  // The write runs on the pool while this thread blocks on the future, so the status is in hand
  // before the checks.
  auto status = asio::co_spawn(
                    pool_.MakeStrand(),
                    view->WriteTo(testing::Bytes("late"), Destination(IPAddr::V4(127, 0, 0, 1), 9)),
                    asio::use_future)
                    .get();
  EXPECT_TRUE(status.error().Is(ErrFileClosed()));
  EXPECT_EQ(status.error().message(), "file already closed");
}

// A type on the listener base whose datagram handler fails on "bad".
class CountingInbound : public InboundAdapter {
 public:
  explicit CountingInbound(const BuildArgs& args)
      : InboundAdapter(args, "counting", {"udp"}, option::ListenOptions()) {}
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr conn,
                                        adapter::InboundContext) override {
    conn->Close();
    co_return Ok();
  }
  // Atomic because the receive loop increments it on a pool thread while the test polls it.
  std::atomic<int> good{0};

 protected:
  asio::awaitable<Status> NewPacket(Context, adapter::PacketConnPtr, Packet packet,
                                    adapter::InboundContext metadata) override {
    // An empty owner means the packet only borrows its bytes from the loop's buffer.
    EXPECT_TRUE(packet.owner.empty()) << "the shared-buffer loop keeps its buffer";
    EXPECT_EQ(metadata.inbound_type, "counting");
    if (std::string(packet.data.begin(), packet.data.end()) == "bad") {
      co_return Error::New("refused");
    }
    ++good;
    co_return Ok();
  }
};

TEST_F(DirectInboundTest, HandlerErrorsDoNotStopTheLoop) {
  BuildArgs args;
  args.ctx = ctx_;
  args.router = &router_;
  args.logger = log_.logger;
  args.tag = "c";
  // Built directly rather than through Start of the fixture, because this type is not in the
  // registry.
  auto inbound = std::make_shared<CountingInbound>(args);
  ASSERT_TRUE(inbound->Start().ok());
  UdpClient client;
  uint16_t port = inbound->PacketConnection()->LocalAddr().port;
  client.SendTo(port, "bad");
  // Sent after "bad" on the same socket, so it is counted only if the loop went on past the
  // failure.
  client.SendTo(port, "good");
  // Polls for about a second at most (100 times 10 ms) and stops at the first success.
  for (int i = 0; i < 100 && inbound->good.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(inbound->good.load(), 1);
  EXPECT_TRUE(log_.writer->Has("ERROR inbound/test: process packet from 127.0.0.1:"));
  EXPECT_TRUE(log_.writer->Has(": refused"));
  EXPECT_TRUE(inbound->Close().ok());
}

// The client connects straight to the listener, so the kernel holds no original destination for
// the connection. The inbound has to close it and log the cause without calling the router.
TEST_F(DirectInboundTest, RedirectNeedsARedirectedConnection) {
  Start(R"({"type":"redirect"})");
  EXPECT_EQ(Base()->Network(), std::vector<std::string>{"tcp"});
  Client c(Base()->TCPListener()->LocalAddr());
  EXPECT_TRUE(c.PeerClosed());
  ASSERT_TRUE(log_.writer->Has("get redirect destination: "));
  EXPECT_TRUE(log_.writer->Has("process connection from 127.0.0.1:"));
  EXPECT_TRUE(router_.Seen().empty());
}

TEST_F(DirectInboundTest, TProxyNeedsThePrivilege) {
  // Only built here, because a failing Start is one of the two accepted outcomes and is examined
  // below.
  Build(R"({"type":"tproxy","network":"tcp"})");
  auto started = inbound_->Start();
  if (!started.ok()) {
    // Without CAP_NET_ADMIN the transparent setting is refused.
    EXPECT_EQ(started.error().message().rfind("configure tproxy TCP listener: ", 0), 0u)
        << started.error().message();
    return;
  }
  // With it, the local address of an accepted connection is its destination.
  router_.refuse = true;
  auto addr = Base()->TCPListener()->LocalAddr();
  { Client c(addr); }
  ASSERT_TRUE(router_.WaitFor(1));
  // No firewall rule is involved, so the address the client dialled is the listener's own, and
  // that is what the router must see.
  EXPECT_EQ(router_.Seen()[0].destination, addr);
  EXPECT_EQ(router_.Seen()[0].inbound_type, "tproxy");
}

// nft and ip come with scripts/install-deps.sh (they live in /usr/sbin, which an ordinary
// user's PATH may leave out).
::testing::AssertionResult NetnsToolsInstalled() {
  for (const std::string tool : {"nft", "ip"}) {
    // The bare name is tried first, then the path in /usr/sbin; a tool found in either place
    // counts as installed.
    if (!tarvex::testing::HaveProgram(tool) && !tarvex::testing::HaveProgram("/usr/sbin/" + tool)) {
      return tarvex::testing::PeerInstalled(tool);
    }
  }
  return ::testing::AssertionSuccess();
}

// Whether this machine lets the process make network namespaces and firewall rules
// (CAP_SYS_ADMIN and CAP_NET_ADMIN).
bool CanUseNetns() { return std::system("unshare -n nft list ruleset >/dev/null 2>&1") == 0; }

// The child's part of the test below; its exit status says which step failed.
int RedirectInNetns() {
  // This comes before any socket or pool thread exists: a socket stays in the namespace it was
  // created in, and unshare moves only the calling thread, whose later threads inherit the new
  // namespace. Loopback starts out down there.
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) return 2;
  testing::TcpEcho echo;
  common::IoPool pool(2);
  testing::TestLog log;
  testing::DirectRouter router;
  BuildArgs args;
  args.ctx = testing::ContextWithPool(pool);
  args.router = &router;
  args.logger = log.logger;
  auto inbound = NewRedirect(args).value();
  if (!inbound->Start().ok()) return 3;
  auto addr = dynamic_cast<InboundAdapter*>(inbound.get())->TCPListener()->LocalAddr();
  // Only the client's own port is redirected, so the router's dial goes through.
  constexpr int kClientPort = 40001;
  // Locally generated packets are translated in the output hook. The client dials the echo
  // server's port, the rule rewrites that to the inbound's port, and the kernel remembers the
  // first destination for the inbound to ask for. The single quotes keep the shell from ending the
  // command at the semicolon.
  std::string rules =
      "nft add table ip t && nft 'add chain ip t out { type nat hook "
      "output priority -100; }' && nft add rule ip t out tcp sport " +
      std::to_string(kClientPort) + " redirect to :" + std::to_string(addr.port);
  if (std::system(rules.c_str()) != 0) return 4;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kClientPort);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The rule matches on the source port, so the client must own port 40001 before it connects.
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(echo.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 5;
  ::send(fd, "hi", 2, MSG_NOSIGNAL);
  char buf[16] = {};
  // "echo:hi" is 5 + 2 = 7 bytes; MSG_WAITALL gathers them even when the answer arrives in pieces.
  ssize_t n = recv(fd, buf, 7, MSG_WAITALL);
  if (n != 7 || std::string(buf, 7) != "echo:hi") return 6;
  // The echo alone would not show which destination was routed, so the recorded one is compared as
  // well: it must be the echo server's address, not the listener's.
  if (!router.WaitFor(1) || router.Seen()[0].destination != echo.address()) return 7;
  if (!log.writer->Has("inbound connection to " + echo.address().ToString())) return 8;
  close(fd);
  (void)inbound->Close();
  return 0;
}

// In a network namespace of its own (a forked child, so the other tests keep theirs): a
// connection that the firewall redirects to the inbound is routed to where the client first
// connected.
TEST(RedirectNetnsTest, RoutesToTheOriginalDestination) {
  // Missing tools fail the test, whereas missing privileges only skip it.
  ASSERT_TRUE(NetnsToolsInstalled());
  if (!CanUseNetns()) GTEST_SKIP() << "needs CAP_SYS_ADMIN and CAP_NET_ADMIN";
  // The threadsafe style runs the test binary afresh for the child, so it does not start as a bare
  // fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's step number becomes its exit status: 4 means the firewall rules failed, 0 that
  // every step passed. _Exit skips the static destructors and exit handlers.
  EXPECT_EXIT(std::_Exit(RedirectInNetns()), ::testing::ExitedWithCode(0), "");
}

// Answers TCP connections with "to:" and their destination, and the first datagram of a UDP
// session with "echo:" and the datagram, sent from the session's original destination.
class AnsweringRouter : public common::dialer::testing::FakeRouter {
 public:
  asio::awaitable<Status> RouteConnection(Context, adapter::StreamPtr conn,
                                          adapter::InboundContext metadata) override {
    std::string answer = "to:" + metadata.destination.ToString();
    co_await conn->Write(testing::Bytes(answer));
    // The half-close lets the client's read to the end finish once the answer is in.
    co_await conn->CloseWrite();
    co_return Ok();
  }
  asio::awaitable<Status> RoutePacketConnection(Context, adapter::PacketConnPtr conn,
                                                adapter::InboundContext metadata) override {
    std::vector<uint8_t> buf(2048);
    auto r = co_await conn->ReadFrom(buf);
    if (!r.ok()) co_return r.error();
    std::string answer = "echo:" + std::string(buf.begin(), buf.begin() + r->first);
    // The address passed here is the one the reply appears to come from, not the one it goes to;
    // the client is already fixed by the session.
    co_return co_await conn->WriteTo(testing::Bytes(answer), metadata.destination);
  }
};

// The child's part of the TProxy test: traffic for 10.9.9.9 is marked on the way out, routed
// back in through the loopback device, and handed to the transparent sockets.
int TProxyInNetns() {
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) return 2;
  common::IoPool pool(2);
  testing::TestLog log;
  AnsweringRouter router;
  option::Inbound entry;
  // The rules below give only a port to tproxy, so the sockets listen on the wildcard address. No
  // network is named because both TCP and UDP are needed.
  if (!option::ReadJsonText(R"({"type":"tproxy","listen":"0.0.0.0"})", entry).ok()) return 3;
  auto inbound = New(testing::ContextWithPool(pool), &router, log.logger, "", entry, nullptr);
  if (!inbound.ok() || !(*inbound)->Start().ok()) return 4;
  auto* base = dynamic_cast<InboundAdapter*>(inbound->get());
  std::string tcp_port = std::to_string(base->TCPListener()->LocalAddr().port);
  std::string udp_port = std::to_string(base->PacketConnection()->LocalAddr().port);
  std::string rules =
      "ip addr add 10.1.1.1/32 dev lo && ip route add 10.9.9.0/24 dev lo src 10.1.1.1 && "
      "ip rule add fwmark 1 lookup 100 && "
      "ip route add local 0.0.0.0/0 dev lo table 100 && nft add table ip t && "
      "nft 'add chain ip t out { type route hook output priority mangle; }' && "
      "nft add rule ip t out ip daddr 10.9.9.9 meta mark set 1 && "
      "nft 'add chain ip t pre { type filter hook prerouting priority mangle; }' && "
      "nft add rule ip t pre ip daddr 10.9.9.9 tcp dport 80 tproxy to :" +
      tcp_port + " meta mark set 1 accept && " +
      "nft add rule ip t pre ip daddr 10.9.9.9 udp dport 53 tproxy to :" + udp_port +
      " meta mark set 1 accept";
  if (std::system(rules.c_str()) != 0) return 6;

  Client tcp(Destination(IPAddr::V4(10, 9, 9, 9), 80));
  if (!tcp.connected()) return 7;
  if (std::string got = tcp.RecvAll(); got != "to:10.9.9.9:80") {
    // The parent sees only an exit status, so the log and the wrong answer are printed before
    // leaving.
    for (const auto& l : log.writer->Lines()) std::fprintf(stderr, "%s", l.c_str());
    std::fprintf(stderr, "got %s\n", got.c_str());
    return 8;
  }

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, "10.9.9.9", &to.sin_addr);
  sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[64];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // The socket is not connected and accepts datagrams from any sender, so a reply from a wrong
  // address arrives and is reported as status 10 instead of being dropped by the kernel.
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  close(fd);
  if (n != 6 || std::string(buf, 6) != "echo:q") return 9;
  // The reply comes from the address the client sent to.
  if (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != htons(53)) return 10;
  if (!log.writer->Has("inbound packet connection to 10.9.9.9:53")) return 11;
  (void)(*inbound)->Close();
  return 0;
}

TEST(TProxyNetnsTest, TransparentSocketsSeeOriginalDestinations) {
  ASSERT_TRUE(NetnsToolsInstalled());
  if (!CanUseNetns()) GTEST_SKIP() << "needs CAP_SYS_ADMIN and CAP_NET_ADMIN";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(TProxyInNetns()), ::testing::ExitedWithCode(0), "");
}

TEST(TProxyDestinationTest, ReadsTheControlData) {
  EXPECT_FALSE(TProxyDestination({}).ok());
  // CMSG_SPACE covers the header, the address and the padding after it, while cmsg_len below takes
  // CMSG_LEN, which leaves the trailing padding out.
  std::vector<uint8_t> oob(CMSG_SPACE(sizeof(sockaddr_in)));
  auto* c = reinterpret_cast<cmsghdr*>(oob.data());
  c->cmsg_level = SOL_IP;
  c->cmsg_type = IP_ORIGDSTADDR;
  c->cmsg_len = CMSG_LEN(sizeof(sockaddr_in));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  // The four bytes are equal, giving 8.8.8.8.
  sa.sin_addr.s_addr = htonl(0x08080808);
  std::memcpy(CMSG_DATA(c), &sa, sizeof sa);
  auto d = TProxyDestination(oob);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->ToString(), "8.8.8.8:53");
  // The address bytes stay in place and only the type changes, so the parser must go by the type
  // and not by a plausible size.
  c->cmsg_type = IP_PKTINFO;
  EXPECT_FALSE(TProxyDestination(oob).ok());
}

}  // namespace
}  // namespace tarvex::inbound
