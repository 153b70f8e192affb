#include "tarvex/experimental/facade/internal/procfs/procfs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarvex/common/process/internal/searcher_test_support.h"

namespace tarvex::experimental::facade::internal::procfs {
namespace {

namespace sockets = common::process::testing;

Destination Local(std::string_view text) { return *ParseDestination(text); }

TEST(ProcfsTest, FindsTheOwnerOfALoopbackConnection) {
  const int32_t uid = static_cast<int32_t>(::geteuid());
  for (std::string_view listen : {"127.0.0.1:0", "[::1]:0"}) {
    sockets::Fd listener = sockets::Listener(Local(listen));
    Destination server = sockets::LocalOf(listener.get());
    sockets::Fd client = sockets::Connected(server.addr.Is4() ? AF_INET : AF_INET6, server);
    Destination source = sockets::LocalOf(client.get());
    EXPECT_EQ(ResolveSocketByProcSearch("tcp", source), uid) << source.ToString();
    // "tcp4" is not "tcp": the UDP tables are searched and hold no such socket.
    EXPECT_EQ(ResolveSocketByProcSearch("tcp4", source), -1) << source.ToString();
  }
}

TEST(ProcfsTest, UDPSocketsAreSearchedForEveryOtherNetwork) {
  // An address of its own in 127/8: tests run as parallel processes, and one of theirs may hold a
  // TCP socket on 127.0.0.1 with the port number this one is given.
  sockets::Fd udp = sockets::Bound(SOCK_DGRAM, Local("127.91.23.7:0"));
  Destination source = sockets::LocalOf(udp.get());
  EXPECT_EQ(ResolveSocketByProcSearch("udp", source), static_cast<int32_t>(::geteuid()));
  EXPECT_EQ(ResolveSocketByProcSearch("tcp", source), -1);
}

TEST(ProcfsTest, NoMatchOrNoAddressGivesMinusOne) {
  // Port 1 on loopback is held by nobody in the test's environment.
  EXPECT_EQ(ResolveSocketByProcSearch("tcp", Local("127.0.0.1:1")), -1);
  Destination named;
  named.fqdn = "example.test";
  named.port = 80;
  EXPECT_EQ(ResolveSocketByProcSearch("tcp", named), -1);
  EXPECT_EQ(ResolveSocketByProcSearch("udp", Destination()), -1);
}

}  // namespace
}  // namespace tarvex::experimental::facade::internal::procfs
