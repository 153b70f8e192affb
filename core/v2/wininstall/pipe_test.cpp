/*
 * Checks which socket paths are taken as endpoints, which peer of a Unix socket is accepted, and
 * what an interruptible wait returns. The peer test runs against the kernel: a socket pair made by
 * this process reports this process as the peer, so owner and uid can be varied one at a time
 * around a known good combination. The tests share no state and can run in any order.
 */
#include "core/v2/wininstall/pipe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/v2/wininstall/errors.h"

namespace core::v2::wininstall {
namespace {

TEST(ValidEndpointTest, TakesTheExactForm) {
  for (const char* ok : {"/run/user/1000/QuarnVPN-helper-1-2.sock",
                         "/run/user/1/QuarnVPN-helper-4194304-1766170000123456789.sock"}) {
    EXPECT_TRUE(ValidEndpoint(ok)) << ok;
  }
  // With this number the path has the right form but is 118 bytes long, past the 108 bytes of
  // `sun_path` on Linux, so length alone must refuse it.
  const std::string long_number(80, '9');
  for (const std::string bad : {
           std::string("/run/user/1000/QuarnVPN-helper-1-2"),
           std::string("/run/user/1000/QuarnVPN-helper-1-2.sock/"),
           std::string("x/run/user/1000/QuarnVPN-helper-1-2.sock"),
           std::string("/run/user/1000/QuarnVPN-helper-1a-2.sock"),
           std::string("/run/user/1000/QuarnVPN-helper-1-b2.sock"),
           std::string("/run/user/1000/QuarnVPN-helper--2.sock"),
           std::string("/run/user/1000/QuarnVPN-helper-1-.sock"),
           std::string("/run/user/1000/quarnvpn-helper-1-2.sock"),
           std::string("/run/user//QuarnVPN-helper-1-2.sock"),
           std::string("/run/user/10x0/QuarnVPN-helper-1-2.sock"),
           std::string("/run/user/1000/../0/QuarnVPN-helper-1-2.sock"),
           std::string("\\\\.\\pipe\\QuarnVPN-helper-1-2"),
           "/run/user/1000/QuarnVPN-helper-1-" + long_number + ".sock",  // no room in sun_path
           std::string(""),
       }) {
    EXPECT_FALSE(ValidEndpoint(bad)) << bad;
  }
}

TEST(VerifyClientTest, TakesOnlyTheOwnerAsPeer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  auto self = OwnerProcess::Open(static_cast<uint64_t>(::getpid()));
  // The parent is a second live process, so "another process" below fails on a mismatch and not
  // because its owner could not be opened.
  auto parent = OwnerProcess::Open(static_cast<uint64_t>(::getppid()));
  ASSERT_TRUE(self.ok());
  ASSERT_TRUE(parent.ok());
  // The good combination has to pass first; each refusal below then comes from the one argument
  // that differs.
  EXPECT_TRUE(VerifyClient(a.get(), *self, ::geteuid()).ok());
  struct Case {
    const char* what;
    int fd;
    const OwnerProcess* owner;
    uid_t uid;
  } cases[] = {
      {"another uid", a.get(), &*self, ::geteuid() + 1},
      {"another process", a.get(), &*parent, ::geteuid()},
      {"no connection", -1, &*self, ::geteuid()},
  };
  for (const auto& c : cases) {
    auto s = VerifyClient(c.fd, *c.owner, c.uid);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_TRUE(s.error().Is(ErrHelperOperation())) << c.what;
  }
  // An owner that was never opened must be refused although the connection and the uid are right.
  OwnerProcess none;
  EXPECT_FALSE(VerifyClient(a.get(), none, ::geteuid()).ok());
}

TEST(SleepOrDoneTest, EndsWithItsContext) {
  auto [ctx, cancel] = tarvex::WithCancel(tarvex::Context::Background());
  EXPECT_FALSE(SleepOrDone(ctx, std::chrono::milliseconds(1)));
  cancel();
  // True means the context ended. If cancellation went unnoticed, this call would block for an
  // hour.
  EXPECT_TRUE(SleepOrDone(ctx, std::chrono::hours(1)));
}

}  // namespace
}  // namespace core::v2::wininstall
