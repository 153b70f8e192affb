/*
 * Checks the client against a scripted loopback server: the exact bytes of its request, which
 * answers it accepts, and that stream bytes sent along with the answer are not lost. Each case
 * gets a fresh server, whose thread takes one connection and ends when the client closes it.
 */
#include "tarvex/transport/v2rayhttpupgrade/httpupgrade.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <thread>

#include <cstdio>

#include "tarvex/testing/async_test_support.h"
#include "tarvex/transport/http1/http1.h"
#include "tarvex/transport/v2ray/v2ray_test_support.h"

namespace tarvex::transport::v2rayhttpupgrade {
namespace {

// A server that answers one request with `answer` and records the request head.
class OneAnswerServer {
 public:
  // The zeroed port lets the system pick a free one, which getsockname then reads back. The socket
  // is listening before the constructor returns, so a client can connect even if the thread has
  // not reached accept yet.
  explicit OneAnswerServer(std::string answer) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 1);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, answer] {
      int c = accept(fd_, nullptr, nullptr);
      char ch;
      while (head_.find("\r\n\r\n") == std::string::npos && recv(c, &ch, 1, 0) == 1) head_ += ch;
      send(c, answer.data(), answer.size(), 0);
      // Reads on until the client closes, so that the server does not end the connection while the
      // client is still using it.
      char buf[64];
      while (recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
    });
  }
  // The join waits for the client to connect and close its end; the listening socket must stay
  // open until the thread is done with it.
  ~OneAnswerServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  Destination addr() const { return Destination(*ParseAddr("127.0.0.1"), port_); }
  // Complete once the client has its answer: the thread sends that after the blank line and does
  // not touch the head again.
  const std::string& head() const { return head_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::string head_;
};

TEST(HTTPUpgradeClientTest, RequestBytesAnswersAndBytesBehindTheAnswer) {
  struct Case {
    std::string answer;
    std::string error;  // empty: accepted, first read "data"
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: UPGRADE\r\nUpgrade: WebSocket\r\n\r\ndata",
       ""},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive, Upgrade\r\nUpgrade: "
       "websocket\r\n\r\n",
       "v2ray-http-upgrade: unexpected status: 101 Switching Protocols"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "v2ray-http-upgrade: unexpected status: 200 OK"},
  };
  for (const auto& c : cases) {
    OneAnswerServer server(c.answer);
    option::V2RayHTTPUpgradeOptions o;
    o.path = "abc";
    o.headers.values["x-custom"] = option::Listable<std::string>{"1"};
    auto client = NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), o,
                            server.addr(), nullptr);
    ASSERT_TRUE(client.ok());
    asio::io_context io;
    auto got = tarvex::testing::RunTask(io, [&]() -> asio::awaitable<Result<std::string>> {
      auto conn = co_await (*client)->DialContext(Context());
      if (!conn.ok()) co_return conn.error();
      uint8_t buf[16];
      auto n = co_await (*conn)->ReadSome(buf);
      (*conn)->Close();
      if (!n.ok()) co_return n.error();
      co_return std::string(reinterpret_cast<char*>(buf), *n);
    }());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "data");
    } else {
      // The second case fails despite its 101, because its Connection value is a list; the message
      // therefore names a status that looks right.
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
    // Headers follow in byte order of their names, which puts capitals before "x-custom". The
    // option path "abc" has gained its slash, and Host falls back to the server address, as
    // neither a host nor TLS is set.
    std::string expected = "GET /abc HTTP/1.1\r\nHost: " + server.addr().ToString() +
                           "\r\nUser-Agent: " + http1::kDefaultUserAgent +
                           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nx-custom: 1\r\n\r\n";
    if (c.error.empty()) {
      EXPECT_EQ(server.head(), expected);
    }
  }
}

}  // namespace
}  // namespace tarvex::transport::v2rayhttpupgrade
