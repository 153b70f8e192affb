/*
 * Looks up a socket that belongs to another program: curl connects to a listener in the test, and
 * the peer address of the accepted connection is the source to search. The answer must carry
 * curl's path and the current user. The same socket is then searched in the procfs and netlink
 * rows, which must agree on inode and user id. Last, curl is killed and reaped, and the same
 * lookup must fail.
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

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "gtest/gtest.h"
#include "tarvex/common/process/internal/searcher_test_support.h"
#include "tarvex/common/process/internal/socket_table.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::common::process {
namespace {

using namespace testing;  // NOLINT(build/namespaces)

using internal::Protocol;

TEST(ProcessSearcher, FindsAnotherProgramsClientSocketWithPathAndUser) {
  // A TCP client of a different program: curl connecting to a listener of ours.
  std::string curl = "/usr/bin/curl";
  ASSERT_TRUE(tarvex::testing::PeerInstalled(curl));
  Fd listener = Listener(Destination(Addr("127.0.0.1"), 0));
  std::string url = "http://" + LocalOf(listener.get()).ToString() + "/";
  // The test never answers the request, so curl keeps its socket open during the lookups; "-m 20"
  // ends it after 20 seconds should an assertion leave the test before the kill.
  const char* argv[] = {"curl", "-s", "-m", "20", "-o", "/dev/null", url.c_str(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(
      ::posix_spawn(&child, curl.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  // Waiting here first keeps accept4 from blocking forever when curl fails to start or connect.
  pollfd pfd{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "curl did not connect";
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof(peer);
  Fd accepted(
      ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0);
  Destination client = FromSockaddr(peer);

  auto info = Find("tcp", client);
  ASSERT_TRUE(info.ok()) << info.error().message();
  // The exe link gives the resolved file, so the expected path is made canonical in case
  // /usr/bin/curl is itself a symbolic link.
  EXPECT_EQ(info->process_path, std::filesystem::canonical(curl).string());
  EXPECT_EQ(info->user_id, static_cast<int32_t>(::getuid()));
  EXPECT_EQ(info->user, LookupUserName(static_cast<int32_t>(::getuid())));
  EXPECT_FALSE(info->user.empty());
  EXPECT_TRUE(info->package_name.empty());

  // The procfs table, the fallback, shows the same socket.
  auto rows = internal::ProcfsRows(Protocol::kTcp, false, internal::Clock::now() + kMaxLookupTime);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  auto diag = internal::NetlinkRows(Protocol::kTcp, false, client.port,
                                    internal::Clock::now() + kMaxLookupTime);
  ASSERT_TRUE(diag.ok()) << diag.error().message();
  for (const auto& row : *diag) EXPECT_EQ(row.local_port, client.port);  // filtered by the kernel
  const auto* from_procfs = internal::SearchRows(*rows, Protocol::kTcp, client.addr, client.port);
  const auto* from_diag = internal::SearchRows(*diag, Protocol::kTcp, client.addr, client.port);
  ASSERT_NE(from_procfs, nullptr);
  ASSERT_NE(from_diag, nullptr);
  // Equal inodes prove that both sources led to one socket, not just to rows with the same
  // address.
  EXPECT_EQ(from_procfs->inode, from_diag->inode);
  EXPECT_EQ(from_procfs->uid, from_diag->uid);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Every lookup reads the table again: the socket is gone now.
  auto gone = Find("tcp", client);
  // The accepted end is still open here, but curl's end has left the established state and no
  // process holds it.
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(ErrProcessNotFound())) << gone.error().message();
}

}  // namespace
}  // namespace tarvex::common::process
