/*
 * Checks lookups on sockets that the test process opens itself, so a successful one must name the
 * test's own program. Other tests feed handwritten table text to the procfs parser and the row
 * search, or call the path, netlink and descriptor functions directly. Sockets have to stay open
 * until their lookup is done, because closing either end changes what the kernel's table shows.
 * Where a result depends on another process or on the kernel's progress, the tests wait, poll or
 * skip before they judge it.
 */
#include "tarvex/common/process/searcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "gtest/gtest.h"
#include "tarvex/common/process/internal/searcher_test_support.h"
#include "tarvex/common/process/internal/socket_table.h"

extern char** environ;

namespace tarvex::common::process {
namespace {

using namespace testing;  // NOLINT(build/namespaces)

using internal::Protocol;

// Each case listens on a port the kernel picks, connects a client and searches for the client's
// end, not the listener's. The cases differ in which table holds that socket and in the form of
// the address that is searched.
TEST(ProcessSearcher, MatchesAddressFamilies) {
  struct Case {
    const char* name;
    const char* listen;  // listener address
    int client_family;
    const char* connect_to;
    bool search_as_server_sees;  // search the peer address the listener reports
  };
  const Case cases[] = {
      {"ipv4", "127.0.0.1", AF_INET, "127.0.0.1", false},
      {"ipv6 loopback", "::1", AF_INET6, "::1", false},
      // A dual-stack client's IPv4 connection sits in the IPv6 table under its mapped address.
      {"mapped client", "::", AF_INET6, "::ffff:127.0.0.1", false},
      // A dual-stack listener reports an IPv4 client under a mapped address; its socket is IPv4.
      {"ipv4 client of dual-stack listener", "::", AF_INET, "127.0.0.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd listener = Listener(Destination(Addr(c.listen), 0));
    uint16_t port = LocalOf(listener.get()).port;
    Fd client = Connected(c.client_family, Destination(Addr(c.connect_to), port));
    Destination source = LocalOf(client.get());
    Fd accepted;  // kept open: a closed peer would leave the client in CLOSE-WAIT
    if (c.search_as_server_sees) {
      sockaddr_storage peer{};
      socklen_t len = sizeof(peer);
      accepted = Fd(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len));
      source = FromSockaddr(peer);
      ASSERT_TRUE(source.addr.Is4In6());
    }
    auto info = Find("tcp", source);
    ASSERT_TRUE(info.ok()) << source.ToString() << ": " << info.error().message();
    EXPECT_EQ(info->process_path, SelfExe());
  }
}

TEST(ProcessSearcher, UnboundUdpSocketMatchesAnyLocalAddress) {
  Fd receiver = Bound(SOCK_DGRAM, Destination(Addr("127.0.0.1"), 0));
  Fd sender = Bound(SOCK_DGRAM, Destination(Addr("0.0.0.0"), 0));
  socklen_t len;
  sockaddr_storage to = ToSockaddr(LocalOf(receiver.get()), len);
  ASSERT_EQ(::sendto(sender.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len), 1);
  char byte;
  sockaddr_storage from{};
  socklen_t from_len = sizeof(from);
  ASSERT_EQ(::recvfrom(receiver.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), &from_len),
            1);
  Destination source = FromSockaddr(from);
  ASSERT_EQ(source.addr, Addr("127.0.0.1"));

  auto info = Find("udp", source);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->process_path, SelfExe());
  // The same port over TCP is a different table.
  auto tcp = Find("tcp", source);
  ASSERT_FALSE(tcp.ok());
  EXPECT_TRUE(tcp.error().Is(ErrProcessNotFound()));
}

TEST(ProcessSearcher, RefusesOtherNetworks) {
  // The network name must match exactly, so names with a family suffix and the empty name are
  // refused as well. The address is a valid one, which leaves the network as the only cause of the
  // error.
  for (const char* network : {"tcp4", "udp6", "ip", ""}) {
    SCOPED_TRACE(network);
    auto info = Find(network, Destination(Addr("127.0.0.1"), 80));
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().Is(ErrInvalidArgument()));
    EXPECT_EQ(info.error().message(), "invalid argument");
    EXPECT_EQ(info.error().code(), std::make_error_code(std::errc::invalid_argument));
  }
}

TEST(ProcessSearcher, SynSentSocketIsNotFound) {
  // A listener with a backlog of 0 queues one connection; while that one waits to be accepted,
  // the kernel drops further SYNs, so a second client stays in SYN-SENT.
  Fd listener = Listener(Destination(Addr("127.0.0.1"), 0), 0);
  Destination server = LocalOf(listener.get());
  Fd queued = Connected(AF_INET, server);

  // The socket is non-blocking so that connect returns at once with EINPROGRESS; a blocking one
  // would hold the test while the kernel retries the SYN.
  Fd pending(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  socklen_t len;
  sockaddr_storage ss = ToSockaddr(server, len);
  ASSERT_EQ(::connect(pending.get(), reinterpret_cast<sockaddr*>(&ss), len), -1);
  ASSERT_EQ(errno, EINPROGRESS);
  // This gives a handshake that can complete the time to do so, so that the state read next is a
  // settled one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tcp_info ti{};
  socklen_t ti_len = sizeof(ti);
  ASSERT_EQ(::getsockopt(pending.get(), IPPROTO_TCP, TCP_INFO, &ti, &ti_len), 0);
  // If the second connect went through, there is no SYN-SENT socket to search for, and the checks
  // below would say nothing.
  if (ti.tcpi_state != TCP_SYN_SENT) GTEST_SKIP() << "the kernel completed the second connect";

  // The pending socket already has a local address, a port and a process that holds it; it is
  // missed only because TCP lookups accept established rows alone.
  auto syn_sent = Find("tcp", LocalOf(pending.get()));
  ASSERT_FALSE(syn_sent.ok());
  EXPECT_TRUE(syn_sent.error().Is(ErrProcessNotFound())) << syn_sent.error().message();
  // The queued client serves as the control: its end is established although the listener has not
  // accepted it, so the same lookup must find it.
  auto established = Find("tcp", LocalOf(queued.get()));
  EXPECT_TRUE(established.ok()) << established.error().message();
}

TEST(ProcessSearcher, EndedProcessGivesTheOpenError) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child without running the exit handlers and stream flushes it inherited from
  // the test program.
  if (child == 0) ::_exit(0);
  // While it is a zombie its program is already gone; once reaped, the whole entry is.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The first pass reads the link of a zombie, the second that of a process whose /proc entry is
  // gone. Both must give the same message prefix and ENOENT.
  for (bool reaped : {false, true}) {
    if (reaped) {
      ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    }
    auto path = internal::ExecPathOfPid(child);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message().rfind("readlink /proc/" + std::to_string(child) + "/exe: ", 0),
              0u)
        << path.error().message();
    EXPECT_EQ(path.error().code(), std::error_code(ENOENT, std::system_category()));
  }
}

TEST(ProcessSearcher, UnknownSocketAndExpiredContext) {
  // A port that nothing binds while the test runs: bind one, note it, close it.
  uint16_t port;
  {
    // The probe closes at the end of this block, so the port number outlives the socket and is
    // free when the lookup runs.
    Fd probe = Bound(SOCK_STREAM, Destination(Addr("127.0.0.1"), 0));
    port = LocalOf(probe.get()).port;
  }
  auto none = Find("tcp", Destination(Addr("127.0.0.1"), port));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "process not found");

  // A timeout of zero has run out before the lookup starts. The port is unused here too, so the
  // test also shows that an expired context is reported as such and not as "process not found".
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::nanoseconds(0));
  auto expired = Find("udp", Destination(Addr("127.0.0.1"), port), ctx);
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(expired.error().Is(ErrDeadlineExceeded())) << expired.error().message();
}

TEST(ProcNetTable, ParsesRowsAndSkipsMalformedLines) {
  // Words are printed in the machine's byte order, as the kernel does.
  auto hex_word = [](std::array<uint8_t, 4> bytes) {
    uint32_t word;
    std::memcpy(&word, bytes.data(), 4);
    char out[9];
    std::snprintf(out, sizeof(out), "%08X", word);
    return std::string(out);
  };
  // Rows 0 and 3 are whole, row 1 has no fields and row 2 has a port that is not hexadecimal, so
  // two rows must remain. Port 1F90 is 4096 + 15 * 256 + 9 * 16 = 8080, and 0035 is 3 * 16 + 5 =
  // 53.
  std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: " +
      hex_word({127, 0, 0, 1}) +
      ":1F90 00000000:0000 01 00000000:00000000 "
      "00:00000000 00000000  1000        0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: garbage\n"
      "   2: " +
      hex_word({10, 1, 2, 3}) +
      ":ZZZZ 00000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 1 1\n"
      "   3: " +
      hex_word({0, 0, 0, 0}) +
      ":0035 00000000:0000 07 00000000:00000000 "
      "00:00000000 00000000   101        0 77 2\n";
  auto rows = internal::ParseProcNetTable(v4, false);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].local, Addr("127.0.0.1"));
  EXPECT_EQ((*rows)[0].local_port, 8080);
  EXPECT_EQ((*rows)[0].state, internal::kTcpEstablished);
  EXPECT_EQ((*rows)[0].uid, 1000u);
  EXPECT_EQ((*rows)[0].inode, 4242u);
  EXPECT_EQ((*rows)[1].local, Addr("0.0.0.0"));

  // The unbound UDP row answers for any address on its port; TCP needs the exact one.
  EXPECT_EQ(internal::SearchRows(*rows, Protocol::kUdp, Addr("192.0.2.10"), 53), &(*rows)[1]);
  EXPECT_EQ(internal::SearchRows(*rows, Protocol::kTcp, Addr("192.0.2.10"), 53), nullptr);
  EXPECT_EQ(internal::SearchRows(*rows, Protocol::kTcp, Addr("127.0.0.1"), 8080), &(*rows)[0]);

  // An IPv6 address is printed as four words, each in machine order, so 2001:db8::1 takes four
  // calls instead of one run of 16 bytes. The queue and timer fields are shorter than in the IPv4
  // text, and the row must still parse. Port 01BB is 256 + 11 * 16 + 11 = 443.
  std::string v6 = "sl local\n 0: " + hex_word({0x20, 0x01, 0x0d, 0xb8}) + hex_word({0, 0, 0, 0}) +
                   hex_word({0, 0, 0, 0}) + hex_word({0, 0, 0, 1}) +
                   ":01BB 00000000000000000000000000000000:0000 01 0:0 0:0 0 0 0 9\n";
  auto rows6 = internal::ParseProcNetTable(v6, true);
  ASSERT_TRUE(rows6.ok());
  ASSERT_EQ(rows6->size(), 1u);
  EXPECT_EQ((*rows6)[0].local, Addr("2001:db8::1"));
  EXPECT_EQ((*rows6)[0].local_port, 443);
  // An IPv4 table's words are not read as an IPv6 table's.
  EXPECT_TRUE(internal::ParseProcNetTable(v6, false)->empty());

  EXPECT_FALSE(internal::ParseProcNetTable("", false).ok());
  // The first line here is already a row, so the text fails for want of a header line even though
  // it is not empty.
  EXPECT_FALSE(internal::ParseProcNetTable("0: 0100007F:0050\n", false).ok());
}

TEST(LocalTCPSockets, RowsOfAPortInTheAskedState) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // The bind left the port at 0, so the kernel picked one; reading the name back puts it into
  // `addr`, which is then also the address the client connects to.
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  sockaddr_in client_addr{};
  len = sizeof(client_addr);
  ::getsockname(client, reinterpret_cast<sockaddr*>(&client_addr), &len);
  uint16_t client_port = ntohs(client_addr.sin_port);
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);  // held: has an inode
  ASSERT_GE(accepted, 0);

  struct Case {
    uint16_t port;
    uint8_t state;
    size_t rows;
  };
  // The listener and the accepted socket share `port`, one in each state, so either state gives
  // exactly one row. The client's port has only its established socket, hence 0 rows when
  // listening ones are asked for.
  for (const Case& c : {Case{port, internal::kTcpListen, 1}, Case{port, internal::kTcpEstablished, 1},
                        Case{client_port, internal::kTcpEstablished, 1},
                        Case{client_port, internal::kTcpListen, 0}}) {
    auto rows = LocalTCPSockets(c.port, false, c.state);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), c.rows) << c.port << " state " << int(c.state);
    for (const auto& row : *rows) {
      EXPECT_EQ(row.local_port, c.port);
      EXPECT_EQ(row.uid, ::getuid());
      EXPECT_NE(row.inode, 0u);
    }
  }
  // The listener is bound to an IPv4 address, so the IPv6 table has no row for its port; that is
  // an empty result, not an error.
  auto v6 = LocalTCPSockets(port, true, internal::kTcpListen);
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->empty());

  // The listener is among this process's sockets, not among another's; an ended process has
  // no descriptors to read.
  const uint64_t inode = (*LocalTCPSockets(port, false, internal::kTcpListen))[0].inode;
  auto mine = ProcessSocketInodes(::getpid());
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_NE(std::find(mine->begin(), mine->end(), inode), mine->end());
  pid_t child = ::fork();
  if (child == 0) {
    ::close(listener);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // Fork gives the child a copy of each descriptor, so the listener's inode shows there until the
  // child has run its close. Up to 100 tries, 10 ms apart, give it about a second; the pause keeps
  // the child alive while it is read.
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    auto theirs = ProcessSocketInodes(child);
    ASSERT_TRUE(theirs.ok());
    dropped = std::find(theirs->begin(), theirs->end(), inode) == theirs->end();
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dropped);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been killed and reaped by now, so its /proc folder is gone and the read must
  // fail instead of giving an empty list.
  EXPECT_FALSE(ProcessSocketInodes(child).ok());
  ::close(accepted);
  ::close(client);
  ::close(listener);
}


}  // namespace
}  // namespace tarvex::common::process
