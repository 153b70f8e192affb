// The port check against real listeners: socat in each layout of addresses, cross-checked with
// `ss -ltn`, and a process holding thousands of listeners.

#include "core/v2/qcore/tunnelservice/server/policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/v2/wininstall/owner.h"
#include "tarvex/common/process/searcher.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcore::tunnelservice::server {
namespace {

using tarvex::testing::Process;

// The number of listening TCP sockets on `port` that `ss` shows.
size_t SsCount(uint16_t port) {
  tarvex::testing::TempDir dir;
  const std::string out = dir.File("ss");
  EXPECT_TRUE(tarvex::testing::Shell("ss -ltnH 'sport = :" + std::to_string(port) + "' > " + out));
  std::string text = tarvex::testing::ReadText(out);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

size_t Rows(uint16_t port) {
  auto l = ListenersOn(port);
  return l.ok() ? l->ipv4.size() + l->ipv6.size() : 0;
}

// Whether every listener on `port` is a socket of `peers` (and none another test process's that
// was given the same free port).
bool HeldByPeers(uint16_t port, const std::vector<std::unique_ptr<Process>>& peers) {
  auto listeners = ListenersOn(port);
  if (!listeners.ok()) return false;
  std::vector<uint64_t> held;
  for (const auto& peer : peers) {
    auto inodes = tarvex::common::process::ProcessSocketInodes(peer->pid());
    if (inodes.ok()) held.insert(held.end(), inodes->begin(), inodes->end());
  }
  for (const auto* rows : {&listeners->ipv4, &listeners->ipv6}) {
    for (const auto& row : *rows) {
      if (std::find(held.begin(), held.end(), row.inode) == held.end()) return false;
    }
  }
  return true;
}

TEST(VerifyLocalPortTest, OnlyTheOwnerOn127001AlonePasses) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("socat"));
  ASSERT_TRUE(tarvex::testing::PeerInstalled("ss"));
  struct Case {
    const char* what;
    std::vector<std::string> listens;  // socat listen addresses; the first is the owner
    size_t rows;
    bool ok;
  } cases[] = {
      {"127.0.0.1 alone", {"TCP4-LISTEN:%P,bind=127.0.0.1,reuseaddr"}, 1, true},
      {"0.0.0.0", {"TCP4-LISTEN:%P,bind=0.0.0.0,reuseaddr"}, 1, false},
      {"::1", {"TCP6-LISTEN:%P,bind=[::1],ipv6only=1,reuseaddr"}, 1, false},
      {"127.0.0.1 and ::1",
       {"TCP4-LISTEN:%P,bind=127.0.0.1,reuseaddr", "TCP6-LISTEN:%P,bind=[::1],ipv6only=1,reuseaddr"},
       2,
       false},
      {"nothing", {}, 0, false},
  };
  tarvex::testing::TempDir dir;
  for (const Case& c : cases) {
    // Tests run as parallel processes: another one may be given the same free port and listen
    // on it first or beside; such a port is given up for another.
    uint16_t port = 0;
    std::vector<std::unique_ptr<Process>> peers;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = tarvex::testing::FreePort();
      peers.clear();
      for (std::string listen : c.listens) {
        listen.replace(listen.find("%P"), 2, std::to_string(port));
        peers.push_back(std::make_unique<Process>(
            std::vector<std::string>{"socat", listen, "OPEN:/dev/null"},
            dir.File("socat-" + std::to_string(attempt) + "-" + std::to_string(peers.size()))));
      }
      for (int i = 0; i < 500 && Rows(port) < c.rows; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (Rows(port) == c.rows && HeldByPeers(port, peers)) break;
    }
    ASSERT_EQ(Rows(port), c.rows) << c.what;
    EXPECT_EQ(SsCount(port), c.rows) << c.what;
    auto owner = core::v2::wininstall::OwnerProcess::Open(
        static_cast<uint64_t>(peers.empty() ? ::getpid() : peers[0]->pid()));
    ASSERT_TRUE(owner.ok()) << c.what;
    tarvex::Status s = VerifyLocalPort(port, *owner);
    EXPECT_EQ(s.ok(), c.ok) << c.what;
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), "Windows TUN helper operation failed") << c.what;
    }
  }
}

TEST(VerifyLocalPortTest, AListenerOfAnotherProcessOrAnEndedOwnerFails) {
  tarvex::testing::TempDir dir;
  // Tests run as parallel processes: another one may be given the same free port and listen on
  // it first or beside; such a port is given up for another.
  std::unique_ptr<Process> listener;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = tarvex::testing::FreePort();
    listener = std::make_unique<Process>(
        std::vector<std::string>{
            "socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
            "OPEN:/dev/null"},
        dir.File("socat-" + std::to_string(attempt)));
    for (int i = 0; i < 500 && Rows(port) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(Rows(port), 1u);
    std::vector<std::unique_ptr<Process>> peers;
    peers.push_back(std::move(listener));
    const bool own = Rows(port) == 1 && HeldByPeers(port, peers);
    listener = std::move(peers.front());
    if (own) break;
    listener->Stop();
  }
  auto self = core::v2::wininstall::OwnerProcess::Open(static_cast<uint64_t>(::getpid()));
  ASSERT_TRUE(self.ok());
  EXPECT_FALSE(VerifyLocalPort(port, *self).ok());
  auto owner = core::v2::wininstall::OwnerProcess::Open(static_cast<uint64_t>(listener->pid()));
  ASSERT_TRUE(owner.ok());
  EXPECT_TRUE(VerifyLocalPort(port, *owner).ok()) << "listeners on the port now: " << Rows(port);
  // Ports outside the range fail whoever listens.
  for (int32_t bad : {0, 1023, 65536, -1}) EXPECT_FALSE(VerifyLocalPort(bad, *owner).ok()) << bad;
  listener->Stop();
  EXPECT_FALSE(VerifyLocalPort(port, *owner).ok());
}

TEST(VerifyLocalPortTest, FindsItsOneListenerAmongThousandsTheOwnerHolds) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  rlimit raised = limit;
  raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  constexpr int kListeners = 3000;
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < kListeners; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << i;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    fds.push_back(fd);
    ports.push_back(ntohs(addr.sin_port));
  }
  auto self = core::v2::wininstall::OwnerProcess::Open(static_cast<uint64_t>(::getpid()));
  ASSERT_TRUE(self.ok());
  for (size_t i : {size_t{0}, fds.size() / 2, fds.size() - 1}) {
    if (ports[i] < kMinServerPort) continue;
    EXPECT_TRUE(VerifyLocalPort(ports[i], *self).ok()) << ports[i];
    EXPECT_EQ(SsCount(ports[i]), 1u);
  }
  for (int fd : fds) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace core::v2::qcore::tunnelservice::server
