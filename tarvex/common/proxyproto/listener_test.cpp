/*
 * Drives the header-reading listener over real loopback TCP sockets, with blocking clients on the
 * test thread and the accepting coroutines on a two-thread pool. The fixture binds a port picked
 * by the kernel, and each test wraps that listener with its own settings. An accept runs in the
 * background and hands its result back through a future, which is where the two sides meet. The
 * tests cover replaced addresses, preserved payload, refused and silent clients, and closing;
 * several compare the exact error text, so rewording a message breaks them.
 */
#include "tarvex/common/proxyproto/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/proxyproto/header.h"

namespace tarvex::common::proxyproto {
namespace {

using namespace std::chrono_literals;

// A blocking client socket on 127.0.0.1.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() { close(fd_); }
  // MSG_NOSIGNAL turns a send to a closed peer into a failed assertion here instead of a SIGPIPE
  // that would end the whole test process.
  void Send(const std::string& s) {
    ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size()));
  }
  // The port the kernel gave this client. Comparing it with the accepted connection's remote port
  // shows whether the real peer address was kept.
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
};

class ProxyListenerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose, and the choice is read back for the clients. One test calls
  // this a second time to replace a closed listener.
  void SetUp() override {
    inner_ =
        adapter::TcpListener::Listen(pool_.executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0))
            .value();
    port_ = inner_->LocalAddr().port;
  }

  adapter::ListenerPtr Wrap(bool accept_no_header, std::chrono::milliseconds timeout = 5s) {
    listener_ = NewListener(inner_, accept_no_header, timeout);
    return listener_;
  }

  // Starts an accept and returns at once, so the test thread is free to connect and send before it
  // blocks on the future.
  std::future<Result<adapter::StreamPtr>> Accept() {
    auto l = listener_;
    return asio::co_spawn(
        pool_.MakeStrand(), [l]() { return l->Accept(); }, asio::use_future);
  }

  // Reads exactly `n` bytes from `conn`.
  std::string ReadN(adapter::StreamPtr conn, size_t n) {
    return asio::co_spawn(
               conn->GetExecutor(),
               [conn, n]() -> asio::awaitable<std::string> {
                 std::string out;
                 std::vector<uint8_t> buf(n);
                 // Each read asks for no more than is still missing, so nothing past `n` is
                 // consumed. A failed read ends the loop early, and the short string then fails
                 // the caller's comparison.
                 while (out.size() < n) {
                   auto r = co_await conn->ReadSome(std::span<uint8_t>(buf).first(n - out.size()));
                   if (!r.ok()) break;
                   out.append(reinterpret_cast<char*>(buf.data()), *r);
                 }
                 co_return out;
               },
               asio::use_future)
        .get();
  }

  void TearDown() override {
    if (listener_) listener_->Close();
  }

  // Declared first, hence destroyed last, after the listeners that run on its executor.
  common::IoPool pool_{2};
  std::shared_ptr<adapter::TcpListener> inner_;
  adapter::ListenerPtr listener_;
  uint16_t port_ = 0;
};

TEST_F(ProxyListenerTest, HeadersGiveAddressesAndKeepData) {
  Wrap(false);
  Header v2;
  v2.version = 2;
  v2.network = "tcp";
  v2.source = Destination(IPAddr::V4(10, 1, 2, 3), 4000);
  v2.destination = Destination(IPAddr::V4(10, 9, 9, 9), 443);
  auto v2_bytes = Format(v2).value();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PROXY TCP4 192.0.2.7 198.51.100.1 5555 80\r\n", "192.0.2.7:5555"},
      {std::string(v2_bytes.begin(), v2_bytes.end()), "10.1.2.3:4000"},
  };
  for (const auto& [header, source] : cases) {
    auto accepted = Accept();
    Client c(port_);
    // Header and payload go out in one send, so the header read may pick up payload too; those
    // bytes must come back from the first reads.
    c.Send(header + "hello");
    auto conn = accepted.get();
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ((*conn)->RemoteAddr().ToString(), source);
    EXPECT_EQ(ReadN(*conn, 5), "hello");
    // The kernel socket is still reachable below for the inbound's origin address.
    EXPECT_EQ(adapter::LowestLayer(conn->get())->LocalAddr().port, port_);
  }
  // A LOCAL header keeps the real addresses.
  auto accepted = Accept();
  Client c(port_);
  c.Send("PROXY UNKNOWN\r\nx");
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->RemoteAddr().port, c.LocalPort());
  EXPECT_EQ(ReadN(*conn, 1), "x");
}

TEST_F(ProxyListenerTest, NoHeaderRefusedOrPassed) {
  Wrap(false);
  {
    auto accepted = Accept();
    Client c(port_);
    c.Send("GET / HTTP/1.1\r\n\r\n");
    auto conn = accepted.get();
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(IsTemporary(conn.error()));
    EXPECT_EQ(conn.error().message(), "proxy protocol: no header");
  }
  // Closing the wrapper also closed the listener beneath it, so a fresh socket and port are needed
  // before wrapping again.
  listener_->Close();
  SetUp();
  Wrap(true);
  auto accepted = Accept();
  Client c(port_);
  c.Send("GET /");
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->RemoteAddr().port, c.LocalPort());
  EXPECT_EQ(ReadN(*conn, 5), "GET /");
}

TEST_F(ProxyListenerTest, BadAndSilentClientsDoNotStopOthers) {
  Wrap(false, 300ms);
  Client silent(port_);
  Client bad(port_);
  bad.Send("PROXY TCP4 1.1.1.1 2.2.2.2 99999 1\r\n");
  // The silent client connected first, yet the bad one's failure comes out first: results arrive
  // as header reads finish, not in order of connection.
  auto first = Accept().get();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(IsTemporary(first.error()));
  EXPECT_EQ(first.error().message(), "proxy protocol: invalid v1 header: bad port");

  auto start = std::chrono::steady_clock::now();
  auto accepted = Accept();
  Client good(port_);
  good.Send("PROXY TCP4 1.1.1.1 2.2.2.2 7 8\r\n");
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok());
  // Below the 300 ms header limit, so an accept that took the whole limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ((*conn)->RemoteAddr().ToString(), "1.1.1.1:7");

  // The silent client runs out of time.
  auto timed_out = Accept().get();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(IsTemporary(timed_out.error()));
  EXPECT_EQ(timed_out.error().message(), "proxy protocol: read header: i/o timeout");
}

TEST_F(ProxyListenerTest, CloseEndsAccept) {
  Wrap(false);
  auto accepted = Accept();
  Client pending(port_);  // header never sent
  // Gives the wrapper time to take the connection and start reading its header, so that Close
  // meets a read in progress.
  std::this_thread::sleep_for(50ms);
  listener_->Close();
  auto r = accepted.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(adapter::ErrClosed()));
  EXPECT_FALSE(IsTemporary(r.error()));
}

}  // namespace
}  // namespace tarvex::common::proxyproto
