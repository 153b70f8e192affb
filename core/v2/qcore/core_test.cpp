/*
 * Runs the core's life cycle by direct calls in the test process: start, stop, restart, close,
 * setup, settings, and the conversion of profiles. Successful starts bring up a real engine, and
 * the tests judge it by the reply, the published states, the mixed port, the files in the working
 * folder and the stored settings. `TakeStates` hands over the states recorded so far and empties
 * the record, so a check sees what came after the previous take. The neighbours of the core (gRPC
 * servers, proxy switch, tunnel helper, registered services) are replaced by recorders set for the
 * whole process, and a test that sets one removes it at its end.
 */
#include "core/v2/qcore/core.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/v2/db/table.h"
#include "core/v2/qcommon/app_settings.h"
#include "core/v2/qcore/core_test_support.h"
#include "core/v2/qcore/grpc_servers.h"
#include "core/v2/qcore/platform_helper.h"
#include "core/v2/qcore/service_manager.h"
#include "core/v2/qcore/setup.h"
#include "core/v2/qcore/urltest_diagnostics.h"
#include "tarvex/experimental/facade/facade.h"

namespace core::v2::qcore {
namespace {

using ::qcore::ALREADY_STARTED;
using ::qcore::ALREADY_STOPPED;
using ::qcore::CREATE_SERVICE;
using ::qcore::EMPTY;
using ::qcore::ERROR_BUILDING_CONFIG;
using ::qcore::ERROR_EXTENSION;
using ::qcore::START_SERVICE;
using ::qcore::STARTED;
using ::qcore::STARTING;
using ::qcore::STOPPED;
using ::qcore::STOPPING;
using ::qcore::UNEXPECTED_ERROR;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ContentRequest;
using testing::CoreTest;
using testing::kDirectProfile;
using testing::S;
using tarvex::testing::ReadText;
using tarvex::testing::WriteText;

// The expected refusal when a tunnel is asked for, whether by the settings or by a raw profile.
constexpr char kTunText[] =
    "This system-proxy release does not include Windows TUN; select system-proxy mode";

// One connection attempt to 127.0.0.1:port.
bool Accepts(uint16_t port) {
  return tarvex::testing::WaitForPort(port, std::chrono::milliseconds(1));
}

std::string Stored(std::string_view key) {
  auto record = db::GetTable<qcommon::AppSettings>().Get(std::string(key));
  return record.ok() && record->Value.is_string() ? record->Value.get<std::string>() : "<none>";
}

// ---- start and stop ----

TEST_F(CoreTest, StartAndStopPublishTheirStatesAndWriteThePrivateConfig) {
  CoreReply started = StartContent(kDirectProfile);
  ASSERT_TRUE(started.status.ok()) << started.status.error().message();
  EXPECT_EQ(started.response.core_state(), STARTED);
  EXPECT_THAT(TakeStates(), ElementsAre(S(STARTING, EMPTY), S(STARTED, EMPTY)));
  EXPECT_EQ(CurrentCoreState(), STARTED);
  EXPECT_TRUE(Accepts(mixed_port_));
  // Readable by the owner alone, because the file holds the whole profile.
  EXPECT_EQ(testing::ModeOf(Work("data/current-config.json")), 0600u);
  // The builder adds this inbound, so its presence shows that the built configuration was written
  // and not the profile as it came in.
  EXPECT_THAT(ReadText(Work("data/current-config.json")), HasSubstr("\"mixed-in\""));

  // A second start closes the running engine and is refused.
  CoreReply again = StartContent(kDirectProfile);
  // The refusal is published twice with the same text, first as an unexpected error and then with
  // the type that the reply carries. Both say STOPPED, since the engine that was running has been
  // closed.
  EXPECT_EQ(again.status.error().message(), "instance already started");
  EXPECT_EQ(again.response.message_type(), ALREADY_STARTED);
  EXPECT_THAT(TakeStates(), ElementsAre(S(STOPPED, UNEXPECTED_ERROR, "instance already started"),
                                        S(STOPPED, ALREADY_STARTED, "instance already started")));
  EXPECT_FALSE(Accepts(mixed_port_));

  // The refused start left nothing running, so the next one succeeds.
  ASSERT_TRUE(StartContent(kDirectProfile).status.ok());
  TakeStates();
  CoreReply stopped = Stop();
  EXPECT_TRUE(stopped.status.ok());
  EXPECT_THAT(TakeStates(), ElementsAre(S(STOPPING, EMPTY), S(STOPPED, EMPTY)));
  EXPECT_FALSE(Accepts(mixed_port_));
  stopped = Stop();
  EXPECT_TRUE(stopped.status.ok());
  // Stopping a stopped core is no error. It publishes the same two states, and just the type of
  // the second tells the difference, so a caller may stop twice.
  EXPECT_THAT(TakeStates(), ElementsAre(S(STOPPING, EMPTY), S(STOPPED, ALREADY_STOPPED)));
}

// Starts that fail before the engine runs: each publishes STOPPED twice and leaves no
// configuration file behind.
TEST_F(CoreTest, RefusedStartsPublishTheirTypeAndText) {
  // `settings_extra` continues the settings' JSON object and so begins with a comma. `text_start`
  // is a beginning only, since the rest of a decoding error is the parser's own wording.
  struct Case {
    std::string name;
    std::string settings_extra;
    ::qcore::StartRequest request;
    ::qcore::MessageType type;
    std::string text_start;
  };
  ::qcore::StartRequest raw_tun = ContentRequest(
      R"({"inbounds":[{"type":"tun","tag":"t","address":["172.19.0.1/28"]}],
          "outbounds":[{"type":"direct","tag":"A"}]})");
  // A raw profile skips the builder, so here the tunnel comes from the profile's own inbound and
  // not from the settings. Both ways must end in the same refusal.
  raw_tun.set_enable_raw_config(true);
  ::qcore::StartRequest missing_file;
  missing_file.set_config_path(dir_.File("absent.json"));
  // The "bytes" case gives its length of 5 because the text starts with a zero byte. Without the
  // length the string would be empty, and an empty request means replaying the stored one.
  const std::vector<Case> cases = {
      {"tun by settings", R"(,"enable-tun":true)", ContentRequest(kDirectProfile), START_SERVICE,
       kTunText},
      {"raw tun profile", "", raw_tun, START_SERVICE, kTunText},
      {"not engine JSON", "", ContentRequest("vless://id@host:443#A"), ERROR_BUILDING_CONFIG,
       "decode config: "},
      {"unknown key", "", ContentRequest(R"({"outbounds":[],"x":1})"), ERROR_BUILDING_CONFIG,
       "decode config: "},
      {"bytes", "", ContentRequest(std::string("\0\xff\xfe{\"", 5)), ERROR_BUILDING_CONFIG,
       "decode config: "},
      {"unreadable file", "", missing_file, ERROR_BUILDING_CONFIG, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so the tunnel switch of the first does not carry over to the others.
    ASSERT_TRUE(ChangeSettings(PortsJson(c.settings_extra)).status.ok());
    // Drops what came before the start, so the comparison below covers this start alone.
    TakeStates();
    CoreReply reply = StartService(&c.request);
    ASSERT_FALSE(reply.status.ok());
    const std::string text = reply.status.error().message();
    EXPECT_THAT(text, StartsWith(c.text_start));
    EXPECT_THAT(TakeStates(), ElementsAre(S(STARTING, EMPTY), S(STOPPED, UNEXPECTED_ERROR, text),
                                          S(STOPPED, c.type, text)));
    EXPECT_EQ(reply.response.message_type(), c.type);
    EXPECT_EQ(CurrentCoreState(), STOPPED);
    EXPECT_FALSE(std::filesystem::exists(Work("data/current-config.json")));
  }
}

// Covers what a start stores and when it is read back: with a null request or an empty one, the
// path, content and name of the last start are used.
TEST_F(CoreTest, AnEmptyRequestReplaysTheStoredOne) {
  // Nothing stored yet.
  CoreReply none = StartService(nullptr);
  ASSERT_FALSE(none.status.ok());
  EXPECT_EQ(none.response.message_type(), ERROR_BUILDING_CONFIG);
  EXPECT_EQ(CurrentCoreState(), STOPPED);

  // Content wins over the path; both are stored with the name.
  const std::string path = dir_.File("profile.json");
  // The file at the path could not be decoded, so a successful start proves that the content was
  // used.
  WriteText(path, "not json");
  ::qcore::StartRequest request = ContentRequest(kDirectProfile);
  request.set_config_path(path);
  request.set_config_name("Home");
  // Set to show what is not kept: the replayed request below has this flag at false again.
  request.set_disable_memory_limit(true);
  ASSERT_TRUE(StartService(&request).status.ok());
  ASSERT_TRUE(Stop().status.ok());
  EXPECT_EQ(Stored(qcommon::kLastStartRequestPathKey), path);
  EXPECT_EQ(Stored(qcommon::kLastStartRequestContentKey), kDirectProfile);
  EXPECT_EQ(Stored(qcommon::kLastStartRequestNameKey), "Home");

  auto replayed = LoadLastStartRequestIfNeeded(nullptr);
  ASSERT_TRUE(replayed.ok());
  EXPECT_EQ(replayed->config_name(), "Home");
  EXPECT_FALSE(replayed->disable_memory_limit());
  // With the name gone and the path and content still there, loading fails: all three records are
  // needed.
  ASSERT_TRUE(db::GetTable<qcommon::AppSettings>()
                  .Delete(std::string(qcommon::kLastStartRequestNameKey))
                  .ok());
  EXPECT_FALSE(LoadLastStartRequestIfNeeded(nullptr).ok());
  // Puts the deleted record back, so that the start with an empty request has a complete set to
  // replay.
  ASSERT_TRUE(SaveLastStartRequest(request).ok());

  TakeStates();
  ::qcore::StartRequest empty;
  CoreReply again = StartService(&empty);
  ASSERT_TRUE(again.status.ok()) << again.status.error().message();
  EXPECT_THAT(TakeStates(), ElementsAre(S(STARTING, EMPTY), S(STARTED, EMPTY)));
  // The replay leaves the records as they were; the empty request's own fields do not overwrite
  // them.
  EXPECT_EQ(Stored(qcommon::kLastStartRequestNameKey), "Home");
  EXPECT_EQ(Stored(qcommon::kLastStartRequestContentKey), kDirectProfile);
}

// Records of another layout (a value that is no text) are refused, never trusted.
TEST_F(CoreTest, StoredRecordsOfAnotherLayoutAreRefused) {
  // Writes an object and two numbers where texts are expected. The error further down names the
  // path although the content is no text either, so the path is the one reported.
  const auto table = db::GetTable<qcommon::AppSettings>();
  ASSERT_TRUE(table
                  .UpdateInsert(
                      qcommon::AppSettings{std::string(qcommon::kLastStartRequestPathKey),
                                           nlohmann::json{{"path", "x"}}},
                      qcommon::AppSettings{std::string(qcommon::kLastStartRequestContentKey), 1},
                      qcommon::AppSettings{std::string(qcommon::kLastStartRequestNameKey), ""},
                      qcommon::AppSettings{std::string(qcommon::kSettingsJsonKey), 2999})
                  .ok());
  CoreReply replay = StartService(nullptr);
  EXPECT_EQ(replay.status.error().message(), "setting lastStartRequestPath is not a text");
  EXPECT_EQ(replay.response.message_type(), ERROR_BUILDING_CONFIG);
  // The settings record replays as no text: the defaults.
  ASSERT_TRUE(qcore::Setup(SetupRequestIn(dir_.path())).ok());
  // The stored value is the bare number 2999, not a settings text, and it is not taken for a port.
  EXPECT_EQ(CurrentOptions()->inbound.mixed_port, config::DefaultQuarnVPNOptions().inbound.mixed_port);
  // Settings of any bytes fail cleanly; a text that cannot be stored is not stored.
  EXPECT_FALSE(ChangeSettings(std::string("\xff\xfe{\0", 4), true).status.ok());
  // The earlier record is still in place after the refused change.
  EXPECT_EQ(table.Get(std::string(qcommon::kSettingsJsonKey))->Value, 2999);
}

// With `delay_start` the two states are the usual ones; what changes is the time between them.
TEST_F(CoreTest, ADelayedStartPublishesStartedASecondLater) {
  ::qcore::StartRequest request = ContentRequest(kDirectProfile);
  request.set_delay_start(true);
  ASSERT_TRUE(StartService(&request).status.ok());
  auto states = TakeStates();
  ASSERT_EQ(states.size(), 2u);
  // A lower bound alone, because a busy machine may take longer.
  EXPECT_GE(states[1].at - states[0].at, std::chrono::seconds(1));
}

// A desktop proxy that cannot be put back keeps the engine and reads STARTED until a stop
// succeeds: a restart does not start again and a close leaves the server.
TEST_F(CoreTest, AFailedRestoreKeepsTheEngine) {
  // Stands in for the desktop's proxy switch. The core owns the session once it is handed over, so
  // the session works through pointers to values that the test can still change and read.
  struct Session : UserProxySession {
    std::atomic<bool>* refuse;
    std::atomic<uint16_t>* port;
    tarvex::Status Enable(uint16_t p) override {
      *port = p;
      return tarvex::Ok();
    }
    tarvex::Status Restore() override {
      return *refuse ? tarvex::Status(tarvex::Error::New("restore refused")) : tarvex::Ok();
    }
  };
  // Static, so they outlive any session that still points at them.
  static std::atomic<bool> refuse{false};
  static std::atomic<uint16_t> enabled_port{0};
  // Called during a start. The port returned beside the session is the one that `Enable` is then
  // given, as the check after the start shows.
  SetUserProxyPreparer([this](tarvex::option::Options&) -> tarvex::Result<PreparedUserProxy> {
    auto session = std::make_unique<Session>();
    session->refuse = &refuse;
    session->port = &enabled_port;
    return PreparedUserProxy{std::move(session), mixed_port_};
  });
  std::vector<int> closed;
  GrpcServerHooks hooks;
  // Records the modes whose server is closed, so that an empty list proves that `Close` stopped
  // short of it.
  hooks.close = [&closed](::qcore::SetupMode mode) { closed.push_back(mode); };
  SetGrpcServerHooks(hooks);

  ASSERT_TRUE(StartContent(kDirectProfile).status.ok());
  EXPECT_EQ(enabled_port, mixed_port_);
  TakeStates();
  // From here on putting the proxy back fails, and with it every stop.
  refuse = true;
  ::qcore::StartRequest request = ContentRequest(kDirectProfile);
  CoreReply refused = Restart(&request);
  EXPECT_EQ(refused.status.error().message(), "restore refused");
  // No STOPPED appears: after the failed restore the state goes from STOPPING back to STARTED,
  // with the error's text, and no second start is tried.
  EXPECT_THAT(TakeStates(), ElementsAre(S(STOPPING, EMPTY),
                                        S(STARTED, UNEXPECTED_ERROR, "restore refused")));
  EXPECT_TRUE(Accepts(mixed_port_));
  // `Close` stops the core first and returns that error, so the server's hook is not reached and
  // the port still answers.
  EXPECT_EQ(Close(::qcore::GRPC_NORMAL).error().message(), "restore refused");
  EXPECT_TRUE(closed.empty());
  EXPECT_TRUE(Accepts(mixed_port_));

  refuse = false;
  TakeStates();
  ASSERT_TRUE(Restart(&request).status.ok());
  // With the restore working, a restart is a whole stop followed by a whole start.
  EXPECT_THAT(TakeStates(), ElementsAre(S(STOPPING, EMPTY), S(STOPPED, EMPTY), S(STARTING, EMPTY),
                                        S(STARTED, EMPTY)));
  EXPECT_TRUE(Stop().status.ok());
  EXPECT_THAT(TakeStates(), ElementsAre(S(STOPPING, EMPTY), S(STOPPED, EMPTY)));
  EXPECT_FALSE(Accepts(mixed_port_));
  // Both have to go before the test ends: the preparer holds the fixture's `this`, and the close
  // hook refers to the local `closed`.
  SetUserProxyPreparer(nullptr);
  SetGrpcServerHooks({});
}

// A start with a tunnel asked for brings the helper up after the engine and before the proxy
// switch; a stop takes the helper down before the engine; a helper that cannot start closes
// the engine again.
TEST_F(CoreTest, APendingTunnelGoesThroughTheHelperInTheStartOrder) {
  // A single record for the helper and the proxy switch, so that the order between the two can be
  // compared.
  struct Calls {
    std::vector<std::string> seen;
    bool fail_start = false;
  };
  // Static because the member functions of a local struct cannot use the enclosing function's
  // ordinary variables. The assignment after it clears what an earlier run in the same process
  // left.
  static Calls calls;
  calls = {};
  struct Session final : HelperSession {
    tarvex::Status Close(const tarvex::Context&) override {
      calls.seen.push_back("helper close");
      return tarvex::Ok();
    }
    bool Healthy(const tarvex::Context&) override { return true; }
    // Notes the port as proof that the pending request itself reached the helper.
    tarvex::Status Start(const tarvex::Context&,
                         const ::tunnelservice::TunnelStartRequest& r) override {
      calls.seen.push_back("helper start " + std::to_string(r.server_port()));
      if (calls.fail_start) return tarvex::Error::New("refused");
      return tarvex::Ok();
    }
    tarvex::Status Stop(const tarvex::Context&) override {
      calls.seen.push_back("helper stop");
      return tarvex::Ok();
    }
  };
  struct Switch : UserProxySession {
    tarvex::Status Enable(uint16_t) override {
      calls.seen.push_back("switch on");
      return tarvex::Ok();
    }
    tarvex::Status Restore() override {
      calls.seen.push_back("switch off");
      return tarvex::Ok();
    }
  };
  SetUserProxyPreparer([this](tarvex::option::Options&) -> tarvex::Result<PreparedUserProxy> {
    return PreparedUserProxy{std::make_unique<Switch>(), mixed_port_};
  });
  // Hands out a new session per call, with an OK status beside it. The callback it receives is not
  // used.
  SetHelperSessionFactory([](const tarvex::Context&, std::function<void()>) {
    return HelperSessionResult{std::make_unique<Session>(), tarvex::Ok()};
  });
  // Has to run before the start that is meant to use the request; the test calls it before each of
  // its two starts.
  auto pending = [] {
    ::tunnelservice::TunnelStartRequest request;
    request.set_server_port(2080);
    SetPendingTunnelRequest(request);
  };

  pending();
  ASSERT_TRUE(StartContent(kDirectProfile).status.ok());
  // STARTING is published a second time with a text, so a client can tell the user what the start
  // is waiting for.
  EXPECT_THAT(TakeStates(),
              ElementsAre(S(STARTING, EMPTY),
                          S(STARTING, EMPTY,
                            "Windows TUN requires administrator approval; waiting for the "
                            "secure helper"),
                          S(STARTED, EMPTY)));
  ASSERT_TRUE(Stop().status.ok());
  // The stop mirrors the start: the switch went on last and comes off first. The helper is told to
  // stop before its session is closed.
  EXPECT_THAT(calls.seen, ElementsAre("helper start 2080", "switch on", "switch off",
                                      "helper stop", "helper close"));
  EXPECT_FALSE(Accepts(mixed_port_));

  calls = {};
  calls.fail_start = true;
  pending();
  CoreReply failed = StartContent(kDirectProfile);
  EXPECT_EQ(failed.response.message_type(), START_SERVICE);
  // The helper's own "refused" does not reach the caller, who gets a fixed text.
  EXPECT_EQ(failed.status.error().message(), "Windows TUN helper startup failed; disconnected");
  // The switch was not touched, since the helper comes before it. There is no "helper stop"
  // either, as the tunnel did not start; the session is just closed.
  EXPECT_THAT(calls.seen, ElementsAre("helper start 2080", "helper close"));
  EXPECT_FALSE(Accepts(mixed_port_));
  TakeStates();

  // The factory and the preparer must not stay for the next test: the preparer holds this
  // fixture's `this`.
  SetHelperSessionFactory(nullptr);
  SetUserProxyPreparer(nullptr);
}

// Registered services see the main service's pre-start, start and close; a failing or
// throwing pre-start ends the start.
TEST_F(CoreTest, RegisteredServicesFollowTheMainService) {
  // Records the calls in order; `mode` picks how the pre-start ends, with the default letting the
  // start go on.
  struct Recorder : RegisteredService {
    std::string mode;  // "", "fail" or "throw"
    std::vector<std::string> calls;
    tarvex::Status OnMainServicePreStart(const tarvex::option::Options& options) override {
      // The count of inbounds shows that the hook sees the options of the coming start, two
      // inbounds for this profile.
      calls.push_back("prestart " + std::to_string(options.inbounds.size()));
      if (mode == "throw") throw std::runtime_error("hook broke");
      if (mode == "fail") return tarvex::Error::New("hook refused");
      return tarvex::Ok();
    }
    tarvex::Status OnMainServiceStart() override {
      calls.push_back("start");
      return tarvex::Ok();
    }
    tarvex::Status OnMainServiceClose() override {
      calls.push_back("close");
      return tarvex::Ok();
    }
  };
  auto recorder = std::make_shared<Recorder>();
  RegisterService(ServiceList::kSecond, recorder);
  ASSERT_TRUE(StartContent(kDirectProfile).status.ok());
  ASSERT_TRUE(Stop().status.ok());
  EXPECT_THAT(recorder->calls, ElementsAre("prestart 2", "start", "close"));

  recorder->mode = "fail";
  TakeStates();
  CoreReply failed = StartContent(kDirectProfile);
  EXPECT_EQ(failed.status.error().message(), "hook refused");
  // A refused pre-start has a type of its own, so a client can tell it from a faulty
  // configuration.
  EXPECT_EQ(TakeStates().back(), S(STOPPED, ERROR_EXTENSION, "hook refused"));

  recorder->mode = "throw";
  CoreReply panicked = StartContent(kDirectProfile);
  // The exception does not leave the start; it becomes an error with its text on the first line.
  // What follows the line break is not compared.
  EXPECT_THAT(panicked.status.error().message(), StartsWith("startmobile panic: hook broke\n"));
  auto states = TakeStates();
  // Checked first, because `back()` needs a list that is not empty.
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.back().type, UNEXPECTED_ERROR);
  EXPECT_EQ(CurrentCoreState(), STOPPED);
  // The recorder is still set to throw and would fail the start of a later test.
  ClearServices();
}

// ---- raw configurations ----

TEST_F(CoreTest, ARawConfigurationRunsUnbuiltWithItsPathsConfined) {
  // The profile brings its own inbound on the fixture's mixed port, with a tag that the builder
  // does not use.
  const std::string mixed = R"({"type":"mixed","tag":"raw-in","listen":"127.0.0.1","listen_port":)" +
                            std::to_string(mixed_port_) + "}";
  struct Case {
    std::string name;
    std::string document;
    std::string error;  // empty: starts
  };
  // Absolute paths are refused as well as relative ones that climb out of the working folder. The
  // text names the place in the document, with the tag of the rule set or outbound, so the user
  // can find the entry.
  const std::vector<Case> cases = {
      {"plain", R"({"inbounds":[)" + mixed + R"(],"outbounds":[{"type":"direct","tag":"A"}]})", ""},
      {"log output outside", R"({"log":{"output":"/tmp/quarn-raw.log"},"outbounds":[]})",
       "log.output: absolute path refused"},
      {"geoip climbing", R"({"route":{"geoip":{"path":"../geoip.db"}}})",
       "route.geoip.path: path leaves the working folder"},
      {"geosite outside", R"({"route":{"geosite":{"path":"/etc/geosite.db"}}})",
       "route.geosite.path: absolute path refused"},
      {"local rule set outside",
       R"({"route":{"rule_set":[{"type":"local","tag":"r","format":"binary","path":"/etc/r.srs"}]}})",
       "route.rule_set[r].path: absolute path refused"},
      {"outbound key path outside",
       R"({"outbounds":[{"type":"ssh","tag":"s","server":"127.0.0.1","private_key_path":"/root/.ssh/id"}]})",
       "outbound[s][ssh]: private_key_path: absolute path refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::qcore::StartRequest request = ContentRequest(c.document);
    // Without this flag the builder would process the document, and the cases would test its
    // output instead.
    request.set_enable_raw_config(true);
    CoreReply reply = StartService(&request);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.status.ok()) << reply.status.error().message();
      // Unbuilt: the profile's own inbound, no builder-made mixed-in.
      std::string written = ReadText(Work("data/current-config.json"));
      EXPECT_THAT(written, HasSubstr("raw-in"));
      EXPECT_THAT(written, ::testing::Not(HasSubstr("mixed-in")));
      ASSERT_TRUE(Stop().status.ok());
    } else {
      EXPECT_EQ(reply.status.error().message(), c.error);
      // A refused path counts as a fault of the configuration, found before an engine is created.
      EXPECT_EQ(reply.response.message_type(), ERROR_BUILDING_CONFIG);
    }
  }
  // A tor entry runs without its program settings.
  auto confined = ReadOptions(
      R"({"outbounds":[{"type":"tor","tag":"t","executable_path":"/bin/sh","extra_args":["-c"]}]})");
  ASSERT_TRUE(confined.ok()) << confined.error().message();
  // Confined directly, with no start. The entry is not refused like the paths above; the options
  // are written out again to show that the program path is gone.
  ASSERT_TRUE(ConfineRawOptions(*confined).ok());
  auto written = tarvex::option::WriteOptions(*confined);
  ASSERT_TRUE(written.ok());
  EXPECT_THAT(*written, ::testing::Not(HasSubstr("/bin/sh")));
}

// ---- the diagnostics file at start ----

TEST_F(CoreTest, ADiagnosticsPathThatIsNoRegularFileFailsTheStart) {
  ::setenv(kURLTestDiagnosticsVariable, "1", 1);
  // Made by hand so that the obstacle can be put in place before the first start.
  std::filesystem::create_directories(Work("logs"));
  const std::string path = Work("logs/urltest-diagnostics.jsonl");
  for (bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "link" : "folder");
    // Clears the obstacle of the previous round; for a link this removes the link and not what it
    // points at.
    std::filesystem::remove_all(path);
    if (as_link) {
      // The link's target does not exist. Opening the file through the link would create it, which
      // the last check of the round would notice.
      std::filesystem::create_symlink(dir_.File("elsewhere"), path);
    } else {
      std::filesystem::create_directory(path);
    }
    TakeStates();
    CoreReply reply = StartContent(kDirectProfile);
    EXPECT_EQ(reply.status.error().message(), "URLTest diagnostic path is not a regular file");
    EXPECT_EQ(TakeStates().back(),
              S(STOPPED, CREATE_SERVICE, "URLTest diagnostic path is not a regular file"));
    EXPECT_FALSE(Accepts(mixed_port_));
    EXPECT_FALSE(std::filesystem::exists(dir_.File("elsewhere")));
  }
  // Takes the hand-made folder away too, so the modes checked below are those that the start
  // itself gives to the folder and the file.
  std::filesystem::remove_all(Work("logs"));
  ASSERT_TRUE(StartContent(kDirectProfile).status.ok());
  EXPECT_EQ(testing::ModeOf(Work("logs")), 0700u);
  EXPECT_EQ(testing::ModeOf(path), 0600u);
  ::unsetenv(kURLTestDiagnosticsVariable);
}

// ---- close, setup and settings ----

TEST_F(CoreTest, CloseStopsAndClosesTheModesServer) {
  std::vector<int> closed;
  GrpcServerHooks hooks;
  // Answers true for any mode, so both calls of `Close` find a server to close.
  hooks.running = [](::qcore::SetupMode) { return true; };
  hooks.close = [&closed](::qcore::SetupMode mode) { closed.push_back(mode); };
  SetGrpcServerHooks(hooks);
  ASSERT_TRUE(StartContent(kDirectProfile).status.ok());
  EXPECT_TRUE(Close(::qcore::GRPC_NORMAL).ok());
  EXPECT_EQ(CurrentCoreState(), STOPPED);
  // Already stopped: the server is still closed.
  EXPECT_TRUE(Close(::qcore::GRPC_BACKGROUND).ok());
  EXPECT_THAT(closed, ElementsAre(::qcore::GRPC_NORMAL, ::qcore::GRPC_BACKGROUND));
  // The close hook refers to the local `closed`, so it must not outlive this test.
  SetGrpcServerHooks({});
}

TEST_F(CoreTest, SettingsStartFromDefaultsAndAreStoredBeforeTheyApply) {
  // An empty text: the defaults, nothing stored.
  ASSERT_TRUE(ChangeSettings("", true).status.ok());
  EXPECT_EQ(CurrentOptions()->inbound.mixed_port, config::DefaultQuarnVPNOptions().inbound.mixed_port);
  EXPECT_EQ(Stored(qcommon::kSettingsJsonKey), "<none>");

  ASSERT_TRUE(ChangeSettings(R"({"mixed-port":2999})", true).status.ok());
  EXPECT_EQ(CurrentOptions()->inbound.mixed_port, 2999);
  EXPECT_EQ(Stored(qcommon::kSettingsJsonKey), R"({"mixed-port":2999})");

  CoreReply bad = ChangeSettings("{bad", true);
  ASSERT_FALSE(bad.status.ok());
  EXPECT_THAT(bad.status.error().message(), StartsWith("quarnvpn options: decode settings json: "));
  EXPECT_EQ(bad.response.core_state(), STOPPED);
  // The text is stored before it is decoded, so a text that is no valid JSON stays in the record
  // and is what the next setup replays.
  EXPECT_EQ(Stored(qcommon::kSettingsJsonKey), "{bad");
  // A failed change does not keep the earlier 2999; the options fall back to the defaults.
  EXPECT_EQ(CurrentOptions()->inbound.mixed_port, config::DefaultQuarnVPNOptions().inbound.mixed_port);

  // Setup replays the stored text: the failure is logged at ERROR and setup goes on, every step
  // running again.
  std::filesystem::current_path(dir_.path());
  tarvex::experimental::facade::SetupSettings moved;
  moved.working_folder = dir_.File("elsewhere");
  ASSERT_TRUE(tarvex::experimental::facade::Setup(moved).ok());
  testing::CaptureOutput out;
  tarvex::Status setup = qcore::Setup(SetupRequestIn(dir_.path()));
  // Taken before the checks, so that a message of a failing check does not end up in the captured
  // text.
  std::string printed = out.Take();
  ASSERT_TRUE(setup.ok());
  EXPECT_THAT(printed, HasSubstr("ERROR CORE ChangeQuarnVPNSettings: quarnvpn options: decode "
                                 "settings json: "));
  EXPECT_THAT(printed, HasSubstr("INFO CORE QuarnVPN core library build "));
  EXPECT_EQ(std::filesystem::current_path(), dir_.path() + "/work");
  EXPECT_EQ(tarvex::experimental::facade::CurrentSettings().working_folder, dir_.path() + "/work");
}

TEST_F(CoreTest, TheSetupMethodAnswersForTheModesServer) {
  // These hooks pretend that the server of GRPC_NORMAL runs, and that starting one fails.
  GrpcServerHooks hooks;
  std::vector<std::string> started;
  hooks.running = [](::qcore::SetupMode mode) { return mode == ::qcore::GRPC_NORMAL; };
  hooks.start = [&started](const std::string& listen, ::qcore::SetupMode) -> tarvex::Status {
    started.push_back(listen);
    return tarvex::Error::New("port 1 is already in use");
  };
  SetGrpcServerHooks(hooks);

  ::qcore::SetupRequest running = SetupRequestIn(dir_.File("other"));
  running.set_mode(::qcore::GRPC_NORMAL);
  SetupReply reply = SetupMethod(running);
  EXPECT_TRUE(reply.status.ok());
  EXPECT_EQ(reply.response.code(), ::qcommon::OK);
  EXPECT_EQ(reply.response.message(), "");
  EXPECT_EQ(WorkingFolder(), dir_.path() + "/work");  // nothing ran

  ::qcore::SetupRequest failing = SetupRequestIn(dir_.File("other"));
  failing.set_mode(::qcore::GRPC_NORMAL_INSECURE);
  failing.set_listen("127.0.0.1:1");
  reply = SetupMethod(failing);
  EXPECT_EQ(reply.status.error().message(), "port 1 is already in use");
  // The failure is given twice, as the status and inside the response, with the same text.
  EXPECT_EQ(reply.response.code(), ::qcommon::FAILED);
  EXPECT_EQ(reply.response.message(), "port 1 is already in use");
  EXPECT_THAT(started, ElementsAre("127.0.0.1:1"));

  reply = SetupMethod(SetupRequestIn(dir_.path()));
  EXPECT_TRUE(reply.status.ok());
  EXPECT_EQ(reply.response.code(), ::qcommon::OK);

  // Pause: a running server is closed after the reply; another mode only logs.
  std::promise<int> closed;
  hooks.close = [&closed](::qcore::SetupMode mode) { closed.set_value(mode); };
  SetGrpcServerHooks(hooks);
  ::qcore::PauseRequest pause;
  // The hook reports this mode as not running. If it were closed all the same, its value would be
  // the first in the promise and the check below would fail.
  pause.set_mode(::qcore::GRPC_BACKGROUND);
  Pause(&pause);
  Pause(nullptr);
  pause.set_mode(::qcore::GRPC_NORMAL);
  Pause(&pause);
  // Blocks until the hook has run. This must come before the hooks are emptied and the promise
  // leaves scope, as the hook refers to it.
  EXPECT_EQ(closed.get_future().get(), ::qcore::GRPC_NORMAL);
  SetGrpcServerHooks({});
}

TEST_F(CoreTest, ParseConvertsAProfileAndKeepsItPrivate) {
  const std::string link = "vless://11111111-2222-3333-4444-555555555555@127.0.0.1:443?type=tcp#A";
  const std::string config_path = dir_.File("profiles/one.json");
  ::qcore::ParseRequest request;
  request.set_content(link);
  // Points at a file that does not exist, so a success shows that the content is used when both
  // are given.
  request.set_temp_path(dir_.File("absent.txt"));
  request.set_config_path(config_path);
  ParseReply reply = Parse(request);
  ASSERT_TRUE(reply.status.ok()) << reply.status.error().message();
  EXPECT_EQ(reply.response.response_code(), ::qcommon::OK);
  EXPECT_THAT(reply.response.content(), HasSubstr("\"vless\""));
  // The reply and the file hold the same text; the file is private because a profile carries the
  // user's credentials.
  EXPECT_EQ(ReadText(config_path), reply.response.content());
  EXPECT_EQ(testing::ModeOf(config_path), 0600u);

  // Only the path: the file is converted in place.
  WriteText(config_path, link);
  ::qcore::ParseRequest in_place;
  // With neither content nor a temporary path, the same file is the input and the output.
  in_place.set_config_path(config_path);
  reply = Parse(in_place);
  ASSERT_TRUE(reply.status.ok()) << reply.status.error().message();
  EXPECT_THAT(ReadText(config_path), HasSubstr("\"vless\""));
  EXPECT_EQ(testing::ModeOf(config_path), 0600u);

  // A text no parser takes: FAILED with the error's text, the file untouched.
  const std::string before = ReadText(config_path);
  request.set_content("nothing a parser takes");
  reply = Parse(request);
  ASSERT_FALSE(reply.status.ok());
  EXPECT_EQ(reply.response.response_code(), ::qcommon::FAILED);
  EXPECT_EQ(reply.response.message(), reply.status.error().message());
  EXPECT_EQ(ReadText(config_path), before);
  // An unreadable input: the error without a reply.
  ::qcore::ParseRequest missing;
  missing.set_config_path(dir_.File("absent.json"));
  reply = Parse(missing);
  EXPECT_FALSE(reply.status.ok());
  // The response is left as created, and its code then reads OK although the call failed. A caller
  // has to look at the status.
  EXPECT_EQ(reply.response.response_code(), ::qcommon::OK);
  EXPECT_EQ(reply.response.content(), "");
}

// Builds a profile from its file without starting an engine; the result comes back as text.
TEST_F(CoreTest, GenerateConfigBuildsTheProfileFile) {
  const std::string path = dir_.File("profile.json");
  WriteText(path, kDirectProfile);
  ::qcore::GenerateConfigRequest request;
  request.set_path(path);
  auto generated = GenerateConfig(request);
  ASSERT_TRUE(generated.ok()) << generated.error().message();
  // One inbound from the builder and one outbound from the profile: the result is the built
  // configuration.
  EXPECT_THAT(generated->config_content(), HasSubstr("\"mixed-in\""));
  EXPECT_THAT(generated->config_content(), HasSubstr("\"A\""));
  EXPECT_EQ(std::filesystem::current_path(), dir_.path() + "/work");

  WriteText(path, "{");
  // The same beginning as for a start with undecodable content.
  EXPECT_THAT(GenerateConfig(request).error().message(), StartsWith("decode config: "));
  request.set_path(dir_.File("absent.json"));
  EXPECT_FALSE(GenerateConfig(request).ok());
}

}  // namespace
}  // namespace core::v2::qcore
