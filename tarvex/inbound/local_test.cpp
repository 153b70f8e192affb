// The local proxy inbounds on real loopback sockets, built through the registry, routed by a
// router that dials directly.
#include "tarvex/inbound/local.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/proxyproto/header.h"
#include "tarvex/common/settings/internet_settings.h"
#include "tarvex/common/uot/uot.h"
#include "tarvex/inbound/errors.h"
#include "tarvex/inbound/internal/inbound_test_support.h"
#include "tarvex/option/inbound.h"

namespace tarvex::inbound {
namespace {

using namespace std::chrono_literals;
using testing::Client;

// Builds a byte string from integers, so that protocol bytes, zeros among them, can be written as
// a list; a plain string literal passed as a C string would end at the first zero. Each value is
// narrowed to one byte, so callers split a port themselves: 1080 goes in as 4 and 56.
std::string S(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Socks5Connect(const Destination& d) {
  auto b = d.addr.As4();
  return S({5, 1, 0, 1, b[0], b[1], b[2], b[3], d.port >> 8, d.port & 0xFF});
}

using LocalInboundTest = testing::InboundFixture;

// Four clients run one after the other against a single mixed inbound: SOCKS 5, SOCKS 4, HTTP
// CONNECT and a plain HTTP request. Each gets its answer before the next one connects, which is
// why the router's records can be compared by position at the end.
TEST_F(LocalInboundTest, MixedTellsProtocolsByTheFirstByte) {
  testing::TcpEcho echo;
  testing::HttpOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  Start(R"({"type":"mixed","tag":"mixed-in"})");
  const Destination server = Address();
  EXPECT_EQ(server.addr, IPAddr::V4(127, 0, 0, 1)) << "listen absent binds 127.0.0.1";
  auto e = echo.address();
  {
    Client c(server);
    // Greeting, request and payload go out in one write, without waiting for the method reply. The
    // inbound therefore has to keep what it read beyond each message and pass the rest on as the
    // first bytes of the tunnel.
    c.Send(S({5, 1, 0}) + Socks5Connect(e) + "ping");
    // Two bytes of method reply and ten of request reply. The address in the second is the
    // inbound's own end of the connection, not the echo server's.
    EXPECT_EQ(c.Recv(2 + 10), S({5, 0}) + S({5, 0, 0, 1, 127, 0, 0, 1}) +
                                  S({server.port >> 8, server.port & 0xFF}));
    EXPECT_EQ(c.Recv(9), "echo:ping");
  }
  {
    Client c(server);
    // SOCKS 4 puts the port before the address and ends the user ID with a zero byte; "four" after
    // that zero is already tunnel data. No users are configured, so any ID is accepted, and it
    // still turns up in the metadata and the log.
    c.Send(S({4, 1, e.port >> 8, e.port & 0xFF, 127, 0, 0, 1}) + "id" + S({0}) + "four");
    // The reply is eight bytes long; the first two, a zero and 90 for "granted", are the ones
    // compared.
    EXPECT_EQ(c.Recv(8).substr(0, 2), S({0, 90}));
    EXPECT_EQ(c.Recv(9), "echo:four");
  }
  {
    Client c(server);
    c.Send("CONNECT " + e.ToString() + " HTTP/1.1\r\n\r\nhttp");
    EXPECT_EQ(c.RecvUntil("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(c.Recv(9), "echo:http");
  }
  {
    // HTTP/1.0 without keep-alive: answered, then closed.
    Client c(server);
    // The absolute URL in the request line marks this as a proxy request. The origin's answer has
    // no Connection header, so the "Connection: close" expected below was added on the way back.
    c.Send("GET http://" + origin.address().ToString() + "/x HTTP/1.0\r\n\r\n");
    std::string all = c.RecvAll();
    EXPECT_EQ(all, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }
  ASSERT_TRUE(router_.WaitFor(4));
  auto seen = router_.Seen();
  std::vector<std::string> destinations, users;
  for (const auto& m : seen) {
    EXPECT_EQ(m.inbound, "mixed-in");
    EXPECT_EQ(m.inbound_type, "mixed");
    EXPECT_EQ(m.source.addr, IPAddr::V4(127, 0, 0, 1));
    // The address the client dialled is kept apart from the destination it asked for, so both can
    // be checked for each connection.
    EXPECT_EQ(m.origin_destination, server);
    destinations.push_back(m.destination.ToString());
    users.push_back(m.user);
  }
  // Only the SOCKS 4 client named a user, so the other three entries are empty.
  EXPECT_EQ(users, (std::vector<std::string>{"", "id", "", ""}));
  EXPECT_EQ(destinations, (std::vector<std::string>{e.ToString(), e.ToString(), e.ToString(),
                                                    origin.address().ToString()}));
  EXPECT_TRUE(log_.writer->Has("inbound connection from 127.0.0.1:"));
  EXPECT_TRUE(log_.writer->Has("[id] inbound connection to " + e.ToString()));
  EXPECT_TRUE(log_.writer->Has("inbound connection to " + origin.address().ToString()));
}

// A router that takes the relay hand-off returns as soon as the relay runs: the tunnel goes on
// carrying bytes without the setup, and ends with its connection. The inbound meets the end
// then: a held tunnel counts as open for its Close, which closes it and reports its end.
TEST_F(LocalInboundTest, DetachedTunnelsOutliveTheirSetupAndEndWithTheirConnection) {
  testing::TcpEcho echo;
  // With this set, the router's call returns while the relay is still running, and the relay has
  // to carry on alone.
  router_.detach = true;
  Start(R"({"type":"mixed","tag":"mixed-in"})");
  const Destination server = Address();
  auto e = echo.address();
  const std::string reply = S({5, 0}) + S({5, 0, 0, 1, 127, 0, 0, 1}) +
                            S({server.port >> 8, server.port & 0xFF});
  Client closing(server);
  closing.Send(S({5, 1, 0}) + Socks5Connect(e));
  ASSERT_EQ(closing.Recv(reply.size()), reply);
  // Waits until the routing call is over before sending anything. The echo that follows then shows
  // that the relay needs nothing from the finished setup.
  ASSERT_TRUE(router_.WaitReturned(1));
  closing.Send("after");
  EXPECT_EQ(closing.Recv(10), "echo:after");
  EXPECT_EQ(router_.relays_ended(), 0);
  // The HTTP CONNECT road hands its tunnel over the same way.
  Client held(server);
  held.Send("CONNECT " + e.ToString() + " HTTP/1.1\r\n\r\n");
  ASSERT_EQ(held.RecvUntil("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_TRUE(router_.WaitReturned(2));
  held.Send("held");
  EXPECT_EQ(held.Recv(9), "echo:held");

  // The client's leaving ends its relay, but the inbound does not report it at that moment: the
  // zero wait looks at the log as it stands, and the line appears only once the inbound is closed.
  closing.Close();
  ASSERT_TRUE(router_.WaitRelaysEnded(1));
  EXPECT_FALSE(log_.writer->Has("process connection from", 0ms));
  EXPECT_TRUE(inbound_->Close().ok());
  EXPECT_TRUE(held.PeerClosed());
  // Checked without waiting, so the held tunnel's relay must have ended by the time Close
  // returned. The count is two: one ended by its client, one by Close.
  EXPECT_EQ(router_.relays_ended(), 2);
  EXPECT_TRUE(log_.writer->Has("connection closed: process connection from 127.0.0.1:"));
  inbound_.reset();
}

// Clients without credentials are refused over HTTP and SOCKS 5, then each password is tried in
// turn. The second user entry spells its keys with capitals, so the test also needs the option
// reader to accept names regardless of case.
TEST_F(LocalInboundTest, UsersAreAskedForAndLogged) {
  testing::TcpEcho echo;
  // The same name twice: both passwords work.
  Start(R"({"type":"mixed","users":[{"username":"u","password":"pw-7f3a"},
                                     {"Username":"u","Password":"second"}]})");
  const Destination server = Address();
  {
    Client c(server);
    c.Send("GET http://" + echo.address().ToString() + "/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.RecvAll(),
              "HTTP/1.1 407 Proxy Authentication Required\r\n"
              "Proxy-Authenticate: Basic realm=\"tarvex\" charset=\"UTF-8\"\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n");
  }
  {
    Client c(server);
    // The client offers only method 0, no authentication, while users are configured. The answer
    // 0xFF means that none of its methods will do, and the connection closes.
    c.Send(S({5, 1, 0}));
    EXPECT_EQ(c.Recv(2), S({5, 0xFF}));
    EXPECT_TRUE(c.PeerClosed());
  }
  for (std::string password : {"pw-7f3a", "second"}) {
    Client c(server);
    // The client offers method 2 and sends its credentials at once: version 1, name length 1, "u",
    // password length, password. The connect request and the payload follow in the same write.
    c.Send(S({5, 1, 2}) + S({1, 1}) + "u" + S({static_cast<int>(password.size())}) + password +
           Socks5Connect(echo.address()) + "x");
    // Fourteen bytes of replies, of which four are compared: 5 2 picks the password method and 1 0
    // accepts the credentials. The last ten are the reply to the request.
    EXPECT_EQ(c.Recv(2 + 2 + 10).substr(0, 4), S({5, 2, 1, 0}));
    EXPECT_EQ(c.Recv(6), "echo:x");
  }
  // Two, not four: the refused clients never reach the router.
  ASSERT_TRUE(router_.WaitFor(2));
  EXPECT_EQ(router_.Seen()[0].user, "u");
  EXPECT_TRUE(log_.writer->Has("[u] inbound connection to " + echo.address().ToString()));
  EXPECT_TRUE(log_.writer->Has(
      "process connection from 127.0.0.1:"));  // the refusals, through the error sink
  EXPECT_TRUE(log_.writer->Has("http: authentication failed, no Proxy-Authorization header"));
  EXPECT_TRUE(log_.writer->Has("socks5: no acceptable authentication method"));
  // Log lines of refused and accepted clients alike must not contain the configured password.
  for (const auto& line : log_.writer->Lines()) {
    EXPECT_EQ(line.find("pw-7f3a"), std::string::npos) << line;
  }
}

// An open proxy on other addresses than loopback is reported once at the start; with users or
// on loopback it is not.
TEST_F(LocalInboundTest, OpenProxyOnOtherAddressesIsWarnedAbout) {
  struct Case {
    std::string json;
    bool warned;
  } cases[] = {
      {R"({"type":"mixed","listen":"0.0.0.0"})", true},
      {R"({"type":"socks","listen":"::"})", true},
      {R"({"type":"http","listen":"127.0.0.1"})", false},
      {R"({"type":"mixed","listen":"::1"})", false},
      {R"({"type":"mixed","listen":"0.0.0.0","users":[{"username":"u","password":"p"}]})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A log of its own for each case, so that a warning from an earlier one cannot satisfy a later
    // check.
    testing::TestLog log;
    option::Inbound entry;
    ASSERT_TRUE(option::ReadJsonText(c.json, entry).ok());
    auto inbound = New(ctx_, &router_, log.logger, entry.tag, entry, nullptr);
    ASSERT_TRUE(inbound.ok()) << inbound.error().message();
    ASSERT_TRUE((*inbound)->Start().ok());
    // Logged by Start itself.
    EXPECT_EQ(log.writer->Has("without users: every host that reaches it can use it", 0ms),
              c.warned);
    (void)(*inbound)->Close();
  }
}

// A destination the protocol named is kept even when it is no valid host, so that routing
// refuses it; only a connection that names none stands for the listener's own address.
TEST_F(LocalInboundTest, OnlyAnUnsetDestinationBecomesTheLocalAddress) {
  // No client connects here: CreateMetadata is called directly with a pipe that carries the two
  // addresses, so the port below need not be one anything listens on.
  Build(R"({"type":"mixed"})");
  const Destination local(IPAddr::V4(127, 0, 0, 1), 12334);
  // The server's end of a pipe from a client at 127.0.0.1:40000.
  auto server_end = adapter::MakePipe(pool_.executor(), 1 << 10,
                                      Destination(IPAddr::V4(127, 0, 0, 1), 40000), local)
                        .second;
  for (const char* host : {"999.1.1.1", "2130706433", "a/b.com"}) {
    adapter::InboundContext named;
    named.destination = Destination(host, 80);
    EXPECT_EQ(Base()->CreateMetadata(*server_end, named).destination.ToString(),
              std::string(host) + ":80");
  }
  EXPECT_EQ(Base()->CreateMetadata(*server_end, adapter::InboundContext()).destination, local);
}

// The client connects and leaves without sending a byte. That is an everyday event, so it is
// logged at debug level as an end of file and must not produce an error line. The first check
// waits for the line, so the error count is taken after the connection was handled.
TEST_F(LocalInboundTest, SilentClientIsAClosedConnection) {
  Start(R"({"type":"mixed"})");
  { Client c(Address()); }
  ASSERT_TRUE(log_.writer->Has("connection closed: process connection from 127.0.0.1:"));
  EXPECT_TRUE(log_.writer->Has(": EOF"));
  EXPECT_TRUE(log_.writer->Has("DEBUG"));
  EXPECT_EQ(log_.writer->Count("ERROR"), 0u);
}

// Plain requests to an upstream that accepts and never answers: a client that leaves ends its
// request, and closing the inbound ends the requests still in flight; either way the upstream
// sees its connection end.
TEST_F(LocalInboundTest, PlainRequestsToASilentUpstreamEndWithTheirClient) {
  // Counters shared between the server's handlers and the test body, guarded by mu. Handlers
  // capture the shared pointer by value, so one that finishes late still has valid state to write
  // to.
  struct Upstream {
    std::mutex mu;
    std::condition_variable cv;
    int requests = 0;
    int ended = 0;
    // Takes a pointer to the counter, so one function waits for either of them. Counts only grow
    // and are never reset, hence the running totals passed below; the result is false if the total
    // is not reached within ten seconds.
    bool Wait(int Upstream::*count, int n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 10s, [&] { return this->*count >= n; });
    }
  };
  auto upstream = std::make_shared<Upstream>();
  testing::LoopbackServer silent([upstream](int fd) {
    char buf[4096];
    bool first = true;
    while (recv(fd, buf, sizeof buf, 0) > 0) {
      // A request may arrive in several pieces, so only the first successful read of a connection
      // counts as a request.
      if (std::exchange(first, false)) {
        std::lock_guard lock(upstream->mu);
        ++upstream->requests;
        upstream->cv.notify_all();
      }
    }
    // Reached when recv returns zero or an error, which means the inbound's side of the connection
    // has ended.
    std::lock_guard lock(upstream->mu);
    ++upstream->ended;
    upstream->cv.notify_all();
  });
  Start(R"({"type":"mixed"})");
  const std::string request = "GET http://" + silent.address().ToString() + "/ HTTP/1.1\r\n\r\n";
  {
    Client c(Address());
    c.Send(request);
    // The request must have reached the upstream before the client goes out of scope; otherwise
    // there might be nothing in flight for its leaving to end.
    ASSERT_TRUE(upstream->Wait(&Upstream::requests, 1));
  }
  EXPECT_TRUE(upstream->Wait(&Upstream::ended, 1)) << "the client left, the request stayed";

  Client a(Address()), b(Address());
  a.Send(request);
  b.Send(request);
  // Three in total: the first client's request and these two.
  ASSERT_TRUE(upstream->Wait(&Upstream::requests, 3));
  EXPECT_TRUE(inbound_->Close().ok());
  EXPECT_TRUE(upstream->Wait(&Upstream::ended, 3)) << "requests in flight outlived the close";
}

// The first byte, 'G' (71), is neither 4 nor 5, so the SOCKS handler gives up with an invalid
// argument. Unlike a silent client, this one is logged as an error.
TEST_F(LocalInboundTest, SocksInboundRefusesOtherProtocols) {
  Start(R"({"type":"socks","tag":"s"})");
  Client c(Address());
  c.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.PeerClosed());
  ASSERT_TRUE(log_.writer->Has("process connection from 127.0.0.1:"));
  EXPECT_TRUE(log_.writer->Has(": invalid argument"));
  EXPECT_TRUE(log_.writer->Has("ERROR"));
}

TEST_F(LocalInboundTest, PacketConnectionsAreRefused) {
  auto inbound = Start(R"({"type":"http"})");
  auto injectable = std::dynamic_pointer_cast<adapter::InjectableInbound>(inbound);
  ASSERT_NE(injectable, nullptr);
  EXPECT_EQ(injectable->Network(), std::vector<std::string>{"tcp"});
  auto udp = adapter::ListenUdp(pool_.executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
  ASSERT_TRUE(udp.ok());
  // Runs the coroutine on the pool and blocks the test thread on the future until the status is
  // there.
  auto status =
      asio::co_spawn(pool_.MakeStrand(), injectable->NewPacketConnection(Context(), *udp, {}),
                     asio::use_future)
          .get();
  EXPECT_TRUE(status.error().Is(ErrInvalidArgument()));
}

TEST_F(LocalInboundTest, ListenAddressFamilies) {
  struct Case {
    std::string listen;
    bool v4;
    bool v6;
  };
  for (const auto& c :
       std::vector<Case>{{"0.0.0.0", true, false}, {"::", true, true}, {"::1", false, true}}) {
    SCOPED_TRACE(c.listen);
    Start(R"({"type":"mixed","listen":")" + c.listen + R"("})");
    uint16_t port = Address().port;
    EXPECT_EQ(Client(Destination(IPAddr::V4(127, 0, 0, 1), port)).connected(), c.v4);
    EXPECT_EQ(Client(Destination(ParseAddr("::1").value(), port)).connected(), c.v6);
    EXPECT_TRUE(inbound_->Close().ok());
    inbound_.reset();
  }
}

// Shows that an inbound with both options on starts and carries a connection; it does not look at
// whether either feature was used on the wire.
TEST_F(LocalInboundTest, FastOpenAndMultipathListen) {
  testing::TcpEcho echo;
  Start(R"({"type":"socks","tcp_fast_open":true,"tcp_multi_path":true})");
  Client c(Address());
  c.Send(S({5, 1, 0}) + Socks5Connect(echo.address()) + "x");
  // Skips the method reply (2 bytes) and the request reply (10 bytes).
  c.Recv(12);
  EXPECT_EQ(c.Recv(6), "echo:x");
}

TEST_F(LocalInboundTest, UDPAssociateRelaysForTheClientOnly) {
  testing::UdpEcho echo;
  Start(R"({"type":"mixed"})");
  Client control(Address());
  // Command 3 asks for a UDP relay. The all-zero address and port mean that the client does not
  // say where its datagrams will come from.
  control.Send(S({5, 1, 0}) + S({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  std::string reply = control.Recv(2 + 10);
  ASSERT_EQ(reply.size(), 12u);
  ASSERT_EQ(reply.substr(2, 4), S({5, 0, 0, 1}));
  EXPECT_EQ(reply.substr(6, 4), S({127, 0, 0, 1})) << "the relay listens where the inbound does";
  // The port comes high byte first: 31 and 144 give 31 * 256 + 144 = 8080. Without the casts to
  // uint8_t, a byte of 128 or more could be sign-extended where char is signed and spoil the
  // result.
  uint16_t relay_port = static_cast<uint16_t>((uint8_t(reply[10]) << 8) | uint8_t(reply[11]));

  // Sends one datagram to the relay from the given loopback address and returns the answer, or an
  // empty string when none comes within half a second. The bind fixes the source address and
  // leaves the port to the system.
  auto datagram = [&](const char* from_ip) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 500000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from_ip, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    // The SOCKS UDP header is two reserved zeros, fragment 0, address type 1, then the target's
    // address and port. The payload "q" follows it.
    std::string packet = S({0, 0, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF}) + "q";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  // Another address of the loopback network is not the client.
  EXPECT_EQ(datagram("127.0.0.2"), "");
  // The answer has the same kind of header, now naming the echo server as the sender. It arrives
  // although a foreign datagram came first, so that one neither ended the association nor became
  // the place to reply to.
  EXPECT_EQ(datagram("127.0.0.1"),
            S({0, 0, 0, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF}) + "echo:q");
  ASSERT_TRUE(router_.WaitFor(1));
  // The association is routed once, under the address from the request; the targets of single
  // datagrams do not appear here.
  EXPECT_EQ(router_.Seen()[0].destination.ToString(), "0.0.0.0:0");
  EXPECT_TRUE(log_.writer->Has("inbound packet connection to 0.0.0.0:0"));
  control.Close();
}

// A stream to the UDP-over-TCP destination is routed as UDP to the request's destination.
TEST_F(LocalInboundTest, UdpOverTcpStreamIsRoutedAsUdp) {
  testing::UdpEcho echo;
  Start(R"({"type":"socks"})");
  Client c(Address());
  const std::string name(common::uot::kMagicAddress);
  // Address type 3 is a domain name with its length in front; the port bytes 1 and 187 make 443.
  c.Send(S({5, 1, 0}) + S({5, 1, 0, 3, static_cast<int>(name.size())}) + name + S({1, 187}));
  ASSERT_EQ(c.Recv(2 + 10).substr(2, 2), S({5, 0}));
  // Version 2 request in connect mode, then one datagram: length and payload.
  c.Send(S({1, 1, 127, 0, 0, 1, echo.port() >> 8, echo.port() & 0xFF}) + S({0, 1}) + "q");
  // The reply is framed like the request: a two-byte length, here 6, then the six bytes of
  // "echo:q".
  EXPECT_EQ(c.Recv(2 + 6), S({0, 6}) + "echo:q");
  ASSERT_TRUE(router_.WaitFor(1));
  // The router sees the target named inside the stream, not the special name and port of the SOCKS
  // request.
  EXPECT_EQ(router_.Seen()[0].destination, Destination(IPAddr::V4(127, 0, 0, 1), echo.port()));
  c.Close();
}

TEST_F(LocalInboundTest, ProxyProtocolGivesTheSource) {
  testing::TcpEcho echo;
  Start(R"({"type":"mixed","proxy_protocol":true})");
  EXPECT_TRUE(log_.writer->Has("Proxy Protocol is deprecated, see "));
  common::proxyproto::Header h;
  h.version = 2;
  h.network = "tcp";
  h.source = Destination(IPAddr::V4(192, 0, 2, 7), 5555);
  h.destination = Destination(IPAddr::V4(198, 51, 100, 1), 1080);
  auto header = common::proxyproto::Format(h).value();
  Client c(Address());
  // The header is followed by the SOCKS bytes in the same write, so reading the header must not
  // swallow anything behind it.
  c.Send(std::string(header.begin(), header.end()) + S({5, 1, 0}) + Socks5Connect(echo.address()) +
         "pp");
  c.Recv(12);
  EXPECT_EQ(c.Recv(7), "echo:pp");
  ASSERT_TRUE(router_.WaitFor(1));
  auto m = router_.Seen()[0];
  EXPECT_EQ(m.source.ToString(), "192.0.2.7:5555");
  EXPECT_EQ(m.origin_destination, Address()) << "the socket's own address";
  EXPECT_TRUE(log_.writer->Has("inbound connection from 192.0.2.7:5555"));
  // A client without a header is refused and the next one still served.
  {
    Client bare(Address());
    bare.Send(S({5, 1, 0}));
    EXPECT_TRUE(bare.PeerClosed());
  }
  EXPECT_TRUE(log_.writer->Has("proxy protocol: no header"));
}

// Settings kept in memory, for the system-proxy switch.
class MemorySettings : public common::settings::SystemProxySettings {
 public:
  std::string Describe() const override { return "memory"; }
  Result<common::settings::InternetSettings> Query() override { return settings; }
  // Changes only the options that are set; an empty one leaves the stored value alone.
  Status SetPerConnectionOptions(const common::settings::PerConnectionOptions& o) override {
    if (o.flags) settings.flags = *o.flags;
    if (o.proxy_server) settings.proxy_server = *o.proxy_server;
    if (o.proxy_bypass) settings.proxy_override = *o.proxy_bypass;
    if (o.auto_config_url) settings.auto_config_url = *o.auto_config_url;
    return Ok();
  }
  Status Notify(common::settings::SettingsNotice) override { return Ok(); }
  // Keeps the flags and the server, the two values Restore puts back; the bypass list and the
  // configuration URL are not part of it.
  Result<common::settings::SettingsSnapshot> Snapshot() override {
    return common::settings::SettingsSnapshot{{"flags", std::to_string(settings.flags)},
                                              {"server", settings.proxy_server}};
  }
  // Keys missing from the snapshot are skipped. The flags travel as decimal text and are parsed
  // back here.
  Status Restore(const common::settings::SettingsSnapshot& s) override {
    if (auto it = s.find("flags"); it != s.end()) settings.flags = std::stoul(it->second);
    if (auto it = s.find("server"); it != s.end()) settings.proxy_server = it->second;
    return Ok();
  }
  common::settings::InternetSettings settings;
};

TEST_F(LocalInboundTest, SystemProxyPointsAtTheBoundPort) {
  auto settings = std::make_shared<MemorySettings>();
  // A recognisable earlier value, so that the last check can tell a restored setting from a
  // cleared one.
  settings->settings.proxy_server = "before:1";
  auto registry = RegistryFromContext(ctx_);
  // Registered before Start, because the inbound sets the system proxy while it starts.
  registry->Register<common::settings::SystemProxySettings>(settings);
  Start(R"({"type":"mixed","listen":"0.0.0.0","set_system_proxy":true})");
  EXPECT_EQ(settings->settings.proxy_server, "http://127.0.0.1:" + std::to_string(Address().port));
  EXPECT_TRUE(settings->settings.flags & common::settings::kProxyTypeProxy);
  EXPECT_TRUE(inbound_->Close().ok());
  inbound_.reset();
  EXPECT_EQ(settings->settings.proxy_server, "before:1");
}

}  // namespace
}  // namespace tarvex::inbound
