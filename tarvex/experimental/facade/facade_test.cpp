/*
 * Exercises the facade against the real file system, sockets and clock, from stored settings and
 * file ownership up to building, starting and closing a whole service. Setup stores process-wide
 * settings that CurrentSettings reads back and NewQService builds from, so the service tests store
 * theirs before each test and replace them afterwards. Tests that write files do so below a
 * TempDir, which deletes its tree when destroyed. Owner changes are checked only as root, and the
 * timer and hanging-close tests depend on real elapsed time.
 */
#include "tarvex/experimental/facade/facade.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/common/conntrack/killer.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/experimental/deprecated/manager.h"
#include "tarvex/experimental/facade/deprecated_manager.h"
#include "tarvex/experimental/facade/file_manager.h"
#include "tarvex/experimental/facade/platform_stub.h"
#include "tarvex/inbound/inbound.h"
#include "tarvex/log/file_service.h"

namespace tarvex::experimental::facade {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class TempDir {
 public:
  // A death-test child runs the whole test again and ends without destructors: it makes its
  // folder inside the parent's (kChildRoot), which the parent removes.
  TempDir() {
    const char* root = std::getenv(kChildRoot);
    // mkdtemp writes the name it picks over the six X characters in place, so it needs a mutable
    // string and not a literal.
    std::string tmpl = std::string(root != nullptr ? root : "/tmp") + "/facade-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  // Environment variable that carries the parent's folder to the death-test child.
  // CloseThatHangsEndsTheProcess sets it just before EXPECT_EXIT and unsets it afterwards, so
  // other tests go on using /tmp.
  static constexpr char kChildRoot[] = "FACADE_TEST_CHILD_ROOT";
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The mask drops the file type and keeps the permission bits: an st_mode of 040700 gives 0700. A
// failed stat gives 0, so a missing path simply fails the comparison with 0700 or 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A parse error is recorded without ending the test, because the fatal ASSERT macros cannot be
// used in a function that returns a value. The caller then goes on with default options.
option::Options Parse(const std::string& text) {
  auto parsed = option::ParseOptions(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  return parsed.ok() ? *parsed : option::Options();
}

// ---- Setup ----

TEST(SetupTest, FoldersAndOwner) {
  TempDir dir;
  SetupSettings s;
  s.base_folder = dir.path() + "/base";
  s.working_folder = dir.path() + "/work/deep";
  s.temp_folder = dir.path() + "/tmp";
  s.start_on_own_task = true;
  ASSERT_TRUE(facade::Setup(s).ok());
  Settings now = CurrentSettings();
  // No user name was given, so both ids stay at -1, the value that chown takes as "leave this id
  // unchanged".
  EXPECT_EQ(now.user_id, static_cast<uid_t>(-1));
  EXPECT_EQ(now.group_id, static_cast<gid_t>(-1));
  EXPECT_TRUE(now.start_on_own_task);
  EXPECT_EQ(now.working_folder, s.working_folder);
  // Created owner-only with their parents; the base folder is left alone.
  EXPECT_EQ(ModeOf(s.working_folder), 0700u);
  EXPECT_EQ(ModeOf(s.temp_folder), 0700u);
  EXPECT_FALSE(std::filesystem::exists(s.base_folder));

  // An unknown account fails; the folders are stored, ids and flags stay.
  SetupSettings bad = s;
  bad.working_folder = dir.path() + "/other";
  bad.user_name = "no-such-user-quarn";
  // The opposite of the stored true: if a failing Setup stored the flags before the account
  // lookup, the check below would see false.
  bad.start_on_own_task = false;
  EXPECT_EQ(facade::Setup(bad).error().message(), "user: unknown user no-such-user-quarn");
  now = CurrentSettings();
  EXPECT_EQ(now.working_folder, bad.working_folder);
  EXPECT_TRUE(now.start_on_own_task);
  // The new path is stored, yet no folder appears: the failed lookup ends Setup before it creates
  // anything.
  EXPECT_FALSE(std::filesystem::exists(bad.working_folder));

  SetupSettings root = s;
  root.user_name = "root";
  ASSERT_TRUE(facade::Setup(root).ok());
  EXPECT_EQ(CurrentSettings().user_id, 0u);
  EXPECT_EQ(CurrentSettings().group_id, 0u);
  // The stored settings outlive this test, so storing s again keeps the root ids from reaching
  // tests that run later in the same process.
  ASSERT_TRUE(facade::Setup(s).ok());
}

// ---- FileManager ----

TEST(FileManagerTest, ResolvesAndHandsNewFilesToTheOwner) {
  TempDir dir;
  // With both ids at -1 owner changes are off, so this part needs no root. The empty temporary
  // folder makes the constructor fall back to the system's.
  FileManager plain(dir.path(), "", static_cast<uid_t>(-1), static_cast<gid_t>(-1));
  EXPECT_EQ(plain.ResolvePath("cache.db"), dir.path() + "/cache.db");
  EXPECT_EQ(plain.ResolvePath("/etc/x"), "/etc/x");
  EXPECT_FALSE(plain.temp_folder().empty());
  // OpenFile creates the file but not its parents, so the absent folder gives ENOENT. The message
  // carries the resolved path, not the relative one passed in.
  auto missing = plain.OpenFile("absent/x", O_RDWR | O_CREAT, 0600);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.path() + "/absent/x: No such file or directory");

  // Only the checks below this line are skipped; the path checks above have run for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  // chown takes plain numbers and needs no account behind them. Neither id is 0, so a file that
  // was not handed over would show up as still owned by root.
  FileManager owned(dir.path(), dir.path(), 4242, 4343);
  auto fd = owned.OpenFile("new.db", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ::close(*fd);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/new.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file keeps its owner.
  int own = ::open((dir.path() + "/mine").c_str(), O_RDWR | O_CREAT, 0600);
  ::close(own);
  // The exclusive first try fails with EEXIST and the second open drops O_CREAT, so Chown is not
  // reached although the flags ask for creation.
  fd = owned.OpenFile("mine", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(fd.ok());
  ::close(*fd);
  ASSERT_EQ(::stat((dir.path() + "/mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The components of the test folder exist already and are left alone; "a" and then "a/b" are
  // created, and each is handed to 4242.
  ASSERT_TRUE(owned.MkdirAll("a/b", 0700).ok());
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
}

// ---- deprecation notes, memory limit, platform stub ----

TEST(DeprecatedManagerTest, KeepsFirstReportOfEachNoteAndEmptiesOnGet) {
  DeprecatedManager manager;
  manager.ReportDeprecated(deprecated::OptionGEOIP());
  manager.ReportDeprecated(deprecated::OptionGEOSITE());
  manager.ReportDeprecated(deprecated::OptionGEOIP());
  // Notes count as duplicates only when more than the name matches: the repeated geoip report is
  // dropped, but the same note with another link is kept. Four reports therefore leave three
  // notes, in the order they first came.
  auto changed = deprecated::OptionGEOIP();
  changed.migration_link = "elsewhere";
  manager.ReportDeprecated(changed);
  auto notes = manager.Get();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].name, "geoip");
  EXPECT_EQ(notes[1].name, "geosite");
  EXPECT_EQ(notes[2].migration_link, "elsewhere");
  EXPECT_TRUE(manager.Get().empty());
}

TEST(SetMemoryLimitTest, OnThenOffLeavesTheGuardOff) {
  SetMemoryLimit(true);
  EXPECT_TRUE(common::conntrack::KillerEnabled());
  EXPECT_EQ(common::conntrack::MemoryLimit(), uint64_t{1} << 30);
  SetMemoryLimit(false);
  EXPECT_FALSE(common::conntrack::KillerEnabled());
  // Switching off does not reset the limit, which stays at 1 << 30 = 1073741824 bytes (1 GiB). The
  // change shows in KillerEnabled alone.
  EXPECT_EQ(common::conntrack::MemoryLimit(), uint64_t{1} << 30);
}

TEST(PlatformStubTest, Answers) {
  auto stub = NewPlatformInterfaceStub();
  EXPECT_TRUE(stub->UsePlatformAutoDetectInterfaceControl());
  EXPECT_TRUE(stub->UsePlatformDefaultInterfaceMonitor());
  EXPECT_TRUE(stub->UsePlatformInterfaceGetter());
  EXPECT_FALSE(stub->UnderNetworkExtension());
  EXPECT_TRUE(stub->AutoDetectInterfaceControl(3).ok());
  auto found = stub->FindProcessInfo(Context::Background(), "tcp", Destination(), Destination());
  EXPECT_EQ(found.error().message(), "invalid argument");
  // Besides the text, the error has to carry the code, so that callers can test for it without
  // comparing messages.
  EXPECT_TRUE(found.error().Is(std::make_error_code(std::errc::invalid_argument)));
}

// ---- PauseTimer ----

TEST(PauseTimerTest, OnlyTheLastArmFires) {
  // The callback runs while this thread sleeps, so the count is shared between threads and must be
  // atomic. It is declared before the timer and therefore outlives it.
  std::atomic<int> fired{0};
  PauseTimer timer([&] { ++fired; });
  timer.Arm(std::chrono::milliseconds(100));
  timer.Arm(std::chrono::milliseconds(400));
  // 250 ms lies between the two deadlines: a first arm still pending would have fired at 100 ms,
  // and the second is due at 400 ms. The next sleep ends at about 750 ms, late enough to see one
  // firing and to catch a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(fired.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(fired.load(), 1);
  timer.Arm(std::chrono::milliseconds(100));
  // Stop comes well before the 100 ms are over, and the 250 ms wait that follows gives a firing
  // that was not cancelled time to show.
  timer.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(fired.load(), 1);
}

// ---- NewQService and BoxService ----

class ServiceTest : public ::testing::Test {
 protected:
  // Must run before Build, because NewQService takes its folders from the stored settings. A
  // failed ASSERT here also keeps the test body from running.
  void SetUp() override {
    SetupSettings s;
    s.base_folder = dir_.path();
    s.working_folder = dir_.path() + "/work";
    s.temp_folder = dir_.path() + "/tmp";
    s.start_on_own_task = true;
    ASSERT_TRUE(facade::Setup(s).ok());
  }
  // Replaces the stored paths while dir_ still exists: TearDown runs before the fixture's
  // destructor deletes the folder they point into.
  void TearDown() override { ASSERT_TRUE(facade::Setup(SetupSettings()).ok()); }

  Result<std::unique_ptr<BoxService>> Build(const std::string& config) {
    box::BoxOptions options;
    options.options = Parse(config);
    return NewQService(std::move(options));
  }

  TempDir dir_;
};

TEST_F(ServiceTest, RegistersTheSharedServicesAndKeepsFilesInTheWorkingFolder) {
  auto service = Build(R"({"log":{"disabled":true},
      "experimental":{"cache_file":{"enabled":true,"path":"data.db"}}})");
  ASSERT_TRUE(service.ok()) << service.error().message();
  const Context& ctx = (*service)->GetContext();
  auto files = ServiceFromContext<log::FileService>(ctx);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->ResolvePath("x"), dir_.path() + "/work/x");
  EXPECT_NE(ServiceFromContext<deprecated::Manager>(ctx), nullptr);
  // Compares pointers: the context and the service have to share one history object, or results
  // stored through one would not be seen through the other.
  EXPECT_EQ(ServiceFromContext<common::urltest::HistoryStorage>(ctx), (*service)->UrlTestHistory());
  EXPECT_NE((*service)->GetPauseManager(), nullptr);
  EXPECT_NE(ServiceFromContext<adapter::CacheFile>(ctx), nullptr);

  ASSERT_TRUE((*service)->Start().ok());
  // Checked after Start, by which time the cache file has to exist, in the working folder and open
  // to its owner alone.
  EXPECT_EQ(ModeOf(dir_.path() + "/work/data.db"), 0600u);
  // Close, not Start, ends the service's context. The first Close succeeds and leaves it done; a
  // second one reports an error instead of success.
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE((*service)->Close().ok());
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ((*service)->Close().error().message(), "file already closed");
}

TEST_F(ServiceTest, CacheFileOutsideTheWorkingFolderIsRefused) {
  auto service = Build(R"({"log":{"disabled":true},
      "experimental":{"cache_file":{"enabled":true,"path":"../escape.db"}}})");
  // The build accepts the path; the refusal comes from Start.
  ASSERT_TRUE(service.ok()) << service.error().message();
  auto started = (*service)->Start();
  EXPECT_THAT(started.error().message(),
              HasSubstr("cache file path must stay inside the working folder: ../escape.db"));
  // From the working folder, "work/../escape.db" leads to this path, one level up, so this is
  // where a file would have appeared.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/escape.db"));
}

// An inbound type that the options know but that this build has no constructor for: the options
// read, and the engine's build refuses it.
std::optional<std::string> UnbuiltInboundType() {
  for (const char* type : {"naive", "tuic", "hysteria", "hysteria2", "shadowtls", "vless"}) {
    if (inbound::IsRegistered(type)) continue;
    // The name must also pass the options reader. Otherwise decoding would fail first, and the
    // callers would see that error instead of the engine's.
    if (option::ParseOptions(std::string(R"({"inbounds":[{"type":")") + type + R"("}]})").ok()) {
      return type;
    }
  }
  // With no such type left, FailedBuildIsWrapped skips and the CheckConfig test leaves out that
  // one case.
  return std::nullopt;
}

TEST_F(ServiceTest, FailedBuildIsWrapped) {
  auto type = UnbuiltInboundType();
  if (!type) GTEST_SKIP() << "every inbound type is built";
  auto service = Build(R"({"inbounds":[{"type":")" + *type + R"("}]})");
  // NewQService puts "create service: " before the engine's error, while CheckConfig returns the
  // same error without it.
  EXPECT_EQ(service.error().message(),
            "create service: parse inbound[0]: unknown inbound type: " + *type);
}

// Outlasts the 10 s limit on closing by 2 s. Because it does return in the end, a limit that
// failed to act would show as exit code 0 and not as a test that hangs.
class SlowClose : public adapter::Service {
 public:
  Status Start() override { return Ok(); }
  Status Close() override {
    std::this_thread::sleep_for(std::chrono::seconds(12));
    return Ok();
  }
};

TEST_F(ServiceTest, CloseThatHangsEndsTheProcess) {
  // Threads do not survive a fork, so this style starts the test binary afresh for the child. That
  // also reruns SetUp and TempDir, which is why the variable below is needed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv(TempDir::kChildRoot, dir_.path().c_str(), 1);
  // The exit code tells the outcomes apart: 3 when the build failed, 0 when Close returned, and 1
  // when the time limit ended the process. The text is matched against what the child wrote to
  // stderr.
  EXPECT_EXIT(
      {
        auto service = Build(R"({"log":{"disabled":true}})");
        if (!service.ok()) std::_Exit(3);
        (*service)->GetInstance()->AddPreService("slow", std::make_shared<SlowClose>());
        (void)(*service)->Close();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "engine close did not finish in 10 s");
  ::unsetenv(TempDir::kChildRoot);
}

// ---- CheckConfig ----

TEST(CheckConfigTest, Results) {
  EXPECT_THAT(CheckConfig("not json").error().message(), StartsWith("decode config: "));
  // A type the options do not know is refused while reading them.
  EXPECT_EQ(CheckConfig(R"({"inbounds":[{"type":"nonsense"}]})").error().message(),
            "decode config: inbounds[0]: unknown inbound type: nonsense");
  // One they know but the engine cannot build: the build's error, unchanged.
  if (auto type = UnbuiltInboundType()) {
    EXPECT_EQ(CheckConfig(R"({"inbounds":[{"type":")" + *type + R"("}]})").error().message(),
              "parse inbound[0]: unknown inbound type: " + *type);
  }

  // A valid configuration whose listener port is taken: validation opens no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind, and getsockname below reads back
  // which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // getsockname reads this as the size of the buffer before it writes the real length, so it must
  // be set first.
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // ntohs turns the port back into host order for the text: on a little-endian machine 8080 would
  // otherwise print as 36895. The cache path lies in a folder that is not expected to exist, so
  // trying to open it would also make the check fail.
  std::string config = R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","tag":"mixed-in",
      "listen":"127.0.0.1","listen_port":)" +
                       std::to_string(ntohs(addr.sin_port)) + R"(}],
      "experimental":{"cache_file":{"enabled":true,"path":"/must/not/open.db"}}})";
  auto status = CheckConfig(config);
  EXPECT_TRUE(status.ok()) << status.error().message();
  ::close(fd);
}

}  // namespace
}  // namespace tarvex::experimental::facade
