// Real clients (openssl, curl, ssh) against a loopback listener that sniffs what they send.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/sniff/sniff.h"
#include "tarvex/testing/process_test_support.h"

// POSIX leaves this declaration to the program. Passing it to `posix_spawn` gives the shell the
// test's own environment, including the PATH it finds the clients with.
extern char** environ;

namespace tarvex::common::sniff {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using adapter::InboundContext;

// Port 0 lets the system pick a free port; each test reads the real one back from the bound
// socket.
const Destination kLoopback(IPAddr::V4(127, 0, 0, 1), 0);

// A shell command run in the background; ended (if still running) and reaped on destruction.
class Child {
 public:
  explicit Child(const std::string& command) {
    // `exec` replaces the shell with the command, so `pid_` is the process of timeout(1) itself
    // and the signal in the destructor reaches it, not a shell in between.
    std::string line = "exec " + command + " </dev/null >/dev/null 2>&1";
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), line.data(), nullptr};
    // `posix_spawn` returns its error instead of setting errno. The -1 must never reach `kill`,
    // where it would address every process the test may signal; the destructor's check prevents
    // that.
    if (posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);  // timeout(1) passes it on to the client
    // Blocks until the process has ended. Until this call the pid stays reserved, even if the
    // command exited earlier, so the signal above cannot hit a stranger.
    waitpid(pid_, nullptr, 0);
  }
  // True once the shell was spawned; a client that is missing or exits at once still counts as
  // started.
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Tests pass the whole list, not just the sniffer they expect, so the protocol they check is the
// outcome among all candidates.
const StreamSniffer kStreamSniffers[] = {TLSClientHello, HTTPHost, StreamDomainNameQuery, SSH,
                                         BitTorrent};
const PacketSniffer kPacketSniffers[] = {DomainNameQuery, QUICClientHello, STUNMessage, UTP,
                                         UDPTracker,      DTLSRecord};

// Accepts one connection from the client that `command` (with PORT replaced) starts and sniffs
// it as the router would.
InboundContext SniffTcpClient(const std::string& command) {
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<InboundContext> {
        auto listener = adapter::TcpListener::Listen(co_await asio::this_coro::executor, kLoopback);
        EXPECT_TRUE(listener.ok());
        std::string cmd = command;
        // The command must contain PORT, otherwise `find` gives npos and `replace` throws. Only
        // the first occurrence is replaced.
        cmd.replace(cmd.find("PORT"), 4, std::to_string((*listener)->LocalAddr().port));
        // Started after the listener is bound, so the client has a port to connect to, and kept
        // alive by this scope while its bytes are sniffed.
        Child child(cmd);
        EXPECT_TRUE(child.started());
        auto accepted = co_await (*listener)->Accept();
        EXPECT_TRUE(accepted.ok());
        InboundContext md;
        // The ASSERT macros use a plain `return`, which a coroutine does not allow, hence EXPECT
        // and an explicit exit. The empty metadata then fails the caller's protocol check too.
        if (!accepted.ok()) co_return md;
        common::PooledBuffer buffer = common::GetBuffer(common::kSniffBufferSize);
        size_t length = 0;
        Status s = co_await PeekStream(Context(), md, **accepted, buffer.span(), length, 10s,
                                       kStreamSniffers);
        EXPECT_TRUE(s.ok()) << s.error().message();
        EXPECT_GT(length, 0u);
        (*accepted)->Close();
        (*listener)->Close();
        co_return md;
      },
      asio::use_future);
  // Returns once the coroutine has finished and no work is left, so `get` finds the result ready,
  // or rethrows what the coroutine threw.
  io.run();
  return fut.get();
}

TEST(RealClientsTest, OpenSSLClientHello) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("openssl"));
  InboundContext md =
      SniffTcpClient("timeout 20 openssl s_client -connect 127.0.0.1:PORT -servername sni.test");
  EXPECT_EQ(md.protocol, "tls");
  EXPECT_EQ(md.domain, "sni.test");

  // Without a server name the hello must still be recognised as TLS, with the domain left empty.
  md = SniffTcpClient("timeout 20 openssl s_client -connect 127.0.0.1:PORT -noservername");
  EXPECT_EQ(md.protocol, "tls");
  EXPECT_EQ(md.domain, "");
}

TEST(RealClientsTest, CurlRequest) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  // The URL and the Host field differ on purpose: curl sends the target "/", which has no
  // authority, so the domain comes from "h.test:8080" with its port cut off, not from 127.0.0.1.
  InboundContext md =
      SniffTcpClient("timeout 20 curl -s -m 15 -H 'Host: h.test:8080' http://127.0.0.1:PORT/");
  EXPECT_EQ(md.protocol, "http");
  EXPECT_EQ(md.domain, "h.test");
}

TEST(RealClientsTest, SSHIdentification) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("ssh"));
  // The listener sends nothing, so this relies on ssh identifying itself first. The options keep
  // the user's configuration, prompts and known hosts file out of the run.
  InboundContext md = SniffTcpClient(
      "timeout 20 ssh -F /dev/null -p PORT -o BatchMode=yes -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -o ConnectTimeout=15 127.0.0.1 true");
  EXPECT_EQ(md.protocol, "ssh");
  // `rfind` with position 0 is a prefix test; the version after it depends on the installed
  // client.
  EXPECT_EQ(md.client.rfind("OpenSSH_", 0), 0u) << md.client;
}

TEST(RealClientsTest, OpenSSLDtlsClientHello) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("openssl"));
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<InboundContext> {
        auto conn = adapter::ListenUdp(co_await asio::this_coro::executor, kLoopback);
        EXPECT_TRUE(conn.ok());
        // UDP has no accept step: the socket is already bound, so the first datagram is queued
        // even if it arrives before the read starts.
        Child child("timeout 20 openssl s_client -dtls1_2 -connect 127.0.0.1:" +
                    std::to_string((*conn)->LocalAddr().port));
        EXPECT_TRUE(child.started());
        (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 15s);
        // Larger than any UDP payload, so the datagram cannot be cut short.
        std::vector<uint8_t> packet(65536);
        auto read = co_await (*conn)->ReadFrom(packet);
        InboundContext md;
        EXPECT_TRUE(read.ok()) << read.error().message();
        if (!read.ok()) co_return md;
        // Only the received bytes are passed on; the rest of the buffer is zero filling.
        Status s = PeekPacket(Context(), md, std::span(packet).first(read->first), kPacketSniffers);
        EXPECT_TRUE(s.ok()) << s.error().message();
        (*conn)->Close();
        co_return md;
      },
      asio::use_future);
  io.run();
  InboundContext md = fut.get();
  EXPECT_EQ(md.protocol, "dtls");
}

}  // namespace
}  // namespace tarvex::common::sniff
