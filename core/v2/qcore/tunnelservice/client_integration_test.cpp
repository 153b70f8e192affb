// The helper client against a same-user stand-in for the helper (tests/tools/helper-standin),
// started in place of the elevated launch as an ordinary account of its own.

#include "core/v2/qcore/tunnelservice/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/v2/qcommon/build_id.h"
#include "core/v2/wininstall/owner.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcore::tunnelservice {
namespace {

constexpr char kFailed[] = "Windows TUN helper operation failed";

// Gives a test an account and a runtime folder of its own and remembers the processes it launched.
// Root is needed because the fixture hands the folder to another uid and the forked child changes
// to that uid.
class HelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "runs as root, to start the stand-in as an account of its own";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The uid lies in 5100 to 5899 and comes from the test's name, so tests running side by side
    // seldom share a folder. A hash of 1234 gives 1234 % 800 = 434 and uid 5534.
    uid_ = 5100 + static_cast<uid_t>(std::hash<std::string>()(info->name()) % 800);
    folder_ = "/run/user/" + std::to_string(uid_);
    ::mkdir("/run/user", 0755);
    // A folder left over from a run that was cut short would make the mkdir below fail.
    tarvex::testing::Shell("rm -rf " + folder_);
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder_.c_str(), uid_, uid_), 0);
  }
  void TearDown() override {
    for (pid_t pid : launched_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    tarvex::testing::Shell("rm -rf " + folder_);
  }

  // Starts the stand-in as uid_ with the helper's arguments and `mode`.
  Launcher StandIn(const std::string& mode) {
    // The launcher keeps `this`, so it must not run after the fixture is gone; `mode` is copied
    // and may be a temporary.
    return [this, mode](const tarvex::Context&,
                        const std::string& pipe) -> tarvex::Result<std::unique_ptr<OwnedProcess>> {
      std::string owner = std::to_string(::getpid());
      pid_t pid = ::fork();
      if (pid == 0) {
        ::setenv("QUARN_STANDIN_MODE", mode.c_str(), 1);
        // The group changes first, because once setuid has given up root, setgid would be refused.
        // Exit code 3 means the account change failed, 4 that the program could not be run.
        if (::setgid(uid_) != 0 || ::setuid(uid_) != 0) ::_exit(3);
        ::execl(QUARN_HELPER_STANDIN, QUARN_HELPER_STANDIN, "--pipe", pipe.c_str(), "--owner",
                owner.c_str(), "--owner-start", "1", static_cast<char*>(nullptr));
        ::_exit(4);
      }
      if (pid < 0) return tarvex::Error::New("fork");
      // Recorded before the process is opened, so TearDown still ends and reaps the child when
      // Open fails.
      launched_.push_back(pid);
      auto process = wininstall::OwnerProcess::Open(static_cast<uint64_t>(pid));
      if (!process.ok()) return process.error();
      return std::make_unique<OwnedProcess>(std::move(*process), wininstall::Locked());
    };
  }
  SessionOptions Options(const std::string& mode) {
    SessionOptions options;
    options.launcher = StandIn(mode);
    // Must be the uid the child changes to in StandIn.
    options.owner_uid = uid_;
    return options;
  }
  // Whether the last launched stand-in has ended (and was reaped).
  bool LastEnded() {
    if (launched_.empty()) return false;
    pid_t pid = launched_.back();
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    // With WNOHANG a running child gives 0 and kill with signal 0 succeeds, so the answer is
    // false. ECHILD means that someone else, such as the session, has already reaped it.
    return got == pid || (got < 0 && errno == ECHILD) || ::kill(pid, 0) != 0;
  }

  uid_t uid_ = 0;
  std::string folder_;
  std::vector<pid_t> launched_;
};

TEST_F(HelperClientTest, UntrustworthyHelpersAreEndedAndRefused) {
  const char* modes[] = {"status-running", "port-nonzero", "other-build", "header-twice",
                         "open-to-others", "decoy"};
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    auto made = NewSession(tarvex::Context::Background(), nullptr, Options(mode));
    EXPECT_EQ(made.session, nullptr);
    ASSERT_FALSE(made.status.ok());
    EXPECT_EQ(made.status.error().message(), kFailed);
    // LastEnded doesn't wait, so this holds only if NewSession has ended the helper by the time it
    // returns the failure.
    EXPECT_TRUE(LastEnded());
  }
}

// Standard output of `fn`, caught in a file.
template <class F>
std::string StdoutOf(F fn) {
  // Text already buffered would otherwise be written into the file and counted as output of `fn`.
  std::fflush(stdout);
  char path[] = "/tmp/helper-client-out-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  fn();
  // Flushed while descriptor 1 still points at the file; after the switch back the buffered text
  // would go to the real output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  // Both descriptors share one file offset, which the writes left at the end, hence the seek to 0
  // before reading.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fd);
  return text;
}

TEST_F(HelperClientTest, VerifiedStartPrintsOneSecurityLine) {
  auto made = NewSession(tarvex::Context::Background(), nullptr, Options("good"));
  ASSERT_TRUE(made.status.ok());
  ASSERT_NE(made.session, nullptr);
  ::tunnelservice::TunnelStartRequest request;
  request.set_server_port(2080);
  request.set_strict_route(true);
  request.set_stack("gvisor");
  tarvex::Status started;
  std::string out = StdoutOf([&] { started = made.session->Start({}, request); });
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(out.rfind("QUARN_SECURITY ", 0), 0u) << out;
  // The first newline is also the last character, so exactly one line was printed.
  ASSERT_EQ(out.find('\n'), out.size() - 1) << out;
  // The prefix with its space is 15 characters. Parsing from there tolerates the final newline,
  // while the comparison below cuts it off too: 15 + 1 = 16.
  auto j = nlohmann::json::parse(out.substr(15));
  EXPECT_EQ(j.dump(), out.substr(15, out.size() - 16));  // keys come sorted
  EXPECT_EQ(j["event"], "WINDOWS_TUN_VERIFIED");
  EXPECT_EQ(j["helperPid"], made.session->helper_pid());
  EXPECT_EQ(j["ownerPid"], ::getpid());
  EXPECT_EQ(j["port"], 2080);
  EXPECT_EQ(j["build"], std::string(qcommon::kBuildIdentifier));
  EXPECT_TRUE(made.session->Healthy({}));

  ASSERT_TRUE(made.session->Stop({}).ok());
  ASSERT_TRUE(made.session->Close({}).ok());
  EXPECT_TRUE(LastEnded());
}

TEST_F(HelperClientTest, WrongDriverVersionFailsTheStart) {
  auto made = NewSession(tarvex::Context::Background(), nullptr, Options("driver-version"));
  // The session itself is made without complaint in this mode; the driver's version comes to light
  // in Start.
  ASSERT_TRUE(made.status.ok());
  ::tunnelservice::TunnelStartRequest request;
  request.set_server_port(2080);
  std::string out;
  tarvex::Status started;
  out = StdoutOf([&] { started = made.session->Start({}, request); });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), kFailed);
  // The line announces a verified start, so a refused one must not print it.
  EXPECT_EQ(out.find("QUARN_SECURITY"), std::string::npos);
  ASSERT_TRUE(made.session->Close({}).ok());
  EXPECT_TRUE(LastEnded());
}

TEST_F(HelperClientTest, HelperEndingWhileRunningIsReportedOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int crashes = 0;
  // The callback refers to `mu`, `cv` and `crashes`, so they are declared before the session and
  // outlive it.
  auto made = NewSession(
      tarvex::Context::Background(),
      [&] {
        std::lock_guard lock(mu);
        ++crashes;
        cv.notify_all();
      },
      Options("good"));
  ASSERT_TRUE(made.status.ok());
  ::tunnelservice::TunnelStartRequest request;
  request.set_server_port(2080);
  StdoutOf([&] { ASSERT_TRUE(made.session->Start({}, request).ok()); });
  ::kill(made.session->helper_pid(), SIGKILL);
  {
    std::unique_lock lock(mu);
    // The predicate covers a callback that ran before the wait began; a bare wait would then miss
    // the notification.
    cv.wait(lock, [&] { return crashes > 0; });
  }
  EXPECT_FALSE(made.session->Healthy({}));
  // The count is read after Close, so a second report made while closing would show up as 2.
  EXPECT_TRUE(made.session->Close({}).ok());
  std::lock_guard lock(mu);
  EXPECT_EQ(crashes, 1);
}

}  // namespace
}  // namespace core::v2::qcore::tunnelservice
