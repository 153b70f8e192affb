/*
 * Runs the core against real peers on the loopback address: a page server fetched with curl
 * through the started proxy, and fake account servers for WARP registration. The end-to-end tests
 * start the core, act through its port or wait for its files, then stop it and check what is left.
 * The two fixtures order their set-up differently: the page server starts after the base fixture's
 * set-up, the account servers before it.
 */
#include "core/v2/qcore/core.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/v2/qcore/core_test_support.h"
#include "core/v2/qcore/setup.h"
#include "core/v2/qcore/urltest_diagnostics.h"
#include "core/v2/warp/account_server_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcore {
namespace {

using ::qcore::EMPTY;
using ::qcore::STARTED;
using ::qcore::STARTING;
using ::qcore::STOPPED;
using ::qcore::STOPPING;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CoreTest;
using testing::kDirectProfile;
using testing::S;
using tarvex::testing::Process;
using tarvex::testing::ReadText;
using tarvex::testing::Shell;
using tarvex::testing::WriteText;

// python3's web server on a free port, serving a folder with one page.
class PageServer {
 public:
  explicit PageServer(const std::string& folder)
      : port_(tarvex::testing::FreePort()),
        server_({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                 std::to_string(port_)},
                folder + "/http.log", folder) {}
  uint16_t port() const { return port_; }
  const Process& process() const { return server_; }

 private:
  // Must stay declared before `server_`: members are initialised in this order, and the server's
  // arguments and log path are built with the port already chosen.
  uint16_t port_;
  Process server_;
};

class CoreEndToEndTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::filesystem::create_directories(dir_.File("site"));
    WriteText(dir_.File("site/page.txt"), "quarn page\n");
    server_ = std::make_unique<PageServer>(dir_.File("site"));
    // Without this wait the first fetch could come before python3 listens on the port.
    ASSERT_TRUE(tarvex::testing::WaitForPeer(server_->process(), server_->port()));
  }
  void TearDown() override {
    // The core goes down first, so the page server outlives whatever still uses it.
    CoreTest::TearDown();
    server_.reset();
  }
  // curl through the mixed port, the name resolved by the proxy.
  bool Fetch(const std::string& out) const {
    // With -f an HTTP error status counts as a failure too, and --max-time bounds a fetch that
    // hangs at 20 seconds.
    return Shell("curl -sf --max-time 20 -x socks5h://127.0.0.1:" + std::to_string(mixed_port_) +
                 " -o " + out + " http://127.0.0.1:" + std::to_string(server_->port()) +
                 "/page.txt");
  }
  std::unique_ptr<PageServer> server_;
};

TEST_F(CoreEndToEndTest, APageIsFetchedThroughTheMixedPortUntilTheStop) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  CoreReply started = StartContent(kDirectProfile);
  ASSERT_TRUE(started.status.ok()) << started.status.error().message();
  // ElementsAre wants exactly these two states in this order, so an extra or repeated state fails
  // the test.
  EXPECT_THAT(TakeStates(), ElementsAre(S(STARTING, EMPTY), S(STARTED, EMPTY)));
  EXPECT_EQ(testing::ModeOf(Work("data/current-config.json")), 0600u);
  // jq's index gives null when the tag is missing and a position otherwise, 0 included; -e turns
  // the resulting true or false into the exit status.
  ASSERT_TRUE(Shell("jq -e '[.inbounds[].tag] | index(\"mixed-in\") != null' " +
                    Work("data/current-config.json") + " > /dev/null"));

  ASSERT_TRUE(Fetch(dir_.File("got.txt")));
  EXPECT_EQ(ReadText(dir_.File("got.txt")), "quarn page\n");

  ASSERT_TRUE(Stop().status.ok());
  EXPECT_THAT(TakeStates(), ElementsAre(S(STOPPING, EMPTY), S(STOPPED, EMPTY)));
  // The page server still runs here, so the failing fetch shows that the proxy port is what went
  // away.
  EXPECT_FALSE(Fetch(dir_.File("after.txt")));
}

// The URL tests of the built "auto" group write their records to the diagnostics file while it
// is switched on; every line is one JSON value.
TEST_F(CoreEndToEndTest, URLTestRecordsReachTheDiagnosticsFile) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("jq"));
  ::setenv(kURLTestDiagnosticsVariable, "1", 1);
  // The URL tests go to the local page, so they need no outside network.
  const std::string test_url =
      "http://127.0.0.1:" + std::to_string(server_->port()) + "/page.txt";
  ASSERT_TRUE(ChangeSettings(PortsJson(R"(,"connection-test-url":")" + test_url + "\"")).status.ok());
  ASSERT_TRUE(StartContent(kDirectProfile).status.ok());
  const std::string file = Work("logs/urltest-diagnostics.jsonl");
  // The group tests its members once it has started; wait for the first record.
  for (int i = 0; i < 600 && ReadText(file).empty(); ++i) {
    // 600 rounds of 50 ms bound the wait at about 30 seconds; if no record comes, the check for an
    // empty text below reports it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The core is stopped before the text is read for the checks, so they look at a file that the
  // engine no longer extends.
  ASSERT_TRUE(Stop().status.ok());
  ::unsetenv(kURLTestDiagnosticsVariable);
  const std::string text = ReadText(file);
  ASSERT_FALSE(text.empty());
  // A final newline shows that the last record was written whole.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr("\"effective_logger_level\""));
  // jq reads the file as a sequence of JSON values and fails at the first one it cannot parse.
  EXPECT_TRUE(Shell("jq -e . " + file + " > /dev/null"));
  EXPECT_EQ(testing::ModeOf(file), 0600u);
  EXPECT_EQ(testing::ModeOf(Work("logs")), 0700u);
}

// The stand-in WARP account service starts before the core moves the process to its working
// folder (the service is found from the test's folder).
class CoreWarpTest : public CoreTest {
 protected:
  void SetUp() override {
    server_ = std::make_unique<warp::testing::FakeAccountServer>();
    // Told to answer with status 500, for the failure case.
    failing_ = std::make_unique<warp::testing::FakeAccountServer>(
        std::vector<std::string>{"--status", "500"});
    CoreTest::SetUp();
  }
  // Default settings with only the WARP client replaced, so registrations go to the given fake
  // server.
  config::BuildSettings SettingsOf(const warp::testing::FakeAccountServer& server) const {
    config::BuildSettings settings = config::DefaultBuildSettings();
    settings.warp_client = server.Client();
    return settings;
  }
  std::unique_ptr<warp::testing::FakeAccountServer> server_;
  std::unique_ptr<warp::testing::FakeAccountServer> failing_;
};

TEST_F(CoreWarpTest, GenerateWarpConfigRegistersADeviceAndRetiresTheOldOne) {
  ::qcore::GenerateWarpConfigRequest request;
  // The request names no earlier account, so this call has nothing to retire.
  WarpReply first = GenerateWarpConfig(request, SettingsOf(*server_));
  ASSERT_TRUE(first.status.ok()) << first.status.error().message();
  EXPECT_FALSE(first.response.account().account_id().empty());
  EXPECT_FALSE(first.response.account().access_token().empty());
  EXPECT_EQ(first.response.log(), "Warp+ enabled: false\n\nAccount type: free\n");
  EXPECT_FALSE(first.response.config().private_key().empty());
  EXPECT_FALSE(first.response.config().peer_public_key().empty());
  EXPECT_EQ(first.response.config().client_id(), "AQID");
  EXPECT_FALSE(first.response.config().local_address_ipv4().empty());

  // Handing back the first account's id and token is what lets the second call delete the old
  // device.
  request.set_account_id(first.response.account().account_id());
  request.set_access_token(first.response.account().access_token());
  WarpReply second = GenerateWarpConfig(request, SettingsOf(*server_));
  ASSERT_TRUE(second.status.ok()) << second.status.error().message();
  EXPECT_NE(second.response.account().account_id(), first.response.account().account_id());
  // One deletion after two registrations: the first call removed nothing, the second only its
  // predecessor.
  EXPECT_EQ(server_->Stats()["deletions"], 1);

  WarpReply failed = GenerateWarpConfig(::qcore::GenerateWarpConfigRequest(), SettingsOf(*failing_));
  EXPECT_FALSE(failed.status.ok());
  // A failed registration must not leave a partly filled account in the reply.
  EXPECT_EQ(failed.response.account().account_id(), "");
}

}  // namespace
}  // namespace core::v2::qcore
