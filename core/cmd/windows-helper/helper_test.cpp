/*
 * Checks the exit signal and the refusals of `RunWindowsHelper` without a staged release or a
 * separate owner: the test process names itself as the owner. No row is meant to get past the
 * start-up checks, so no service is made.
 */
#include "core/cmd/windows-helper/helper.h"

#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/v2/wininstall/errors.h"

namespace core::cmd::windows_helper {
namespace {

namespace wininstall = core::v2::wininstall;

TEST(ExitSignalTest, TheFirstRequestWakesEveryWaiter) {
  ExitSignal exit;
  EXPECT_FALSE(exit.requested());
  auto a = std::async(std::launch::async, [&] { exit.Wait(); });
  auto b = std::async(std::launch::async, [&] { exit.Wait(); });
  // The waiters may start before or after this request, and both orders must end. The second
  // request shows that repeating it is harmless.
  exit.Request();
  exit.Request();
  a.get();
  b.get();
  EXPECT_TRUE(exit.requested());
  exit.Wait();  // returns at once once requested
}

// Returns 0 when the process cannot be opened or read, which the caller rules out before it uses
// the value.
uint64_t OwnStartTime() {
  auto self = wininstall::OwnerProcess::Open(static_cast<uint64_t>(::getpid()));
  return self.ok() ? wininstall::ProcessCreation(*self).value_or(0) : 0;
}

TEST(RunWindowsHelperTest, StartUpChecksFailWithTheOneError) {
  const std::string pipe = "/run/user/1000/QuarnVPN-helper-1-2.sock";
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const uint64_t start = OwnStartTime();
  ASSERT_NE(start, 0u);
  wininstall::Locked unopened;  // records no application: no owner's image matches it
  // Each row spoils one argument and `what` names it in failure messages. All rows but the one
  // without a release pass `unopened`, so even correct arguments stop at the image check.
  struct Case {
    const char* what;
    std::string pipe;
    uint32_t owner;
    uint64_t owner_start;
    const wininstall::Locked* release;
    EngineFactory factory;
  } cases[] = {
      {"an invalid pipe name", "\\\\.\\pipe\\QuarnVPN-helper-1-2", self, start, &unopened,
       NewEngine},
      {"no owner", pipe, 0, start, &unopened, NewEngine},
      {"no factory", pipe, self, start, &unopened, nullptr},
      {"an owner that does not exist", pipe, 4194304 + 1, start, &unopened, NewEngine},
      {"a creation time one unit later", pipe, self, start + 1, &unopened, NewEngine},
      {"a creation time one unit earlier", pipe, self, start - 1, &unopened, NewEngine},
      {"no release", pipe, self, start, nullptr, NewEngine},
      {"an owner that is not the release's application", pipe, self, start, &unopened, NewEngine},
  };
  for (const auto& c : cases) {
    auto s = RunWindowsHelper(c.pipe, c.owner, c.owner_start, c.release, c.factory);
    ASSERT_FALSE(s.ok()) << c.what;
    // Compares the error itself, so a refusal with a different error fails too.
    EXPECT_TRUE(s.error() == wininstall::ErrHelperOperation())
        << c.what << ": " << s.error().message();
  }
}

}  // namespace
}  // namespace core::cmd::windows_helper
