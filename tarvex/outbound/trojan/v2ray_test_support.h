#pragma once

// Test support for the proxy outbounds (header-only; tests only): a loopback data server that
// answers one line with a fixed random body, a v2ray server process with one inbound, and a
// download through an outbound with the digest of what came back.

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarvex/adapter/dialer.h"
#include "tarvex/common/tls/test_support.h"

namespace tarvex::outbound::testing {

namespace asio = boost::asio;
using tls::testing::FreePort;
using tls::testing::Process;
using tls::testing::RunTask;
using tls::testing::TempDir;
using tls::testing::TestPKI;
using tls::testing::WaitForPort;
using tls::testing::WriteText;

inline std::string Sha256(std::span<const uint8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Accepts on 127.0.0.1, reads up to a line feed, writes `body`, closes. One thread per server.
class DataServer {
 public:
  explicit DataServer(size_t size) : body_(std::make_shared<std::vector<uint8_t>>(size)) {
    RAND_bytes(body_->data(), static_cast<int>(body_->size()));
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 16);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DataServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  const std::vector<uint8_t>& body() const { return *body_; }
  std::string digest() const { return Sha256(*body_); }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The connection's thread shares the body, so it may outlive the server.
      std::thread([body = body_, c] {
        char ch;
        while (read(c, &ch, 1) == 1 && ch != '\n') {
        }
        size_t off = 0;
        while (off < body->size()) {
          ssize_t n = write(c, body->data() + off, body->size() - off);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        close(c);
      }).detach();
    }
  }

  std::shared_ptr<std::vector<uint8_t>> body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Echoes every datagram on 127.0.0.1 back to its sender.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      uint8_t buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        ssize_t n =
            recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0 || stop_) return;
        sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends three datagrams through `dialer` to `destination` and reads them back; the joined
// replies (or the error).
inline asio::awaitable<Result<std::string>> EchoThrough(adapter::Dialer& dialer,
                                                        Destination destination) {
  auto conn = co_await dialer.ListenPacket(Context(), destination);
  if (!conn.ok()) co_return conn.error();
  std::string joined;
  for (std::string text : {"one", "two", "three"}) {
    auto status = co_await conn.value()->WriteTo(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        destination);
    if (!status.ok()) co_return status.error();
    std::vector<uint8_t> buf(2048);
    auto got = co_await conn.value()->ReadFrom(buf);
    if (!got.ok()) co_return got.error();
    joined += std::string(buf.begin(), buf.begin() + got.value().first) + ";";
  }
  conn.value()->Close();
  co_return joined;
}

// A v2ray server with one inbound (the JSON object text) and a freedom outbound.
class V2RayServer {
 public:
  static bool Available() { return tls::testing::Shell("command -v v2ray >/dev/null 2>&1"); }

  explicit V2RayServer(const std::string& inbound) {
    std::string config = "{\"log\":{\"loglevel\":\"warning\"},\"inbounds\":[" + inbound +
                         "],\"outbounds\":[{\"protocol\":\"freedom\"}]}";
    WriteText(dir_.File("config.json"), config);
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"v2ray", "-config", dir_.File("config.json")},
        dir_.File("v2ray.log"));
  }
  std::string Output() const { return process_->Output(); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

// Dials `destination` through `dialer`, sends one line and reads to the end; the digest of
// what came (or the error). The connection is closed after `limit` (servers that refuse a user
// may hold the connection open and drain it).
inline asio::awaitable<Result<std::string>> Download(
    adapter::Dialer& dialer, Destination destination,
    std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto conn = co_await dialer.DialContext(Context(), "tcp", destination);
  if (!conn.ok()) co_return conn.error();
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  auto stream = conn.value();
  auto on_expiry = [stream](const boost::system::error_code& ec) {
    if (!ec) stream->Close();
  };
  timer->async_wait(on_expiry);
  std::string line = "GET\n";
  auto status = co_await conn.value()->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  if (!status.ok()) co_return status.error();
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await conn.value()->ReadSome(buf);
    if (!n.ok()) {
      if (n.error().Is(adapter::ErrEOF())) break;
      co_return n.error();
    }
    got.insert(got.end(), buf.begin(), buf.begin() + n.value());
  }
  timer->cancel();
  conn.value()->Close();
  if (got.empty()) co_return Error::New("empty download");
  co_return Sha256(got);
}

// A 3 MiB download through `good` matches its digest; one through `bad` (a user the server
// refuses, which it answers with silence or a close) does not.
inline void ExpectDownloadAndRefusal(adapter::Dialer& good, adapter::Dialer& bad,
                                     V2RayServer& server) {
  DataServer data(3 << 20);
  asio::io_context io;
  auto digest = RunTask(io, Download(good, Destination("localhost", data.port())));
  ASSERT_TRUE(digest.ok()) << digest.error().message() << "\n" << server.Output();
  EXPECT_EQ(digest.value(), data.digest());
  auto refused =
      RunTask(io, Download(bad, Destination("localhost", data.port()), std::chrono::seconds(3)));
  EXPECT_FALSE(refused.ok() && refused.value() == data.digest());
}

// Three datagrams to a loopback UDP echo come back through `outbound`.
inline void ExpectDatagramEcho(adapter::Dialer& outbound, V2RayServer& server) {
  UdpEcho echo;
  asio::io_context io;
  auto replies =
      RunTask(io, EchoThrough(outbound, Destination(IPAddr::V4(127, 0, 0, 1), echo.port())));
  ASSERT_TRUE(replies.ok()) << replies.error().message() << "\n" << server.Output();
  EXPECT_EQ(replies.value(), "one;two;three;");
}

}  // namespace tarvex::outbound::testing
