/*
 * Tests the request policy, the strict codec, the response headers, the tunnel config and the
 * service's state machine, the last with a fake engine that opens no device. The fixture's Make
 * builds a service whose factory, port check and exit callback read and count in the fixture's own
 * fields. A test sets those fields to choose an outcome, calls the service and then reads the
 * counters. Where timing matters, latches hold the engine inside Start while a second call or a
 * cancel arrives. The callbacks capture the fixture by pointer, so putting a new engine in place
 * changes what the next start gets.
 */
#include "core/v2/qcore/tunnelservice/server/service.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/v2/qcore/tunnelservice/server/policy.h"
#include "core/v2/qcore/tunnelservice/server/server.h"
#include "core/v2/wininstall/driver.h"
#include "core/v2/wininstall/errors.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "v2/qcommon/common.pb.h"

namespace core::v2::qcore::tunnelservice::server {
namespace {

using ::tunnelservice::TunnelStartRequest;
using namespace std::string_literals;

// A gate a test opens once.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    // Stays set, so a Wait that comes after Open returns at once and the order of the two does not
    // matter.
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Also implements DriverEvidence, so the cast in StartAction finds an origin to record. Close and
// End both cancel the context; what the watch makes of it depends on the service's state at that
// moment.
class FakeEngine final : public Engine, public DriverEvidence {
 public:
  FakeEngine() {
    auto [ctx, cancel] = tarvex::WithCancel(tarvex::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  tarvex::Status Start() override {
    // Opened before the hold, so WaitStarted returns while Start is still blocked. The count below
    // rises only after the release.
    started_.Open();
    if (hold_start) release_start.Wait();
    ++starts;
    return start_result;
  }
  tarvex::Status Close() override {
    ++closes;
    // Cancelled even when close_result is an error, so the watch wakes after a failed close too.
    cancel_();
    return close_result;
  }
  tarvex::Context Context() const override { return ctx_; }
  std::string DriverOrigin() const override { return origin; }

  // Ends the context without a Close, as an engine that dies by itself would; closes stays as it
  // was.
  void End() { cancel_(); }
  void WaitStarted() { started_.Wait(); }

  tarvex::Status start_result = tarvex::Ok();
  tarvex::Status close_result = tarvex::Ok();
  std::string origin = "installed";
  bool hold_start = false;
  Latch release_start;
  // Atomic because the service's action thread counts while the test thread reads.
  std::atomic<int> starts{0};
  std::atomic<int> closes{0};

 private:
  Latch started_;
  tarvex::Context ctx_;
  tarvex::CancelFunc cancel_;
};

class TunnelServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<TunnelService> Make() {
    // Each call makes an independent service, but they share the fixture's engine and counters, so
    // exits adds up over the services of one test.
    return TunnelService::New(
        [this](const tarvex::option::Options& options) -> tarvex::Result<std::shared_ptr<Engine>> {
          options_seen = options.inbounds.size();
          if (!factory_ok) return tarvex::Error::New("parse inbound[0]: unknown inbound type: tun");
          return std::shared_ptr<Engine>(engine);
        },
        [this](int32_t port) -> tarvex::Status {
          ++port_checks;
          return port_ok ? tarvex::Ok() : tarvex::Status(wininstall::ErrHelperOperation());
        },
        [this] { ++exits; });
  }

  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  bool factory_ok = true;
  std::atomic<bool> port_ok{true};
  std::atomic<int> port_checks{0};
  std::atomic<int> exits{0};
  size_t options_seen = 0;
  tarvex::Context ctx;
};

TEST(TunnelPolicyTest, AcceptsOnlyTheFixedRequest) {
  // Both ends of the accepted range; 1023 and 65536 below are the nearest refused ports.
  for (int32_t port : {1024, 65535}) {
    TunnelStartRequest r = FixedRequest(port);
    EXPECT_TRUE(ValidateWindowsRequest(&r).ok()) << port;
  }
  struct Case {
    const char* what;
    void (*change)(TunnelStartRequest&);
  } cases[] = {
      {"port 1023", [](TunnelStartRequest& r) { r.set_server_port(1023); }},
      {"port 65536", [](TunnelStartRequest& r) { r.set_server_port(65536); }},
      {"port 0", [](TunnelStartRequest& r) { r.set_server_port(0); }},
      {"ipv6", [](TunnelStartRequest& r) { r.set_ipv6(true); }},
      {"no strict route", [](TunnelStartRequest& r) { r.set_strict_route(false); }},
      {"no independent NAT", [](TunnelStartRequest& r) { r.set_endpoint_independent_nat(false); }},
      {"another stack", [](TunnelStartRequest& r) { r.set_stack("system"); }},
      {"stack in capitals", [](TunnelStartRequest& r) { r.set_stack("GVISOR"); }},
      {"a user name", [](TunnelStartRequest& r) { r.set_server_username("u"); }},
      {"a password", [](TunnelStartRequest& r) { r.set_server_password("p"); }},
      {"an unknown field",
       [](TunnelStartRequest& r) { r.GetReflection()->MutableUnknownFields(&r)->AddVarint(9, 1); }},
  };
  for (const Case& c : cases) {
    // Starts from an accepted request, so the one change made by the case is what gets it refused.
    TunnelStartRequest r = FixedRequest(8080);
    c.change(r);
    tarvex::Status s = ValidateWindowsRequest(&r);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_TRUE(s.error().Is(ErrTunnelPolicy())) << c.what;
    EXPECT_EQ(s.error().message(), "unsupported Windows beta tunnel policy");
  }
  EXPECT_FALSE(ValidateWindowsRequest(nullptr).ok());
}

TEST(StrictCodecTest, TakesOnlyTheDeterministicEncoding) {
  // The fixed request for port 8080: fields 2, 5, 6, 7 in order.
  const std::string good = "\x10\x90\x3f\x28\x01\x30\x01\x3a\x06gvisor"s;
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"the canonical request", good, true},
      {"ipv6 false sent explicitly", "\x08\x00"s + good, false},
      {"fields in descending order", "\x3a\x06gvisor\x30\x01\x28\x01\x10\x90\x3f"s,
       false},
      {"an unknown field", good + "\x48\x01"s, false},
      {"a field sent twice", good + "\x28\x01"s, false},
      {"a port in a longer varint", "\x10\x90\xbf\x00\x28\x01\x30\x01\x3a\x06gvisor"s,
       false},
      {"bytes that do not parse", "\x10"s, false},
      {"the empty request", "", true},
  };
  // The explicit false, the descending order, the repeated field and the longer varint all parse
  // to the same message as the good bytes, so only the comparison with the re-encoding refuses
  // them. The empty request passes because unset fields encode to nothing; port 0 is for the
  // policy check to refuse.
  for (const Case& c : cases) {
    TunnelStartRequest request;
    EXPECT_EQ(StrictDecode(c.bytes, &request).ok(), c.ok) << c.what;
  }
  TunnelStartRequest request;
  ASSERT_TRUE(StrictDecode(good, &request).ok());
  EXPECT_EQ(request.server_port(), 8080);
  EXPECT_EQ(*StrictEncode(FixedRequest(8080)), good);

  ::qcommon::Empty empty;
  EXPECT_TRUE(StrictDecode("", &empty).ok());
  EXPECT_FALSE(StrictDecode(std::string("\x08\x01", 2), &empty).ok());
  EXPECT_FALSE(StrictDecode("", nullptr).ok());
}

TEST(HeadersTest, OneValueWantsExactlyOneEqualValue) {
  // The build key appears twice with the same value, to show that the number of values counts and
  // not just their content.
  Metadata md = {{"quarn-protocol", "2"}, {"quarn-build", "a"}, {"quarn-build", "a"}};
  EXPECT_TRUE(OneValue(md, "quarn-protocol", "2"));
  EXPECT_TRUE(OneValue(md, "Quarn-Protocol", "2"));
  EXPECT_FALSE(OneValue(md, "quarn-protocol", "2 "));
  EXPECT_FALSE(OneValue(md, "quarn-build", "a"));
  // A missing key is not the same as an empty value.
  EXPECT_FALSE(OneValue(md, "quarn-missing", ""));
}

TEST(HeadersTest, DriverEvidenceJoinsTheSettingsOnceAnOriginIsRecorded) {
  const std::string build(64, 'a');
  // The origin is compared exactly: a capital letter is enough to leave out the driver headers.
  for (const char* origin : {"", "other", "Installed"}) {
    Metadata h = EffectiveHeaders(build, 0, origin);
    EXPECT_EQ(h.size(), 7u) << origin;
    EXPECT_EQ(h.count("quarn-driver-origin"), 0u) << origin;
  }
  Metadata h = EffectiveHeaders(build, 18080, "preexisting");
  // Seven settings plus three driver headers. With ten different keys checked one by one below,
  // this size leaves no room for an extra header.
  EXPECT_EQ(h.size(), 10u);
  const Metadata want = {{"quarn-protocol", "2"},
                         {"quarn-build", build},
                         {"quarn-strict-route", "true"},
                         {"quarn-ipv6", "disabled"},
                         {"quarn-stack", "gvisor"},
                         {"quarn-bind", "127.0.0.1"},
                         {"quarn-port", "18080"},
                         {"quarn-driver-origin", "preexisting"},
                         {"quarn-driver-version", "0.14.0.0"},
                         {"quarn-driver-sha256", std::string(wininstall::kWintunSysSha256)}};
  for (const auto& [key, value] : want) EXPECT_TRUE(OneValue(h, key, value)) << key;
}

TEST(TunnelConfigTest, MatchesTheGoldenDocument) {
  auto options = MakeTunnelConfig(FixedRequest(18080));
  ASSERT_TRUE(options.ok()) << options.error().message();
  auto text = tarvex::option::WriteOptions(*options);
  ASSERT_TRUE(text.ok());
  tarvex::testing::TempDir dir;
  tarvex::testing::WriteText(dir.File("made.json"), *text);
  ASSERT_TRUE(tarvex::testing::PeerInstalled("jq"));
  // Sorting the keys with jq makes their order and the spacing irrelevant, while the order of
  // array elements still counts. The golden path is relative, so the test must run from the
  // directory that holds testdata.
  EXPECT_TRUE(tarvex::testing::Shell("jq -S . " + dir.File("made.json") + " > " +
                                     dir.File("a") + " && jq -S . testdata/tunnel_config_18080.json > " +
                                     dir.File("b") + " && cmp " + dir.File("a") + " " + dir.File("b")))
      << *text;
  // The IPv6 address joins only when asked for (never after the policy check).
  TunnelStartRequest six = FixedRequest(18080);
  six.set_ipv6(true);
  auto with_six = MakeTunnelConfig(six);
  ASSERT_TRUE(with_six.ok());
  EXPECT_NE(tarvex::option::WriteOptions(*with_six)->find("fdfe:dcba:9876::1/126"), std::string::npos);
}

TEST_F(TunnelServiceTest, StartStopAndStatusKeepThePortAndTheOrigin) {
  auto svc = Make();
  auto status = svc->Status(ctx);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->message, "stopped");
  EXPECT_EQ(status->port, 0);
  EXPECT_EQ(status->driver_origin, "");

  auto started = svc->Start(ctx, FixedRequest(18080));
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->message, "running");
  EXPECT_EQ(started->port, 18080);
  EXPECT_EQ(started->driver_origin, "installed");
  EXPECT_EQ(options_seen, 1u);
  // This one check comes from the start; the Status before it made none, as the service was
  // stopped.
  EXPECT_EQ(port_checks, 1);

  status = svc->Status(ctx);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->message, "running");
  EXPECT_EQ(port_checks, 2);  // re-checked while running

  auto stopped = svc->Stop(ctx);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->message, "stopped");
  EXPECT_EQ(engine->closes, 1);
  status = svc->Status(ctx);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->message, "stopped");
  // A stop clears the engine and the state but leaves the port and origin of the last start for
  // later replies.
  EXPECT_EQ(status->port, 18080);
  EXPECT_EQ(status->driver_origin, "installed");
  EXPECT_EQ(exits, 0);

  // A stop of a stopped service closes nothing.
  ASSERT_TRUE(svc->Stop(ctx).ok());
  EXPECT_EQ(engine->closes, 1);
}

TEST_F(TunnelServiceTest, FailedStartsLeaveTheServiceStopped) {
  // want_port shows how far the start got: 0 when it failed before the port was recorded, 18080
  // after that. want_closes is 1 only where an engine had been made and had to be closed.
  struct Case {
    const char* what;
    bool port_ok;
    bool factory_ok;
    tarvex::Status start;
    int want_port;
    int want_closes;
  } cases[] = {
      {"port check fails", false, true, tarvex::Ok(), 0, 0},
      {"factory fails", true, false, tarvex::Ok(), 18080, 0},
      {"engine start fails", true, true, tarvex::Error::New("start"), 18080, 1},
  };
  for (const Case& c : cases) {
    engine = std::make_shared<FakeEngine>();
    engine->start_result = c.start;
    port_ok = c.port_ok;
    factory_ok = c.factory_ok;
    auto svc = Make();
    auto started = svc->Start(ctx, FixedRequest(18080));
    ASSERT_FALSE(started.ok()) << c.what;
    // The factory's and the engine's own error texts do not reach the caller; the three cases give
    // the same message.
    EXPECT_EQ(started.error().message(), "Windows TUN helper operation failed") << c.what;
    EXPECT_EQ(svc->state(), "stopped") << c.what;
    EXPECT_EQ(svc->Status(ctx)->port, c.want_port) << c.what;
    // The fake offers "installed", but an origin is recorded only once the start has succeeded.
    EXPECT_EQ(svc->Status(ctx)->driver_origin, "") << c.what;
    EXPECT_EQ(engine->closes, c.want_closes) << c.what;
    EXPECT_EQ(exits, 0) << c.what;
  }
}

TEST_F(TunnelServiceTest, AnEngineThatWillNotCloseLeavesStoppingAndAsksForExit) {
  // As every start in a build without a TUN device: the engine fails, closes itself, and the
  // service's close finds it already closed.
  engine->start_result = tarvex::Error::New("Windows TUN unavailable in system-proxy-only build");
  engine->close_result = tarvex::Error::New("file already closed");
  auto svc = Make();
  ASSERT_FALSE(svc->Start(ctx, FixedRequest(18080)).ok());
  // Abandon moves to "stopping" before the close and returns to "stopped" only if that close
  // succeeds.
  EXPECT_EQ(svc->state(), "stopping");
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(svc->exit_requested());
}

TEST_F(TunnelServiceTest, ThePolicyIsCheckedBeforeAnyTransitionAndStillCountsAsContact) {
  auto svc = Make();
  auto before = svc->LastContact();
  // Gives the steady clock time to move on, since the comparison below is strict.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto refused = svc->Start(ctx, FixedRequest(1023));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrTunnelPolicy()));
  EXPECT_GT(svc->LastContact(), before);
  EXPECT_EQ(port_checks, 0);
}

TEST_F(TunnelServiceTest, ARunningServiceAnswersTheSamePortAndRefusesAnother) {
  auto svc = Make();
  ASSERT_TRUE(svc->Start(ctx, FixedRequest(18080)).ok());
  auto same = svc->Start(ctx, FixedRequest(18080));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->message, "running");
  EXPECT_EQ(port_checks, 1);  // not re-checked
  EXPECT_FALSE(svc->Start(ctx, FixedRequest(18081)).ok());
  EXPECT_EQ(svc->state(), "running");
  EXPECT_EQ(svc->Status(ctx)->port, 18080);
  EXPECT_EQ(engine->starts, 1);
}

TEST_F(TunnelServiceTest, ASecondStartWaitsForTheFirstAndSeesRunning) {
  engine->hold_start = true;
  auto svc = Make();
  auto first = std::async(std::launch::async, [&] { return svc->Start(ctx, FixedRequest(18080)); });
  engine->WaitStarted();
  // Answers while the engine is held in Start, which shows that mu_ is free during that call.
  EXPECT_EQ(svc->Status(ctx)->message, "starting");
  auto second = std::async(std::launch::async, [&] { return svc->Start(ctx, FixedRequest(18080)); });
  // Still waiting for the gate after 100 ms. The engine must be released before the two get calls,
  // or both starts would run into the ten-second limit.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  engine->release_start.Open();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->message, "running");
  // The second start got the gate after the first had finished, found the same port running and
  // made no engine.
  EXPECT_EQ(engine->starts, 1);
  EXPECT_EQ(exits, 0);
}

TEST_F(TunnelServiceTest, ACallerThatGivesUpDuringTheActionEndsTheHelper) {
  engine->hold_start = true;
  auto svc = Make();
  auto [call, cancel] = tarvex::WithCancel(tarvex::Context::Background());
  // The context is copied in under a new name because call is a structured binding, which lambdas
  // cannot capture by name before C++20.
  auto first = std::async(std::launch::async, [&, c = call] { return svc->Start(c, FixedRequest(18080)); });
  engine->WaitStarted();
  // Cancelled once the engine is inside Start, so the call gives up on a running action and not
  // while waiting for the gate.
  cancel();
  auto result = first.get();
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(exits, 1);
  // The action runs on and, its context ended, closes the engine it started.
  engine->release_start.Open();
  // This stop waits for the gate until the first action has closed its engine. It then finds none
  // to close, so the single close counted below is the one from Abandon.
  ASSERT_TRUE(svc->Stop(ctx).ok());
  EXPECT_EQ(engine->closes, 1);
  EXPECT_EQ(svc->state(), "stopped");
}

TEST_F(TunnelServiceTest, ACallerAlreadyGoneStartsNothing) {
  auto svc = Make();
  auto [call, cancel] = tarvex::WithCancel(tarvex::Context::Background());
  // Done before the call, so Transition fails at the gate without starting an action thread.
  cancel();
  EXPECT_FALSE(svc->Start(call, FixedRequest(18080)).ok());
  // The next transition waits for that start's action to end.
  ASSERT_TRUE(svc->Stop(ctx).ok());
  EXPECT_EQ(engine->starts, 0);
  EXPECT_EQ(port_checks, 0);
  EXPECT_EQ(exits, 0);  // no action ran that could outlive the call
  EXPECT_EQ(svc->state(), "stopped");
}

TEST_F(TunnelServiceTest, APortCheckFailingWhileRunningAsksForExitAndKeepsRunning) {
  auto svc = Make();
  ASSERT_TRUE(svc->Start(ctx, FixedRequest(18080)).ok());
  port_ok = false;
  EXPECT_FALSE(svc->Status(ctx).ok());
  EXPECT_EQ(exits, 1);
  // The failed check asks for the exit but closes nothing; the state changes when a stop runs.
  EXPECT_EQ(svc->state(), "running");
}

TEST_F(TunnelServiceTest, AnEngineEndingByItselfAsksForExitButAStopDoesNot) {
  auto svc = Make();
  ASSERT_TRUE(svc->Start(ctx, FixedRequest(18080)).ok());
  ASSERT_TRUE(svc->Stop(ctx).ok());
  // Time for the watch to wake from the context that Close cancelled, find the state no longer
  // "running" and end without asking for an exit.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(exits, 0);

  // The first engine's context stays cancelled, so the second start needs a fresh one.
  engine = std::make_shared<FakeEngine>();
  ASSERT_TRUE(svc->Start(ctx, FixedRequest(18080)).ok());
  engine->End();
  // The watch asks from its own thread, so the test polls, for about two seconds at most (200
  // times 10 ms).
  for (int i = 0; i < 200 && exits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(exits, 1);
}

TEST_F(TunnelServiceTest, AStopWhoseCloseFailsStaysStoppingAndExitRunsTheStop) {
  auto svc = Make();
  ASSERT_TRUE(svc->Start(ctx, FixedRequest(18080)).ok());
  engine->close_result = tarvex::Error::New("close");
  auto exited = svc->Exit(ctx);
  EXPECT_FALSE(exited.ok());
  EXPECT_EQ(svc->state(), "stopping");
  // Both the failed close and Exit itself ask, yet the callback runs once.
  EXPECT_EQ(exits, 1);
  // Exit asks for the end also after a clean stop.
  auto fresh = Make();
  // The shared engine would still fail to close, but this service has not started it, so the stop
  // succeeds. The flag is read here because exits already holds the first service's request.
  ASSERT_TRUE(fresh->Exit(ctx).ok());
  EXPECT_TRUE(fresh->exit_requested());
}

}  // namespace
}  // namespace core::v2::qcore::tunnelservice::server
