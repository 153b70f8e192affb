/*
 * Exercises the reading of a process's start time, the choice of accounts that may own the helper,
 * and the handle kept on a live process. The first two groups feed fixed text and a temporary
 * file. The process tests fork a child that merely waits, so that they can end it, with or without
 * reaping it, at a chosen moment.
 */
#include "core/v2/wininstall/owner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/v2/wininstall/errors.h"
#include "tarvex/testing/files_test_support.h"

namespace core::v2::wininstall {
namespace {

using tarvex::testing::TempDir;
using tarvex::testing::WriteText;

TEST(ParseStartTimeTest, ReadsTheTwentySecondField) {
  // Counted after the last closing parenthesis, S is field 3 and 21 is field 21, so 424242 lands
  // on field 22.
  const std::string tail = " S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 424242 23 24\n";
  EXPECT_EQ(*ParseStartTime("77 (sleep)" + tail), 424242u);
  // The command name may hold spaces and parentheses of its own.
  EXPECT_EQ(*ParseStartTime("77 (a b) (c)" + tail), 424242u);
  // This is 2^64 - 1, the largest value that fits, and it also ends the text with no newline or
  // later field.
  EXPECT_EQ(*ParseStartTime(
                "77 (x) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 18446744073709551615"),
            18446744073709551615u);
  // In turn: too few fields, no command name, a letter inside the number, 2^64 (one too many for
  // 64 bits) and a negative number.
  for (const std::string bad :
       std::vector<std::string>{"77 (sleep) S 1 2 3", "no parenthesis",
                                "77 (x) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 12x4 23",
                                "77 (x) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 "
                                "18446744073709551616 23",
                                "77 (x) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 -5 23"}) {
    auto got = ParseStartTime(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(got.error().Is(ErrHelperOperation()));
  }
}

TEST(OwnerAccountTest, TakesLoginAccountsOnly) {
  EXPECT_EQ(UidMinFrom(""), 1000u);
  EXPECT_EQ(UidMinFrom("# UID_MIN 10\nUID_MIN\t\t 500\nUID_MAX 60000\n"), 500u);
  EXPECT_EQ(UidMinFrom("UID_MIN many\n"), 1000u);
  TempDir dir;
  WriteText(dir.File("login.defs"), "UID_MIN 2000\n");
  const std::string missing = dir.File("missing");
  // A null `defs` selects the file written above with its minimum of 2000, so 1500 fails there;
  // `missing` falls back to 1000. 65534 and -1 are refused although they exceed the minimum.
  struct Case {
    uid_t uid;
    const std::string* defs;
    bool ok;
  } cases[] = {
      {1000, &missing, true},
      {999, &missing, false},
      {0, &missing, false},
      {65534, &missing, false},
      {static_cast<uid_t>(-1), &missing, false},
      {60000, &missing, true},
      {1500, nullptr, false},
      {2000, nullptr, true},
  };
  const std::string defs = dir.File("login.defs");
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyOwnerAccount(c.uid, c.defs ? *c.defs : defs).ok(), c.ok) << c.uid;
  }
}

class ChildProcess {
 public:
  ChildProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~ChildProcess() { Kill(true); }
  pid_t pid() const { return pid_; }
  // Ends the child; a zombie until reaped.
  void Kill(bool reap) {
    // Guards a failed fork and a second call: kill with pid -1 would signal every process the test
    // may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    if (reap) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_;
};

TEST(OwnerProcessTest, FollowsTheHeldProcess) {
  ChildProcess child;
  ASSERT_GT(child.pid(), 0);
  auto owner = OwnerProcess::Open(static_cast<uint64_t>(child.pid()));
  ASSERT_TRUE(owner.ok());
  EXPECT_TRUE(ProcessAlive(*owner));
  auto self = OwnerProcess::Open(static_cast<uint64_t>(::getpid()));
  ASSERT_TRUE(self.ok());
  auto created = ProcessCreation(*owner);
  auto self_created = ProcessCreation(*self);
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(self_created.ok());
  EXPECT_GE(*created, *self_created);  // a child starts after its parent
  EXPECT_EQ(*ProcessUid(*owner), ::geteuid());

  child.Kill(false);  // ended, not yet reaped: the pid is still taken, the process gone
  ::waitid(P_PID, static_cast<id_t>(child.pid()), nullptr, WEXITED | WNOWAIT);
  // WNOWAIT waited for the exit but left the zombie in place, so a check that the pid merely
  // exists would still succeed here.
  EXPECT_FALSE(ProcessAlive(*owner));
  EXPECT_FALSE(ProcessCreation(*owner).ok());
  EXPECT_FALSE(ProcessUid(*owner).ok());
  EXPECT_FALSE(ProcessAlive(OwnerProcess()));
}

TEST(OwnerProcessTest, RefusesIdsThatNameNoProcess) {
  ChildProcess child;
  // Copied first, because `Kill(true)` resets the stored pid to -1.
  pid_t gone = child.pid();
  child.Kill(true);
  // Cut to 32 bits, 4294967296 would become 0 and 4294967295 would become -1, so the range has to
  // be checked before narrowing.
  for (uint64_t pid :
       {uint64_t{0}, static_cast<uint64_t>(gone), uint64_t{4294967296}, uint64_t{4294967295}}) {
    auto owner = OwnerProcess::Open(pid);
    ASSERT_FALSE(owner.ok()) << pid;
    EXPECT_TRUE(owner.error().Is(ErrHelperOperation()));
  }
}

}  // namespace
}  // namespace core::v2::wininstall
