// The desktop proxy switch through whole core starts and stops: the desktop's own settings
// store (dconf on a private session bus) read back by gsettings and libproxy, the file store,
// and a switched process killed on the spot.

#include "core/v2/qcore/user_proxy.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/v2/qcore/core_test_support.h"
#include "core/v2/qcore/data_protection.h"
#include "tarvex/common/settings/file_store.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcore {
namespace {

namespace fs = std::filesystem;
using ::qcore::START_SERVICE;
using ::qcore::STOPPED;
using tarvex::common::settings::FileSystemProxySettings;
using tarvex::testing::PeerInstalled;
using tarvex::testing::ReadText;
using tarvex::testing::WriteText;
using testing::CoreTest;
using testing::kDirectProfile;

// Rebuilds the full text of a step failure, so a test compares the whole message and notices when
// a different step failed. Step("snapshot") gives "Windows system proxy: snapshot failed; previous
// settings retained for recovery".
std::string Step(const std::string& word) {
  return "Windows system proxy: " + word + " failed; previous settings retained for recovery";
}

// Standard output of a shell command, without the last line break.
std::string Command(const std::string& command) {
  // The exit status is dropped: a command that cannot run yields an empty string or what it
  // printed before failing. Callers therefore check for content they expect before they rely on an
  // equality.
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf;
    // Appends by count because fread does not end the buffer with a zero byte; a count of 0, at
    // end of output or on an error, ends the loop.
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
    ::pclose(p);
  }
  // One line break goes, not all of them: "a\n\n" comes back as "a\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The arguments that run one disabled test of this binary, after "env" and `vars`.
std::vector<std::string> ChildArgs(std::vector<std::string> vars, const std::string& test) {
  // env takes the leading NAME=value words as variables and the first other word as the program.
  // The last elements of the variables may thus be a wrapper command, which then receives the test
  // binary and its flags as arguments.
  std::vector<std::string> args = {"env"};
  args.insert(args.end(), vars.begin(), vars.end());
  // The link is resolved here, in the parent. Passed on unresolved, /proc/self/exe would mean
  // whichever program opens it.
  args.push_back(fs::read_symlink("/proc/self/exe").string());
  args.push_back("--gtest_filter=" + test);
  // Tests with the DISABLED_ prefix are skipped even when the filter names them, unless this flag
  // is given.
  args.push_back("--gtest_also_run_disabled_tests");
  return args;
}

// Waits a single millisecond, as the caller expects a closed port and should not sit through a
// long timeout.
bool Accepts(uint16_t port) {
  return tarvex::testing::WaitForPort(port, std::chrono::milliseconds(1));
}

// The core with the switch installed; the desktop settings come from the store the test names.
class UserProxyCoreTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A policy path inside the test's folder keeps the machine's real policy file from deciding
    // the outcome.
    SetUserProxyPolicyPath(dir_.File("policy.conf"));
    // A child process gets its parent's key path through this variable. With a key of its own it
    // would write a journal that the parent could not open afterwards.
    if (const char* key = std::getenv("QUARN_TEST_KEY")) {
      SetDataProtectionKeyPath(key);
    } else {
      SetDataProtectionKeyPath(dir_.File("config/quarnvpn/data-protection.key"));
    }
    // The session belongs to the process, so one made by an earlier test would still carry that
    // test's journal path and back end.
    ResetUserProxySession();
    SetUserProxyPreparer(NativeUserProxyPreparer());
    ASSERT_TRUE(ChangeSettings(PortsJson(R"(,"set-system-proxy":true)")).status.ok());
  }
  // The base class tears down first, while the preparer and the back end are still installed. Then
  // each process-wide hook and path is put back for the next test.
  void TearDown() override {
    CoreTest::TearDown();
    SetUserProxyPreparer(nullptr);
    SetUserProxyBackendFactory(nullptr);
    ResetUserProxySession();
    SetUserProxyPolicyPath("/etc/quarnvpn/policy.conf");
    SetDataProtectionKeyPath("");
  }

  // The file store at `path` for every session of this process; `journal` in place of the
  // working folder's when given.
  void UseFileStore(const std::string& path, const std::string& journal = "") {
    // Both paths are captured by value because the factory is called later, when a core start
    // makes the session. The parameter is the journal path that the preparer derived from the
    // working folder.
    SetUserProxyBackendFactory([path, journal](const std::string& own) {
      return tarvex::Result<std::unique_ptr<UserProxyBackend>>(std::make_unique<NativeUserProxy>(
          std::make_shared<FileSystemProxySettings>(path), journal.empty() ? own : journal));
    });
  }

  // The saved configuration keeps the engine's own switch off.
  void ExpectEngineSwitchOff() {
    // Looks for the mixed inbound first: without that check an empty or unrelated file would pass
    // the two searches below, which cover JSON with and without a space after the colon.
    std::string config = ReadText(Work("data/current-config.json"));
    EXPECT_NE(config.find("\"mixed\""), std::string::npos) << config;
    EXPECT_EQ(config.find("\"set_system_proxy\": true"), std::string::npos) << config;
    EXPECT_EQ(config.find("\"set_system_proxy\":true"), std::string::npos) << config;
  }

  std::string Journal() const { return Work("data/windows-proxy.dpapi"); }
};

// In the child behind dbus-run-session: the desktop store is dconf on that session's bus.
TEST_F(UserProxyCoreTest, DISABLED_DesktopStoreChild) {
  // Started by StartAndStopUnderADesktopSession, whose environment points GSettings and libproxy
  // at a temporary home. Run elsewhere it would change the settings of whoever runs it.
  const std::string gs = "gsettings ";
  ASSERT_TRUE(tarvex::testing::Shell(
      gs + "set org.gnome.system.proxy mode auto && " + gs +
      "set org.gnome.system.proxy autoconfig-url 'http://wpad.example/proxy.pac' && " + gs +
      "set org.gnome.system.proxy.http host 10.0.0.1 && " + gs +
      "set org.gnome.system.proxy.http port 3128"));
  // Takes in the http host and port too, since the listing descends into child schemas.
  const std::string before = Command(gs + "list-recursively org.gnome.system.proxy");
  // Guards the comparison after the stop: had gsettings failed both times, two empty strings would
  // be equal.
  ASSERT_NE(before.find("'auto'"), std::string::npos);

  auto started = StartContent(kDirectProfile);
  ASSERT_TRUE(started.status.ok()) << started.status.error().message();
  EXPECT_EQ(Command(gs + "get org.gnome.system.proxy mode"), "'manual'");
  EXPECT_EQ(Command(gs + "get org.gnome.system.proxy.http host"), "'127.0.0.1'");
  EXPECT_EQ(Command(gs + "get org.gnome.system.proxy.http port"), std::to_string(mixed_port_));
  // The automatic configuration address is emptied as well; the stop below has to bring it back
  // from the snapshot.
  EXPECT_EQ(Command(gs + "get org.gnome.system.proxy autoconfig-url"), "''");
  // Asks libproxy as an independent reader, to show that an application following the desktop
  // settings reaches the engine.
  EXPECT_EQ(Command("echo http://example.org | proxy"),
            "http://127.0.0.1:" + std::to_string(mixed_port_));
  ExpectEngineSwitchOff();
  EXPECT_EQ(testing::ModeOf(Journal()), 0600u);
  // The name of a snapshot key must not be readable in the journal, which shows that the content
  // was not stored as plain JSON.
  EXPECT_EQ(ReadText(Journal()).find("mode"), std::string::npos);

  ASSERT_TRUE(Stop().status.ok());
  EXPECT_EQ(Command(gs + "list-recursively org.gnome.system.proxy"), before);
  EXPECT_FALSE(fs::exists(Journal()));
  EXPECT_EQ(Command("echo http://example.org | proxy"), "direct://");
}

// The variables and the session bus have to exist before GSettings is first used, so the real test
// runs in a fresh process under dbus-run-session and this one judges its exit status.
TEST(UserProxyDesktop, StartAndStopUnderADesktopSession) {
  for (const char* program : {"/usr/bin/dbus-run-session", "/usr/bin/gsettings", "proxy"}) {
    ASSERT_TRUE(PeerInstalled(program));
  }
  // Without the plugin libproxy would not see the GSettings values, and the child would fail with
  // a misleading answer. The glob accepts other library versions and architectures.
  ASSERT_TRUE(fs::exists("/usr/lib/x86_64-linux-gnu/libproxy/0.4.18/modules/config_gnome3.so") ||
              !Command("ls /usr/lib/*/libproxy/*/modules/config_gnome3.so 2>/dev/null").empty())
      << "libproxy1-plugin-gsettings is missing (scripts/install-deps.sh installs it)";
  tarvex::testing::TempDir dir;
  fs::create_directories(dir.File("run"));
  // A runtime directory is expected to be accessible to its owner alone.
  fs::permissions(dir.File("run"), fs::perms::owner_all);
  std::string command;
  for (const std::string& arg :
       ChildArgs({"GSETTINGS_BACKEND=dconf", "HOME=" + dir.path(),
                  "XDG_CONFIG_HOME=" + dir.File("config"), "XDG_RUNTIME_DIR=" + dir.File("run"),
                  // libproxy picks the desktop's settings by these names
                  "XDG_CURRENT_DESKTOP=GNOME", "DESKTOP_SESSION=gnome",
                  "/usr/bin/dbus-run-session", "--"},
                 "UserProxyCoreTest.DISABLED_DesktopStoreChild")) {
    // Quotes each argument so that the shell neither splits nor expands it; this holds as long as
    // no argument contains a single quote itself.
    command += "'" + arg + "' ";
  }
  EXPECT_TRUE(tarvex::testing::Shell(command)) << "the session's test failed; its output is above";
}

TEST_F(UserProxyCoreTest, FileStoreStartAndStop) {
  const std::string store = dir_.File("config/quarnvpn/internet-settings.json");
  FileSystemProxySettings settings(store);
  ASSERT_TRUE(settings
                  .SetPerConnectionOptions({5, std::string(), std::string("intranet"),
                                            std::string("http://wpad.example/proxy.pac")})
                  .ok());
  // Keeps the raw bytes, so the check after the stop covers the file's exact form and not just the
  // parsed values.
  const std::string before = ReadText(store);
  UseFileStore(store);

  auto started = StartContent(kDirectProfile);
  ASSERT_TRUE(started.status.ok()) << started.status.error().message();
  auto on = settings.Query();
  ASSERT_TRUE(on.ok());
  // The stored 5 has become 3, and the bypass text and configuration address have changed too, so
  // the stop has four settings to put back.
  EXPECT_EQ(on->flags, 3u);
  EXPECT_EQ(on->proxy_server, "127.0.0.1:" + std::to_string(mixed_port_));
  EXPECT_EQ(on->proxy_override, "<local>");
  EXPECT_EQ(on->auto_config_url, "");
  ExpectEngineSwitchOff();
  EXPECT_EQ(testing::ModeOf(Journal()), 0600u);
  EXPECT_EQ(testing::ModeOf(Work("data")), 0700u);

  ASSERT_TRUE(Stop().status.ok());
  EXPECT_EQ(ReadText(store), before);
  EXPECT_FALSE(fs::exists(Journal()));
}

// The switch comes after the engine's start, so a policy refusal finds the engine already running.
// The start must then close it again, which the closed port and the STOPPED state show.
TEST_F(UserProxyCoreTest, PerMachinePolicyClosesTheEngineAgain) {
  const std::string store = dir_.File("config/quarnvpn/internet-settings.json");
  UseFileStore(store);
  WriteText(dir_.File("policy.conf"), "ProxySettingsPerUser=0\n");
  auto started = StartContent(kDirectProfile);
  ASSERT_FALSE(started.status.ok());
  EXPECT_EQ(started.status.error().message(), Step("snapshot"));
  EXPECT_EQ(started.response.core_state(), STOPPED);
  EXPECT_EQ(started.response.message_type(), START_SERVICE);
  EXPECT_FALSE(Accepts(mixed_port_));
  // Nothing wrote to the store before the start, so the absence of the file proves that the
  // refused switch did not write either.
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(fs::exists(Journal()));
}

// In a child: switches the file store named by the parent, says so, and waits to be killed.
TEST_F(UserProxyCoreTest, DISABLED_SwitchedChild) {
  const char* store = std::getenv("QUARN_TEST_STORE");
  const char* journal = std::getenv("QUARN_TEST_JOURNAL");
  const char* ready = std::getenv("QUARN_TEST_READY");
  // Ends the test at once when it is run without the parent that sets these variables.
  ASSERT_TRUE(store != nullptr && journal != nullptr && ready != nullptr);
  // The child's own working folder is a different one, so it is given the parent's journal path;
  // the parent can then find what the child leaves.
  UseFileStore(store, journal);
  auto started = StartContent(kDirectProfile);
  ASSERT_TRUE(started.status.ok()) << started.status.error().message();
  // Written after the start has succeeded, so the marker means the settings are switched; its text
  // is the port the child chose.
  WriteText(ready, std::to_string(mixed_port_));
  // pause returns after a handled signal, hence the loop. The test never reaches its teardown, so
  // the switch stays in place until the kill.
  for (;;) ::pause();
}

TEST_F(UserProxyCoreTest, KilledSwitchLeavesItsJournalForTheNextStart) {
  const std::string store = dir_.File("config/quarnvpn/internet-settings.json");
  FileSystemProxySettings settings(store);
  ASSERT_TRUE(settings
                  .SetPerConnectionOptions({5, std::string("10.0.0.1:3128"), std::string(),
                                            std::string("http://wpad.example/proxy.pac")})
                  .ok());
  const std::string before = ReadText(store);
  UseFileStore(store);
  const std::string ready = dir_.File("ready");
  tarvex::testing::Process child(
      ChildArgs({"QUARN_TEST_STORE=" + store, "QUARN_TEST_JOURNAL=" + Journal(),
                 "QUARN_TEST_READY=" + ready,
                 "QUARN_TEST_KEY=" + dir_.File("config/quarnvpn/data-protection.key")},
                "UserProxyCoreTest.DISABLED_SwitchedChild"),
      dir_.File("child.out"));
  ASSERT_TRUE(child.running());
  // The child reports its switch by the marker file, or fails and exits.
  while (!fs::exists(ready) || ReadText(ready).empty()) {
    // Returns the child's id once it has ended, which turns an early failure into a test failure
    // with its output instead of an endless wait.
    if (::waitpid(child.pid(), nullptr, WNOHANG) == child.pid()) {
      FAIL() << "the switched child ended: " << child.Output();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Both processes have their own mixed port, so the endpoint tells whose switch the store
  // currently holds.
  const std::string child_endpoint = "127.0.0.1:" + ReadText(ready);
  ASSERT_EQ(settings.Query()->proxy_server, child_endpoint);
  const std::string journal = ReadText(Journal());

  // While the switched process runs, its journal is not ours to put back.
  auto refused = StartContent(kDirectProfile);
  ASSERT_FALSE(refused.status.ok());
  // The journal names a writer that still runs, so the start stops at reading it and leaves both
  // files as they are.
  EXPECT_EQ(refused.status.error().message(), Step("recovery journal read"));
  EXPECT_EQ(ReadText(Journal()), journal);
  EXPECT_EQ(settings.Query()->proxy_server, child_endpoint);

  ::kill(child.pid(), SIGKILL);
  child.Stop();
  EXPECT_EQ(testing::ModeOf(Journal()), 0600u);
  // SIGKILL cannot be caught, so no clean-up ran in the child; the journal still holds the
  // settings from before its switch.
  EXPECT_EQ(ReadText(Journal()), journal);
  EXPECT_EQ(journal.find("Flags"), std::string::npos);

  // The next start puts the leftover back, then switches to its own port.
  auto started = StartContent(kDirectProfile);
  ASSERT_TRUE(started.status.ok()) << started.status.error().message();
  EXPECT_EQ(settings.Query()->proxy_server, "127.0.0.1:" + std::to_string(mixed_port_));
  ASSERT_TRUE(Stop().status.ok());
  EXPECT_EQ(ReadText(store), before);
  EXPECT_FALSE(fs::exists(Journal()));
}

}  // namespace
}  // namespace core::v2::qcore
