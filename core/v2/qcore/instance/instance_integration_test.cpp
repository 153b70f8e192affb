// Independent instances against ss-server and the scripted HTTP server, and the standalone run
// with its refresh and its signal stop. The standalone tests bind the core's fixed ports (the
// gRPC server's 17078 and the control API's 16756) and share a ctest lock with the profile
// tests.

#include "core/v2/qcore/instance/instance.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/v2/qcommon/request/request_test_support.h"
#include "core/v2/qcore/core.h"
#include "core/v2/qcore/core_test_support.h"
#include "core/v2/qcore/instance/standalone.h"
#include "tarvex/common/base64/base64.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcore::instance {
namespace {

using qcommon::request::testing::ScriptedServer;
using tarvex::testing::FreePort;
using tarvex::testing::Process;

// One scripted answer; the defaults give an empty body and no extra headers.
nlohmann::json Answer(int status, std::string body = "",
                      nlohmann::json headers = nlohmann::json::object()) {
  return {{"status", status}, {"body", body}, {"headers", headers}};
}

// An ss-server on a free port and the share link that reaches it.
class SsServer {
 public:
  explicit SsServer(const tarvex::testing::TempDir& dir) {
    // Another process can take the port between FreePort and the server's bind, so a server that
    // doesn't listen within 5 s is replaced by one on a new port. After three failures the
    // constructor still returns, and Ready reports the problem.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      process_ = std::make_unique<Process>(
          std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_),
                                   "-k", "instance-pass", "-m", "aes-128-gcm", "-v"},
          dir.File("ss-server.log"));
      if (tarvex::testing::WaitForPort(port_, std::chrono::seconds(5))) break;
    }
  }
  ::testing::AssertionResult Ready() const {
    return tarvex::testing::WaitForPeer(*process_, port_);
  }
  std::string Link() const {
    // The method and password in the encoded part must match the -m and -k arguments above, or the
    // server can't decrypt what the instance sends.
    return "ss://" + tarvex::common::base64::Encode(std::string_view("aes-128-gcm:instance-pass")) +
           "@127.0.0.1:" + std::to_string(port_) + "#local-ss";
  }
  // The server runs with -v, so its output names the targets it connects to; the first test relies
  // on that.
  std::string Output() const { return process_->Output(); }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// Runs each test in a temporary working folder of its own.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    // Relative paths, such as the log file of the standalone options, now land in the temporary
    // folder.
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    // The unit is shared by the whole process, so a test that shortened it must not leave it short
    // for the next one.
    internal::SetHourUnit(std::chrono::hours(1));
    // Leaves the temporary folder before the fixture's members, dir_ among them, are destroyed.
    std::filesystem::current_path(cwd_);
  }

  tarvex::testing::TempDir dir_;
  std::filesystem::path cwd_;
};

// Runs one instance through its whole life against local servers: warm-up, downloads, pings, then
// close. The web server shows what was asked for, and the log of ss-server shows which way it
// went.
TEST_F(InstanceTest, CarriesRequestsThroughTheProfilesServer) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("ss-server"));
  SsServer ss(dir_);
  // /page has a single answer but is requested many times below, so the script has to repeat its
  // last answer.
  ScriptedServer web(dir_, {{"/page", {Answer(200, "local page")}},
                            {"/check", {Answer(204)}},
                            {"/missing", {Answer(404, "<html>no</html>")}},
                            {"/moved", {Answer(302, "", {{"Location", "/page"}})}}});
  ASSERT_TRUE(ss.Ready());
  ASSERT_TRUE(web.Ready());
  // Must come before the instance starts, as the warm-up ping reads the URL then; it also keeps
  // the test on the local host.
  SetConnectivityCheckUrl(web.Url("/check"));

  auto instance = RunInstanceString(nullptr, ss.Link());
  ASSERT_TRUE(instance.ok()) << instance.error().message();
  QuarnVPNService& service = **instance;
  EXPECT_GT(service.ListenPort(), 0);
  // The warm-up ping went out once.
  ASSERT_FALSE(web.Requests().empty());
  // The instance ignores the result of its warm-up, so the web server's record is the only trace
  // of it.
  EXPECT_EQ(web.Requests().front()["method"], "HEAD");
  EXPECT_EQ(web.Requests().front()["path"], "/check");

  auto page = service.ContentFromURL("GET", web.Url("/page"), std::chrono::seconds(10));
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(*page, "local page");
  auto moved = service.ContentFromURL("GET", web.Url("/moved"), std::chrono::seconds(10));
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  // The body of /page, not the empty one of the 302, shows that the redirect was followed.
  EXPECT_EQ(*moved, "local page");
  auto head = service.ContentFromURL("HEAD", web.Url("/page"), std::chrono::seconds(10));
  ASSERT_TRUE(head.ok()) << head.error().message();
  // A HEAD answer carries no body, although the script has one for this path.
  EXPECT_EQ(*head, "");
  auto missing = service.ContentFromURL("GET", web.Url("/missing"), std::chrono::milliseconds(0));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "request failed with status code: 404");
  // Both arguments are empty, and the error names the method, which fixes the order of the two
  // checks.
  auto empty = service.ContentFromURL("", "", std::chrono::seconds(1));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty method");

  auto [elapsed, pinged] = service.Ping(web.Url("/page"));
  ASSERT_TRUE(pinged.ok()) << pinged.error().message();
  EXPECT_GT(elapsed.count(), 0);
  // The server answers this ping with 404, which must give the failure value of -1 ns and not the
  // time the answer took.
  auto [failed, failure] = service.Ping(web.Url("/missing"));
  EXPECT_FALSE(failure.ok());
  EXPECT_EQ(failed.count(), -1);
  // A count of zero is refused before any ping goes out, which also avoids a division by zero.
  auto [none, refused] = service.PingAverage(web.Url("/page"), 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "count must be greater than 0");
  auto [average, averaged] = service.PingAverage(web.Url("/page"), 2);
  // Only the status is checked: pings on the local host can take less than 1 ms each, so the
  // average may well be zero.
  EXPECT_TRUE(averaged.ok()) << averaged.error().message();

  // Carried by the profile's server, not dialled by the instance itself.
  EXPECT_NE(ss.Output().find("connect to 127.0.0.1:" + std::to_string(web.port())),
            std::string::npos)
      << ss.Output();
  EXPECT_TRUE(service.Close().ok());
  // The first close dropped the engine, so the second has nothing to close and must say so.
  EXPECT_FALSE(service.Close().ok());
  // Closed: nothing listens on the instance's port any more.
  auto after = service.ContentFromURL("GET", web.Url("/page"), std::chrono::seconds(2));
  EXPECT_FALSE(after.ok());
}

// Checks that the caller's own record is changed in place. Four fields are first set to the
// opposite of what an instance needs, so their checks can't pass just because the defaults were
// right.
TEST_F(InstanceTest, RunInstanceForcesTheInstanceFieldsOnTheGivenRecord) {
  ScriptedServer web(dir_, {{"/check", {Answer(204)}}});
  ASSERT_TRUE(web.Ready());
  SetConnectivityCheckUrl(web.Url("/check"));
  config::QuarnVPNOptions options = config::DefaultQuarnVPNOptions();
  options.inbound.enable_tun = true;
  options.inbound.set_system_proxy = true;
  options.region = "ir";
  options.block_ads = true;
  // A lone direct outbound needs no proxy server, so the warm-up ping reaches the web server
  // straight from the engine.
  auto instance = RunInstanceString(&options, R"({"outbounds":[{"type":"direct","tag":"plain"}]})");
  ASSERT_TRUE(instance.ok()) << instance.error().message();
  EXPECT_FALSE(options.enable_clash_api);
  // The record and the service must name the same port, since the engine was built from the
  // record.
  EXPECT_EQ(options.inbound.mixed_port, (*instance)->ListenPort());
  EXPECT_FALSE(options.inbound.enable_tun);
  EXPECT_FALSE(options.inbound.enable_tun_service);
  EXPECT_FALSE(options.inbound.set_system_proxy);
  EXPECT_EQ(options.inbound.tproxy_port, 0);
  EXPECT_EQ(options.inbound.local_dns_port, 0);
  EXPECT_EQ(options.region, "other");
  EXPECT_FALSE(options.block_ads);
  EXPECT_EQ(options.log_file, "/dev/null");
  EXPECT_TRUE((*instance)->Close().ok());

  // This text can't be converted, so the call fails before any engine is made.
  auto bad = RunInstanceString(nullptr, "not a profile at all");
  EXPECT_FALSE(bad.ok());
}

// The options of the standalone tests: a fixed secret (so that equal profiles build equal
// JSON) and free ports for every listener but the control API's.
config::QuarnVPNOptions StandaloneOptions() {
  config::QuarnVPNOptions options = config::DefaultQuarnVPNOptions();
  options.clash_api_secret = "standalone-secret";
  options.inbound.mixed_port = FreePort();
  options.inbound.tproxy_port = FreePort();
  options.inbound.local_dns_port = FreePort();
  // A relative name, so the log stays in the test's temporary folder.
  options.log_file = "box.log";
  return options;
}

// The two profiles differ only in the outbound's tag, which is enough to make the built JSON
// differ.
constexpr char kProfileA[] = R"({"outbounds":[{"type":"direct","tag":"first"}]})";
constexpr char kProfileB[] = R"({"outbounds":[{"type":"direct","tag":"second"}]})";

// Checks the JSON of a standalone build, the line it prints and the gRPC server it brings up, then
// the variants for the local network and for a bad profile.
TEST_F(InstanceTest, BuildConfigKeepsOnlyTheControlApiAndSetsTheCoreUp) {
  config::QuarnVPNOptions options = StandaloneOptions();
  testing::CaptureOutput output;
  auto json = BuildConfig(kProfileA, options);
  const std::string printed = output.Take();
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_NE(printed.find("Local dashboard ready on port 16756; authentication required\n"),
            std::string::npos)
      << printed;
  // The printed line says that authentication is required but must not give the secret away.
  EXPECT_EQ(printed.find("standalone-secret"), std::string::npos);
  auto built = nlohmann::json::parse(*json);
  // The options name box.log, yet the built configuration must not send the log there.
  EXPECT_FALSE(built["log"].contains("output")) << built["log"];
  // The whole section is compared, so an extra key beside the control API fails the test as well.
  EXPECT_EQ(built["experimental"], nlohmann::json({{"clash_api",
                                                    {{"external_controller", "127.0.0.1:16756"},
                                                     {"external_ui", "webui"},
                                                     {"secret", "standalone-secret"}}}}));
  // The core's gRPC server listens here, which shows that the build also set the core up.
  EXPECT_TRUE(tarvex::testing::WaitForPort(17078, std::chrono::seconds(5)));

  // From the local network, and a random secret of 16 characters when none is set.
  options.route.allow_connection_from_lan = true;
  options.clash_api_secret.clear();
  auto lan = BuildConfig(kProfileA, options);
  ASSERT_TRUE(lan.ok()) << lan.error().message();
  auto api = nlohmann::json::parse(*lan)["experimental"]["clash_api"];
  EXPECT_EQ(api["external_controller"], "0.0.0.0:16756");
  // The generated secret differs from run to run, so only its length can be checked.
  EXPECT_EQ(api["secret"].get<std::string>().size(), 16u);

  auto bad = BuildConfig("neither json nor links", options);
  ASSERT_FALSE(bad.ok());
  // Only the prefix is fixed; the rest is the parser's own message.
  EXPECT_TRUE(bad.error().message().starts_with("failed to parse config content: "))
      << bad.error().message();
}

// The source gives A, A, B and B again, the last without an interval. The first read takes the
// first A. The refresh then sees A unchanged and does nothing, sees B and restarts, sees B
// unchanged with no interval and returns.
TEST_F(InstanceTest, TheRefreshRestartsTheEngineOnlyWhenTheJsonChanged) {
  const nlohmann::json every_hour = {{"Profile-Update-Interval", "1"}};
  ScriptedServer source(dir_,
                        {{"/sub",
                          {Answer(200, kProfileA, every_hour), Answer(200, kProfileA, every_hour),
                           Answer(200, kProfileB, every_hour), Answer(200, kProfileB)}}});
  ASSERT_TRUE(source.Ready());
  // An interval of 1 now means 300 ms instead of an hour.
  internal::SetHourUnit(std::chrono::milliseconds(300));
  const config::QuarnVPNOptions options = StandaloneOptions();

  std::mutex mu;
  std::vector<::qcore::CoreStates> states;
  // Set before the engine starts, so that the first STARTING is counted too. The lock is there
  // because states may be reported from another thread.
  qcore::internal::SetStateTap([&](const ::qcore::CoreInfoResponse& r) {
    std::lock_guard lock(mu);
    states.push_back(r.core_state());
  });
  auto first = ReadAndBuildConfig("", source.Url("/sub"), &options);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->refresh_interval, 1);
  ::qcore::StartRequest start;
  start.set_config_content(first->config);
  // The content is already the built JSON, so the core is told to take it as raw configuration.
  start.set_enable_raw_config(true);
  ASSERT_TRUE(StartService(&start).status.ok());

  // Returns once the source stops announcing an interval.
  UpdateConfigInterval(first->config, first->refresh_interval, *first->options, "",
                       source.Url("/sub"), std::stop_token());
  // One request came from the first read and three from the refresh. The stop token passed above
  // can never ask for a stop, so the missing interval alone ended the loop.
  EXPECT_EQ(source.Requests().size(), 4u);
  // The refresh has returned, but the engine it restarted must still be running.
  EXPECT_EQ(CurrentCoreState(), ::qcore::STARTED);
  (void)Stop();
  // The tap refers to local variables of this test, so it is removed before they go out of scope.
  qcore::internal::SetStateTap(nullptr);
  std::lock_guard lock(mu);
  // One start of the first JSON, one restart for the changed one.
  EXPECT_EQ(std::count(states.begin(), states.end(), ::qcore::STARTING), 2) << states.size();
  EXPECT_EQ(source.RequestHeader(0, "User-Agent"), kStandaloneUserAgent);
}

// After one good answer the source sends text that is no profile. The refresh must keep asking
// despite the failed rebuilds and must end when it is told to.
TEST_F(InstanceTest, TheRefreshKeepsTheEngineOnAFailedRebuildAndEndsOnStop) {
  ScriptedServer source(dir_,
                        {{"/sub",
                          {Answer(200, kProfileA, {{"Profile-Update-Interval", "1"}}),
                           Answer(200, "no profile here", {{"Profile-Update-Interval", "1"}})}}});
  ASSERT_TRUE(source.Ready());
  // Short enough for several refreshes to pass quickly.
  internal::SetHourUnit(std::chrono::milliseconds(100));
  const config::QuarnVPNOptions options = StandaloneOptions();
  auto first = ReadAndBuildConfig("", source.Url("/sub"), &options);
  ASSERT_TRUE(first.ok()) << first.error().message();

  std::stop_source stop;
  std::atomic<bool> returned = false;
  // The thread uses local variables by reference, so it is joined before the test ends.
  std::thread refresh([&] {
    UpdateConfigInterval(first->config, 1, *first->options, "", source.Url("/sub"),
                         stop.get_token());
    returned = true;
  });
  while (source.Requests().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The first request was the initial read. A third one means the loop went on after the rebuild
  // from the second had failed.
  EXPECT_FALSE(returned);
  stop.request_stop();
  // The source keeps announcing an interval, so the join can return only because the stop request
  // ended the loop.
  refresh.join();
  // This test never starts an engine, so STOPPED shows that the failed rebuilds did not start one
  // either.
  EXPECT_EQ(CurrentCoreState(), ::qcore::STOPPED);
}

// The working folder is new, so the named file can't exist and the run ends at its first step.
TEST_F(InstanceTest, RunStandaloneReturnsTheFirstBuildsError) {
  testing::CaptureOutput output;
  auto status = RunStandalone("", "missing-profile.json", nullptr);
  const std::string printed = output.Take();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().message().starts_with("failed to read config file: "));
  // The output is compared as a whole: nothing may be printed between the two messages or after
  // the error.
  EXPECT_EQ(printed, "Running in standalone mode\nError in read and build config " +
                         status.error().message());
}

// Covers one download that succeeds after a redirect and three that fail at different stages:
// while connecting, while parsing the URL and while reading the body.
TEST_F(InstanceTest, ReadConfigContentDownloadsWithItsUserAgentAndPrintsFailures) {
  ScriptedServer source(
      dir_, {{"/sub", {Answer(404, "#profile-update-interval: 6\nbody")}},
             {"/moved", {Answer(301, "", {{"Location", "/sub"}})}},
             {"/huge", {Answer(200, std::string(qcommon::request::kMaxFetchBodySize + 1, 'x'))}}});
  ASSERT_TRUE(source.Ready());
  testing::CaptureOutput output;
  // The status is not judged; redirects are followed; the body's interval is read.
  auto read = ReadConfigContent(source.Url("/moved"));
  // Nothing listens on a port just reported free, so the URL is valid but the request fails.
  auto refused = ReadConfigContent("http://127.0.0.1:" + std::to_string(FreePort()) + "/x");
  // The unclosed bracket makes the URL invalid, so this fails before any connection and prints the
  // other message.
  auto malformed = ReadConfigContent("http://[bad/x");
  auto huge = ReadConfigContent(source.Url("/huge"));
  const std::string printed = output.Take();
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message(), "failed to read config body: http: response body too large");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->config, "#profile-update-interval: 6\nbody");
  // The answer has no interval header, so the 6 can only come from the first line of the body.
  EXPECT_EQ(read->refresh_interval, 6);
  // Request 0 went to /moved and request 1 to /sub, so this checks that the User-Agent is sent
  // again after the redirect.
  EXPECT_EQ(source.RequestHeader(1, "User-Agent"), kStandaloneUserAgent);
  EXPECT_NE(printed.find("Refresh interval: 6\n"), std::string::npos) << printed;
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(printed.find("Error making GET request: " + refused.error().message() + "\n"),
            std::string::npos)
      << printed;
  ASSERT_FALSE(malformed.ok());
  EXPECT_NE(printed.find("Error creating request: " + malformed.error().message() + "\n"),
            std::string::npos)
      << printed;
}

// The parameter is the number of the signal to send; the temporary working folder comes from the
// base.
class StandaloneSignalTest : public InstanceTest, public ::testing::WithParamInterface<int> {};

// Runs the standalone mode in a process of its own, since the signal would otherwise hit the test
// program. Its progress is followed through the text it prints.
TEST_P(StandaloneSignalTest, RunStandaloneStopsOnTheSignal) {
  ScriptedServer source(dir_, {{"/sub", {Answer(200, kProfileA)}}});
  ASSERT_TRUE(source.Ready());
  // An options file starts from an empty record: it names what the engine needs.
  config::QuarnVPNOptions options = StandaloneOptions();
  tarvex::testing::WriteText(dir_.File("options.json"),
                             nlohmann::json({{"mixed-port", options.inbound.mixed_port},
                                             {"local-dns-port", options.inbound.local_dns_port},
                                             {"region", "other"},
                                             {"log-level", "warn"},
                                             {"remote-dns-address", "1.1.1.1"},
                                             {"direct-dns-address", "1.1.1.1"},
                                             {"connection-test-url", "http://127.0.0.1:9/"},
                                             {"web-secret", "standalone-secret"}})
                                 .dump());
  Process run({QUARN_STANDALONE_RUNNER, dir_.File("options.json"), source.Url("/sub")},
              dir_.File("run.log"), dir_.path());
  // One deadline of 60 s covers both waits, the one for the start and the one for the stop.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run.Output().find("Waiting for CTRL+C to stop\n") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The loop also ends at the deadline, so the text is checked again before a signal is sent to a
  // program that may not be ready.
  ASSERT_NE(run.Output().find("Waiting for CTRL+C to stop\n"), std::string::npos) << run.Output();
  // A listening mixed port shows that the engine really runs and that the message was not printed
  // too early.
  EXPECT_TRUE(tarvex::testing::WaitForPort(options.inbound.mixed_port)) << run.Output();
  ASSERT_EQ(::kill(run.pid(), GetParam()), 0);
  // The runner prints this line once the standalone run has returned, so waiting for it proves
  // that the signal ended the run in an orderly way.
  while (run.Output().find("standalone returned:") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string out = run.Output();
  EXPECT_NE(out.find("Running in standalone mode\n"), std::string::npos) << out;
  // The source announces no interval, which reads as 0.
  EXPECT_NE(out.find("Refresh interval: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CTRL+C recived-->stopping\n"), std::string::npos) << out;
  // This is how the runner prints a run that returned without an error.
  EXPECT_NE(out.find("standalone returned: <nil>"), std::string::npos) << out;
}

// SIGINT is what Ctrl+C sends and SIGTERM is the default of kill; both must lead to the same
// orderly stop.
INSTANTIATE_TEST_SUITE_P(InterruptAndTerminate, StandaloneSignalTest,
                         ::testing::Values(SIGINT, SIGTERM));

}  // namespace
}  // namespace core::v2::qcore::instance
