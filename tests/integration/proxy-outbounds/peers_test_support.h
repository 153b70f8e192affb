#pragma once

// The peers of the proxy integration tests: child processes on free loopback ports, each
// stopped with its object. A peer whose program is missing or does not come up is reported by
// `ok()` with its output, so the test can fail with the reason.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "tarvex/outbound/socks/socks_test_support.h"

namespace tarvex::peers {

using namespace outbound::socks::testing;
namespace asio = boost::asio;

class Peer {
 public:
  // Runs `argv` (its output kept in the peer's folder) and waits for `port` to accept.
  Peer(std::vector<std::string> argv, uint16_t port) : port_(port) {
    process_ = std::make_unique<Process>(std::move(argv), dir_.File("output.log"));
    ok_ = process_->running() && WaitForPort(port_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  std::string Output() const { return process_->Output(); }
  const TempDir& dir() const { return dir_; }

 protected:
  Peer() = default;
  void Start(std::vector<std::string> argv, uint16_t port) {
    port_ = port;
    process_ = std::make_unique<Process>(std::move(argv), dir_.File("output.log"));
    ok_ = process_->running() && WaitForPort(port_);
  }
  TempDir dir_;

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool ok_ = false;
};

// A DNS query for `name` type A with ID 0x1234.
inline std::vector<uint8_t> DnsQuery(const std::string& name) {
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<ptrdiff_t>(start),
             name.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// Asks `name` over `conn`, a datagram stream to a DNS server (each write one datagram), a few
// times since a relay may lose the first datagram while it sets up; closes `conn`. The answer,
// or "no answer".
inline asio::awaitable<Result<std::vector<uint8_t>>> AskDns(Result<adapter::StreamPtr> dialed,
                                                            std::string name) {
  if (!dialed.ok()) co_return dialed.error();
  adapter::StreamPtr conn = *dialed;
  std::vector<uint8_t> buf(1500);
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto sent = co_await conn->Write(DnsQuery(name));
    if (!sent.ok()) break;
    conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    auto n = co_await conn->ReadSome(buf);
    if (!n.ok()) continue;
    buf.resize(*n);
    conn->Close();
    co_return buf;
  }
  conn->Close();
  co_return Error::New("no answer");
}

// The last four bytes of an answer: the address of its last A record.
inline std::vector<uint8_t> LastAddress(const std::vector<uint8_t>& answer) {
  if (answer.size() < 4) return {};
  return std::vector<uint8_t>(answer.end() - 4, answer.end());
}

// dnsmasq answering `name` with `address` and nothing else.
class Dnsmasq : public Peer {
 public:
  Dnsmasq(const std::string& name, const std::string& address) {
    uint16_t port = FreePort();
    Start({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
           "--listen-address=127.0.0.1", "--bind-interfaces", "--port=" + std::to_string(port),
           "--address=/" + name + "/" + address, "--log-facility=-", "--user=root", "--pid-file="},
          port);
  }
};

}  // namespace tarvex::peers

namespace tarvex::peers {

// microsocks: SOCKS 5 CONNECT with user name and password.
class Microsocks : public Peer {
 public:
  Microsocks(const std::string& user, const std::string& password) {
    uint16_t port = FreePort();
    Start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", password},
          port);
  }
};

// Dante: SOCKS 4, 4a and 5 without authentication, CONNECT and UDP ASSOCIATE.
class Dante : public Peer {
 public:
  Dante() {
    uint16_t port = FreePort();
    WriteText(dir_.File("danted.conf"),
              "logoutput: " + dir_.File("danted.log") +
                  "\n"
                  "internal: 127.0.0.1 port = " +
                  std::to_string(port) +
                  "\n"
                  "external: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                  "user.privileged: root\nuser.unprivileged: root\n"
                  "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n log: connect\n}\n"
                  "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                  " command: bind connect udpassociate bindreply udpreply\n protocol: tcp udp\n"
                  " log: connect disconnect error\n}\n");
    Start({"danted", "-f", dir_.File("danted.conf"), "-p", dir_.File("danted.pid")}, port);
  }
  std::string Log() const { return ReadText(dir_.File("danted.log")); }
};

// tinyproxy with Basic authentication.
class Tinyproxy : public Peer {
 public:
  Tinyproxy(const std::string& user, const std::string& password) {
    uint16_t port = FreePort();
    WriteText(dir_.File("tinyproxy.conf"),
              "Port " + std::to_string(port) + "\nListen 127.0.0.1\nBasicAuth " + user + " " +
                  password + "\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 20\n");
    Start({"tinyproxy", "-d", "-c", dir_.File("tinyproxy.conf")}, port);
  }
};

// stunnel terminating TLS in front of `target_port`, with the given certificate and key.
class Stunnel : public Peer {
 public:
  Stunnel(uint16_t target_port, const std::string& cert, const std::string& key) {
    uint16_t port = FreePort();
    WriteText(dir_.File("stunnel.conf"),
              "foreground = yes\npid =\n[proxy]\naccept = 127.0.0.1:" + std::to_string(port) +
                  "\nconnect = 127.0.0.1:" + std::to_string(target_port) + "\ncert = " + cert +
                  "\nkey = " + key + "\n");
    Start({"stunnel4", dir_.File("stunnel.conf")}, port);
  }
};

}  // namespace tarvex::peers

namespace tarvex::peers {

// A suite whose tests download one random file from nginx through a proxy.
class DownloadSuite : public ::testing::Test {
 protected:
  static void StartFile(size_t size, uint32_t seed) {
    file_ = new std::string(RandomBytes(size, seed));
    nginx_ = new Nginx({{"file.bin", *file_}});
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete file_;
    nginx_ = nullptr;
    file_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(nginx_ != nullptr && nginx_->ok()) << nginx_->Log(); }

  // The file through `conn`, a stream to nginx.
  static asio::awaitable<Result<std::string>> Fetch(Result<adapter::StreamPtr> conn) {
    if (!conn.ok()) co_return conn.error();
    co_return co_await HttpGet(*conn, "127.0.0.1", "/file.bin");
  }

  inline static std::string* file_ = nullptr;
  inline static Nginx* nginx_ = nullptr;
  asio::io_context io_;
  std::shared_ptr<DirectDialer> dialer_ = std::make_shared<DirectDialer>();
};

}  // namespace tarvex::peers
