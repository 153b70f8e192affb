// RunWindowsHelper with a real release, a real owner running the release's application under
// its own uid, and a service of the test's own in place of the RPC server: what the serving
// task, the watchers and the shutdown do with the service they are given. Runs as root.
#include "core/cmd/windows-helper/helper.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/v2/qcommon/build_id.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::cmd::windows_helper {
namespace {

namespace wininstall = core::v2::wininstall;
using tarvex::testing::ReadText;
using tarvex::testing::Sha256Hex;
using tarvex::testing::Shell;
using tarvex::testing::WriteText;

// What the helper did with the service, in order.
struct Record {
  // Guards `calls`, which the serving thread and the thread inside `RunWindowsHelper` both append
  // to.
  std::mutex mu;
  std::vector<std::string> calls;
  // Shows whether the context given to `StopTunnel` carried a time limit.
  bool stop_had_deadline = false;
  // Filled by the factory lambda in `Run` before the service exists, so that `Serve` can call
  // `request_exit` through it.
  ServiceSetup setup;
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(call);
  }
};

// Records each call the helper makes, and ends or keeps up serving as the test chooses. It never
// talks to a client: a connection it accepts is dropped at once.
class FakeService final : public HelperService {
 public:
  // The modes differ in what ends the helper: `Serve` returning, an outside event such as the
  // owner's end, or an exit request made from within `Serve`.
  enum class Serving { kReturnAtOnce, kAcceptUntilClosed, kRequestExitThenAccept };
  FakeService(Record* record, Serving serving, bool busy)
      : record_(record), serving_(serving), busy_(busy) {}

  std::chrono::steady_clock::time_point LastContact() override {
    // A busy service reports contact at this very moment, so the idle watchdog never fires.
    // Otherwise the clock stands at the creation time and the limit runs out.
    return busy_ ? std::chrono::steady_clock::now() : created_;
  }
  void Serve(wininstall::VerifiedListener& listener) override {
    record_->Add("serve");
    // Leaves without recording "serve ended", which is why the first test expects three calls and
    // not four.
    if (serving_ == Serving::kReturnAtOnce) return;
    // The shutdown now runs on the other thread while this one goes on to accept.
    if (serving_ == Serving::kRequestExitThenAccept) record_->setup.request_exit();
    // Ends only when `Accept` fails, which the helper brings about by closing the listener.
    while (listener.Accept().ok()) {
    }
    record_->Add("serve ended");
  }
  tarvex::Status StopTunnel(const tarvex::Context& ctx) override {
    record_->stop_had_deadline = ctx.Deadline().has_value();
    record_->Add("stop tunnel");
    return tarvex::Ok();
  }
  // Does not end `Serve`, unlike a real server might, so the tests depend on the listener being
  // closed as well.
  void StopServer() override { record_->Add("stop server"); }

 private:
  Record* record_;
  Serving serving_;
  bool busy_;
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
};

class HelperRunTest : public ::testing::Test {
 protected:
  // Stages a complete release, opens it, makes the owner's runtime folder and starts the owner
  // last, because the owner's program is one of the staged files.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "runs as root";
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Gives a uid from 5100 to 5899 derived from the test's name: a hash with remainder 37 gives
    // 5137 and the runtime folder /run/user/5137.
    uid_ = 5100 + static_cast<uid_t>(std::hash<std::string>()(test) % 800);
    root_ = std::string(QUARN_TEST_SECURE_ROOT) + "/" + test;
    runtime_ = "/run/user/" + std::to_string(uid_);
    // Leftovers of an earlier run must go first, since the `mkdir` of the runtime folder below
    // fails if it already exists.
    Shell("rm -rf " + root_ + " " + runtime_);
    auto dir = wininstall::ReleaseDir(root_, core::v2::qcommon::kBuildIdentifier);
    ASSERT_TRUE(dir.ok()) << root_;
    dir_ = *dir;
    const std::string secure = QUARN_TEST_SECURE_ROOT;
    // Only this test's own tree is changed recursively: the other cases run as parallel
    // processes and remove theirs under the same root meanwhile.
    ASSERT_TRUE(Shell("mkdir -p " + dir_ + " && chmod -R 755 " + root_ + " && chmod 755 " + secure +
                      " $(dirname " + secure + ") $(dirname $(dirname " + secure +
                      ")) && cp /usr/bin/sleep " + dir_ + "/QuarnVPN"));
    WriteText(dir_ + "/QuarnVPNHelper", "helper");
    WriteText(dir_ + "/libquarnvpn-core.so", "core");
    std::string files;
    // Builds one manifest entry per staged file, with a comma before all but the first. The hash
    // and size come from the bytes on disk, so the files must be written before this. The entry of
    // "libquarnvpn-core.so" has size 4, the length of "core".
    for (const char* name : {"QuarnVPN", "QuarnVPNHelper", "libquarnvpn-core.so"}) {
      std::string content = ReadText(dir_ + "/" + name);
      files += std::string(files.empty() ? "" : ",") + R"({"path":")" + name + R"(","sha256":")" +
               Sha256Hex(content) + R"(","size":)" + std::to_string(content.size()) + "}";
    }
    WriteText(dir_ + "/release.json", R"({"version":1,"build":")" +
                                          std::string(core::v2::qcommon::kBuildIdentifier) +
                                          R"(","files":[)" + files + "]}");
    // The manifest has to be in place by now, as the release is opened from this folder.
    auto locked = wininstall::OpenReleaseIn(root_, core::v2::qcommon::kBuildIdentifier,
                                            dir_ + "/QuarnVPNHelper", false);
    ASSERT_TRUE(locked.ok()) << "the staged release under " << root_
                             << " was refused: are its folders root's and closed to others?";
    release_ = std::move(*locked);
    ::mkdir("/run/user", 0755);
    // Mode 0700 and the change of ownership leave the folder to the owner's uid alone, apart from
    // root.
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime_.c_str(), uid_, uid_), 0);
    StartOwner();
  }
  // gtest calls this even after a fatal failure in `SetUp`, so each step has to cope with a
  // fixture that is only partly set up. The owner is stopped before the folder with its program is
  // removed.
  void TearDown() override {
    StopOwner();
    release_.Close();
    Shell("rm -rf " + root_ + " " + runtime_);
  }

  // The release's application, running as the owner's uid.
  void StartOwner() {
    owner_pid_ = ::fork();
    if (owner_pid_ == 0) {
      // The groups and gid are dropped before the uid, because a process that has given up root
      // may no longer change them.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid_, uid_, uid_) != 0 ||
          ::setresuid(uid_, uid_, uid_) != 0) {
        ::_exit(2);
      }
      // This is the copy of `sleep`, so the argument 300 keeps the owner alive for 300 seconds
      // unless `StopOwner` ends it sooner.
      const std::string image = dir_ + "/QuarnVPN";
      ::execl(image.c_str(), "QuarnVPN", "300", static_cast<char*>(nullptr));
      ::_exit(3);
    }
    const std::string exe = "/proc/" + std::to_string(owner_pid_) + "/exe";
    // Until `execl` has run, the link still names the test program, and the helper's image check
    // would refuse the owner. The wait is at most 200 times 10 ms, about 2 s.
    for (int i = 0; i < 200; ++i) {
      char buf[4096];
      ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
      // `readlink` adds no terminating zero, so the string is built from the returned length.
      if (n > 0 && std::string(buf, static_cast<size_t>(n)) == dir_ + "/QuarnVPN") break;
      ::usleep(10000);
    }
    auto owner = wininstall::OwnerProcess::Open(static_cast<uint64_t>(owner_pid_));
    ASSERT_TRUE(owner.ok());
    // Together with the pid this identifies the owner, and `RunWindowsHelper` compares it with
    // what it reads itself.
    owner_start_ = *wininstall::ProcessCreation(*owner);
  }
  void StopOwner() {
    // Makes a second call harmless, as when a test stops the owner before `TearDown` does. It also
    // matters for the value -1, with which `kill` would signal every process it may reach.
    if (owner_pid_ <= 0) return;
    ::kill(owner_pid_, SIGKILL);
    ::waitpid(owner_pid_, nullptr, 0);
    owner_pid_ = -1;
  }

  // For uid 5137 and pid 4242 this is /run/user/5137/QuarnVPN-helper-4242-1.sock.
  std::string Pipe() const {
    return runtime_ + "/QuarnVPN-helper-" + std::to_string(owner_pid_) + "-1.sock";
  }

  // Blocks until the helper has shut down, so a test that must act meanwhile calls it from another
  // thread.
  tarvex::Status Run(Record* record, FakeService::Serving serving, bool busy) {
    return RunWindowsHelper(Pipe(), static_cast<uint32_t>(owner_pid_), owner_start_, &release_,
                            NewEngine, [=](ServiceSetup setup) {
                              record->setup = setup;
                              return tarvex::Result<std::unique_ptr<HelperService>>(
                                  std::make_unique<FakeService>(record, serving, busy));
                            });
  }

  uid_t uid_ = 0;
  std::string root_;
  std::string dir_;
  std::string runtime_;
  wininstall::Locked release_;
  pid_t owner_pid_ = -1;
  uint64_t owner_start_ = 0;
};

TEST_F(HelperRunTest, ServingThatEndsEndsTheHelperThroughTheShutdownSteps) {
  Record record;
  tarvex::Status s = Run(&record, FakeService::Serving::kReturnAtOnce, true);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Read without the lock, because the serving thread has been joined by the time `Run` returns.
  EXPECT_EQ(record.calls, (std::vector<std::string>{"serve", "stop tunnel", "stop server"}));
  EXPECT_TRUE(record.stop_had_deadline);
  EXPECT_EQ(record.setup.release, &release_);
  ASSERT_NE(record.setup.owner, nullptr);
  EXPECT_EQ(record.setup.owner->pid(), owner_pid_);
  EXPECT_TRUE(static_cast<bool>(record.setup.factory));
  EXPECT_NE(::access(Pipe().c_str(), F_OK), 0) << "socket file left behind";
}

// Since the fake's `StopServer` only records, "serve ended" can appear only if the helper closes
// the listener before it joins the serving thread.
TEST_F(HelperRunTest, AnExitRequestClosesTheListenerUnderTheServer) {
  Record record;
  tarvex::Status s = Run(&record, FakeService::Serving::kRequestExitThenAccept, true);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The server is stopped before the listener closes, and serving ends after both.
  ASSERT_EQ(record.calls.size(), 4u);
  EXPECT_EQ(record.calls[0], "serve");
  EXPECT_EQ(record.calls[1], "stop tunnel");
  EXPECT_EQ(record.calls[2], "stop server");
  EXPECT_EQ(record.calls[3], "serve ended");
}

TEST_F(HelperRunTest, TheOwnersEndEndsABusyHelper) {
  Record record;
  auto run = std::async(std::launch::async, [&] {
    return Run(&record, FakeService::Serving::kAcceptUntilClosed, true);
  });
  // The socket file shows that the start-up checks have passed. The wait is at most 500 times 10
  // ms, about 5 s.
  for (int i = 0; i < 500 && ::access(Pipe().c_str(), F_OK) != 0; ++i) ::usleep(10000);
  ASSERT_EQ(::access(Pipe().c_str(), F_OK), 0) << "the helper never listened";
  // With a busy service that keeps accepting, the owner watch is what has to end the helper here.
  StopOwner();
  tarvex::Status s = run.get();
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(record.calls.size(), 4u);
  EXPECT_EQ(record.calls[1], "stop tunnel");
}

TEST_F(HelperRunTest, AReleaseWithoutTheApplicationServesNobody) {
  Record record;
  // The release records no application when the manifest lists none under its exact name;
  // a release opened that way serves nobody.
  wininstall::Locked empty;
  tarvex::Status s =
      RunWindowsHelper(Pipe(), static_cast<uint32_t>(owner_pid_), owner_start_, &empty, NewEngine,
                       [&](ServiceSetup) -> tarvex::Result<std::unique_ptr<HelperService>> {
                         // Would leave a trace if the helper got as far as making a service. The
                         // image check comes before both the listener and the factory, so neither
                         // a call nor a socket file is expected.
                         record.Add("made");
                         return std::unique_ptr<HelperService>();
                       });
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(record.calls.empty());
  EXPECT_NE(::access(Pipe().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace core::cmd::windows_helper
