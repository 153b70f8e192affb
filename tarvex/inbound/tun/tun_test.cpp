/*
 * Checks how the `tun` option block becomes device options, how start and close treat the device,
 * and how flows are labelled and routed, all without a real TUN device. Most tests write the keys
 * of one inbound as JSON; the helpers wrap, parse and build them, so option parsing and `Tun::New`
 * are tested as one path. The start tests hand in a platform whose device they choose, and the
 * flow tests call the stack's callbacks directly with a router that records what it is given. The
 * last test sends a whole configuration text through the facade's check.
 */
#include "tarvex/inbound/tun/tun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "nimbat/interface_name.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/experimental/facade/deprecated_manager.h"
#include "tarvex/experimental/facade/facade.h"
#include "tarvex/inbound/tun/tun_test_support.h"
#include "tarvex/log/context.h"
#include "tarvex/option/options.h"
#include "tarvex/testing/log_test_support.h"

namespace tarvex::inbound::tun {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The comma is added only when there are keys, so callers pass them without one at either end:
// `"mtu":1500` gives `{"type":"tun","tag":"tun-in","mtu":1500}`, and an empty text leaves just the
// type and the tag.
std::string Config(const std::string& tun_keys) {
  return R"({"inbounds":[{"type":"tun","tag":"tun-in")" + (tun_keys.empty() ? "" : "," + tun_keys) +
         "}]}";
}

// A configuration that does not parse marks the test as failed but lets it run on with default
// options; `ASSERT_TRUE` cannot be used here, because it needs a function that returns nothing.
// The block is returned as a copy, since the parsed options end with this call.
option::TunInboundOptions TunOptionsOf(const std::string& tun_keys) {
  auto options = option::ParseOptions(Config(tun_keys));
  EXPECT_TRUE(options.ok()) << options.error().message();
  if (!options.ok()) return {};
  const auto* tun = options->inbounds.at(0).Get<option::TunInboundOptions>();
  return tun != nullptr ? *tun : option::TunInboundOptions();
}

// The router is null, so an inbound built here is good for option and start tests but must not be
// handed a flow. `tun_keys` must parse, or the test fails before the inbound is built; tests of
// parse errors call `ParseOptions` themselves.
Result<std::shared_ptr<Tun>> Build(const std::string& tun_keys, const Context& ctx = {},
                                   std::shared_ptr<adapter::PlatformInterface> platform = nullptr,
                                   std::shared_ptr<log::ContextLogger> logger = nullptr) {
  return Tun::New(ctx, nullptr, std::move(logger), "tun-in", TunOptionsOf(tun_keys),
                  std::move(platform));
}

// Each text must be a valid prefix, because the parse result is used without a check. The order is
// kept, and the vector comparisons in the tests depend on it.
std::vector<IPPrefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<IPPrefix> out;
  for (const char* t : texts) out.push_back(*ParsePrefix(t));
  return out;
}

// The first two cases expect the same numbers, because a key that is absent and a key that is an
// explicit zero must end up alike. The third gives one mark as the text "0x10", read as 16, and
// the other as the plain number 17, so both spellings are covered.
TEST(TunOptionsTest, ZerosTakeTheDefaultsAndGivenValuesStay) {
  struct Case {
    std::string keys;
    uint32_t mtu;
    int table;
    int rule;
    uint32_t input_mark;
    uint32_t output_mark;
  };
  for (const Case& c : std::vector<Case>{
           {"", 9000, 2022, 9000, 8227, 8228},
           {R"("mtu":0,"iproute2_table_index":0,"iproute2_rule_index":0,)"
            R"("auto_redirect_input_mark":0,"auto_redirect_output_mark":0)",
            9000, 2022, 9000, 8227, 8228},
           {R"("mtu":1500,"iproute2_table_index":7,"iproute2_rule_index":8,)"
            R"("auto_redirect_input_mark":"0x10","auto_redirect_output_mark":17)",
            1500, 7, 8, 16, 17},
       }) {
    auto tun = Build(c.keys);
    ASSERT_TRUE(tun.ok()) << c.keys << ": " << tun.error().message();
    const nimbat::Options& o = (*tun)->device_options();
    EXPECT_EQ(o.mtu, c.mtu) << c.keys;
    EXPECT_EQ(o.iproute2_table_index, c.table) << c.keys;
    EXPECT_EQ(o.iproute2_rule_index, c.rule) << c.keys;
    EXPECT_EQ(o.auto_redirect_input_mark, c.input_mark) << c.keys;
    EXPECT_EQ(o.auto_redirect_output_mark, c.output_mark) << c.keys;
  }
}

// Fractions are cut off, not rounded: "1.5s" gives 1 and "0.5s" gives 0. That 0 also shows that
// the default of 300 stands in for an absent key only, not for a given value that comes out as
// zero. A bare number counts as seconds.
TEST(TunOptionsTest, UDPTimeoutInWholeSeconds) {
  for (auto [keys, seconds] : std::vector<std::pair<std::string, int64_t>>{
           {"", 300}, {R"("udp_timeout":"1.5s")", 1}, {R"("udp_timeout":90)", 90},
           {R"("udp_timeout":"5m")", 300}, {R"("udp_timeout":"0.5s")", 0}}) {
    auto tun = Build(keys);
    ASSERT_TRUE(tun.ok()) << keys << ": " << tun.error().message();
    EXPECT_EQ((*tun)->udp_timeout(), seconds) << keys;
  }
}

TEST(TunOptionsTest, AddressListsMergeAndSplitByFamily) {
  auto tun = Build(R"("address":["172.19.0.1/30","fdfe::1/126"],)"
                   R"("inet4_address":"10.0.0.1/24","inet6_address":["fd00::1/64"],)"
                   R"("route_address":["1.0.0.0/8","2001:db8::/32"],)"
                   R"("inet4_route_address":"2.0.0.0/8",)"
                   R"("route_exclude_address":"fd99::/64","inet4_route_exclude_address":"3.0.0.0/8",)"
                   R"("inet6_route_exclude_address":"fd98::/64")");
  ASSERT_TRUE(tun.ok()) << tun.error().message();
  const nimbat::Options& o = (*tun)->device_options();
  EXPECT_EQ(o.inet4_address, Prefixes({"172.19.0.1/30", "10.0.0.1/24"}));
  EXPECT_EQ(o.inet6_address, Prefixes({"fdfe::1/126", "fd00::1/64"}));
  EXPECT_EQ(o.inet4_route_address, Prefixes({"1.0.0.0/8", "2.0.0.0/8"}));
  EXPECT_EQ(o.inet6_route_address, Prefixes({"2001:db8::/32"}));
  EXPECT_EQ(o.inet4_route_exclude_address, Prefixes({"3.0.0.0/8"}));
  EXPECT_EQ(o.inet6_route_exclude_address, Prefixes({"fd99::/64", "fd98::/64"}));
}

// The note travels through the context: `Tun::New` has to find the manager in the registry that
// `ctx` carries.
TEST(TunOptionsTest, LegacyAddressGivesTheSameDeviceAndOneNote) {
  auto manager = std::make_shared<experimental::facade::DeprecatedManager>();
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register<experimental::deprecated::Manager>(manager);
  Context ctx = WithRegistry(Context::Background(), registry);

  auto modern = Build(R"("address":["172.19.0.1/30"])", ctx);
  ASSERT_TRUE(modern.ok());
  // Checked before the legacy builds, because all three builds share one manager and a later check
  // could not tell which of them left a note.
  EXPECT_TRUE(manager->Get().empty());

  // Two builds with different legacy keys, one an address and one a route, must leave a single
  // note between them.
  auto legacy = Build(R"("inet4_address":["172.19.0.1/30"])", ctx);
  auto again = Build(R"("inet6_route_address":["fd00::/8"])", ctx);
  ASSERT_TRUE(legacy.ok() && again.ok());
  EXPECT_EQ((*legacy)->device_options().inet4_address,
            (*modern)->device_options().inet4_address);
  auto notes = manager->Get();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name, "tun-address-x");
  EXPECT_EQ(notes[0].env_name, "TUN_ADDRESS_X");
}

// Covers the number forms a range end may take: 0x10:0x20 is 16 to 32, 1_000 is 1000 and 0b11 is
// 3. A single ID becomes a range of itself, so 7 turns into {7, 7} and stands ahead of the ranges.
TEST(TunOptionsTest, SingleIDsComeBeforeRanges) {
  auto tun = Build(R"("include_uid":[1000],"include_uid_range":["2000:2999","0x10:0x20"],)"
                   R"("exclude_uid":7,"exclude_uid_range":["1_000:0b11","9:5"])");
  ASSERT_TRUE(tun.ok()) << tun.error().message();
  using R = adapter::UIDRange;
  EXPECT_EQ((*tun)->device_options().include_uid,
            (std::vector<R>{{1000, 1000}, {2000, 2999}, {16, 32}}));
  // A reversed range is kept as given.
  EXPECT_EQ((*tun)->device_options().exclude_uid,
            (std::vector<R>{{7, 7}, {1000, 3}, {9, 5}}));
}

// Where a case has two bad entries, the error must name the first, so the list is read in order
// and reading stops at the first failure. 4294967296 is 2^32, one more than an unsigned 32-bit
// integer holds. Only the start of the message is compared, because the number parser's own text
// follows "parse range start: " and "parse range end: ".
TEST(TunOptionsTest, BadRangesFailInOrder) {
  struct Case {
    std::string keys;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"("include_uid_range":["100","100:"])",
            "parse include_uid_range: missing ':' in range: 100"},
           {R"("include_uid_range":[":5","5:"])",
            "parse include_uid_range: missing range start: :5"},
           {R"("include_uid_range":["5:","5:x"])",
            "parse include_uid_range: missing range end: 5:"},
           {R"("include_uid_range":["5:x"])", "parse include_uid_range: parse range end: "},
           {R"("include_uid_range":["x:5"])", "parse include_uid_range: parse range start: "},
           {R"("include_uid_range":["1:4294967296"])",
            "parse include_uid_range: parse range end: "},
           {R"("exclude_uid_range":["1-2"])",
            "parse exclude_uid_range: missing ':' in range: 1-2"},
       }) {
    auto tun = Build(c.keys);
    ASSERT_FALSE(tun.ok()) << c.keys;
    EXPECT_THAT(tun.error().message(), StartsWith(c.error)) << c.keys;
  }
}

// These marks are rejected while the JSON is read, before there is an inbound to build. The test
// therefore calls `ParseOptions` directly; going through `Build` would fail it inside
// `TunOptionsOf`.
TEST(TunOptionsTest, MarksThatAreNoNumberFailToParse) {
  auto neither = option::ParseOptions(Config(R"("auto_redirect_input_mark":true)"));
  ASSERT_FALSE(neither.ok());
  EXPECT_THAT(neither.error().message(), HasSubstr("invalid number or string mark"));
  auto bad_text = option::ParseOptions(Config(R"("auto_redirect_output_mark":"0x2g")"));
  ASSERT_FALSE(bad_text.ok());
  EXPECT_THAT(bad_text.error().message(), HasSubstr("invalid syntax"));
}

// The missing `auto_route` is reported ahead of the refusal itself, so the two cases give
// different messages although neither inbound can be built.
TEST(TunOptionsTest, AutoRedirectIsRefused) {
  auto without_route = Build(R"("auto_redirect":true)");
  ASSERT_FALSE(without_route.ok());
  EXPECT_EQ(without_route.error().message(), "`auto_route` is required by `auto_redirect`");

  auto with_route = Build(R"("auto_redirect":true,"auto_route":true)");
  ASSERT_FALSE(with_route.ok());
  EXPECT_EQ(with_route.error().message(), "initialize auto-redirect: invalid argument");
}

// One block feeds three places: the device options, the inbound options (`sniff`) and the platform
// options (`http_proxy`). A key left out of the copying shows up here as a default value.
// `include_interface` is given as a single string and must arrive as a list of one.
TEST(TunOptionsTest, RestOfTheBlockIsKept) {
  auto tun = Build(R"("interface_name":"utun9","gso":true,"auto_route":true,)"
                   R"("strict_route":true,"stack":"gvisor","endpoint_independent_nat":true,)"
                   R"("include_interface":"eth0","exclude_package":["a.b"],)"
                   R"("include_android_user":[10],"sniff":true,)"
                   R"("platform":{"http_proxy":{"enabled":true,"server":"127.0.0.1",)"
                   R"("server_port":8080}})");
  ASSERT_TRUE(tun.ok()) << tun.error().message();
  const nimbat::Options& o = (*tun)->device_options();
  EXPECT_EQ(o.name, "utun9");
  EXPECT_TRUE(o.gso && o.auto_route && o.strict_route);
  EXPECT_EQ(o.include_interface, std::vector<std::string>{"eth0"});
  EXPECT_EQ(o.exclude_package, std::vector<std::string>{"a.b"});
  EXPECT_EQ(o.include_android_user, std::vector<int>{10});
  EXPECT_EQ((*tun)->stack_name(), "gvisor");
  EXPECT_TRUE((*tun)->endpoint_independent_nat());
  EXPECT_TRUE((*tun)->inbound_options().sniff);
  ASSERT_TRUE((*tun)->platform_options().http_proxy.has_value());
  EXPECT_EQ((*tun)->platform_options().http_proxy->server.server_port, 8080);
  EXPECT_EQ((*tun)->Type(), "tun");
  EXPECT_EQ((*tun)->Tag(), "tun-in");
}

// No platform is passed, so `Start` goes to nimbat for the device. The name must be in the device
// options even though opening failed, which shows that it is chosen before the device is opened.
// `Close` has to succeed after such a start, with no device and no stack to close.
TEST(TunStartTest, NimbatDeviceIsRefusedAfterANameWasComputed) {
  auto logger = std::make_shared<tarvex::testing::RecordingLogger>();
  auto tun = Build(R"("address":"172.19.0.1/30")", {}, nullptr, logger);
  ASSERT_TRUE(tun.ok());
  std::string expected_name = nimbat::CalculateInterfaceName("");
  Status started = (*tun)->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(),
            "configure tun interface: Windows TUN unavailable in system-proxy-only build");
  EXPECT_EQ((*tun)->device_options().name, expected_name);
  EXPECT_THAT(expected_name, StartsWith("tun"));
  EXPECT_TRUE((*tun)->Close().ok());
}

// Starts the same inbound twice, since a failed start must leave it able to try again. The first
// attempt gets an error from the host, the second a device that is not a `nimbat::Tun`.
TEST(TunStartTest, PlatformDeviceFailures) {
  auto platform = std::make_shared<testing::TestPlatform>();
  auto tun = Build(R"("interface_name":"given0","address":"172.19.0.1/30","mtu":1400)", {},
                   platform);
  ASSERT_TRUE(tun.ok());

  platform->device = Error::New("host said no");
  Status refused = (*tun)->Start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "configure tun interface: host said no");
  // The platform records the options before it answers, so they can be read although the call
  // failed. The name given in the configuration must arrive as it is, not replaced by a computed
  // one.
  auto asked = platform->OpenedWith();
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->name, "given0");
  EXPECT_EQ(asked->mtu, 1400u);
  EXPECT_EQ(asked->inet4_address, Prefixes({"172.19.0.1/30"}));

  // A device the stacks cannot read from is closed again and refused.
  auto named = std::make_shared<testing::NamedOnlyTun>();
  // The test keeps its own pointer in `named`, so that it can read `closed` after the inbound has
  // dropped the device.
  platform->device = std::shared_ptr<adapter::TunDevice>(named);
  Status packetless = (*tun)->Start();
  ASSERT_FALSE(packetless.ok());
  EXPECT_THAT(packetless.error().message(), StartsWith("configure tun interface: "));
  EXPECT_TRUE(named->closed);
}

// An unknown stack name is found only once the device is open, so this start fails halfway with a
// device to clean up.
TEST(TunStartTest, UnknownStackIsReturnedUnchangedAndTheDeviceClosed) {
  auto platform = std::make_shared<testing::TestPlatform>();
  // Being both a platform device and a `nimbat::Tun`, it passes the check that `NamedOnlyTun`
  // fails, and the start gets as far as the stack.
  struct Device final : adapter::TunDevice, nimbat::Tun {
    std::string Name() const override { return "mem0"; }
    Status Close() override {
      ++closes;
      return Ok();
    }
    Result<size_t> Read(std::span<uint8_t>) override { return ErrClosed(); }
    Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
    Status WriteVectorised(nimbat::PacketPieces) override { return Ok(); }
    int closes = 0;
  };
  auto device = std::make_shared<Device>();
  platform->device = std::shared_ptr<adapter::TunDevice>(device);
  auto tun = Build(R"("address":"172.19.0.1/30","stack":"nope")", {}, platform);
  ASSERT_TRUE(tun.ok());
  Status started = (*tun)->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.error().message(), HasSubstr("nope"));
  EXPECT_TRUE((*tun)->Close().ok());
  // The count covers the failed start and the `Close` after it: the device must be closed exactly
  // once in all, neither left open nor closed twice.
  EXPECT_EQ(device->closes, 1);
}

// A router that records what it is handed and answers with `answer`.
class RecordingRouter final : public common::dialer::testing::FakeRouter {
 public:
  // Read at the moment a flow is routed, so a test can change it between two flows.
  Status answer;
  std::vector<adapter::InboundContext> routed;
  // One entry per flow, in step with `routed`. The tests pass a background context, so a true
  // value means that the inbound itself put the log ID there.
  std::vector<bool> had_log_id;

  asio::awaitable<Status> RouteConnection(Context ctx, adapter::StreamPtr,
                                          adapter::InboundContext metadata) override {
    routed.push_back(metadata);
    had_log_id.push_back(log::IDFromContext(ctx) != nullptr);
    co_return answer;
  }
  asio::awaitable<Status> RoutePacketConnection(Context ctx, adapter::PacketConnPtr,
                                                adapter::InboundContext metadata) override {
    routed.push_back(metadata);
    had_log_id.push_back(log::IDFromContext(ctx) != nullptr);
    co_return answer;
  }
};

// Runs one flow callback to its end on an event loop of its own. `io.run()` returns when the
// coroutine has finished and no work is left, which is why the lambda may hold `result` and `flow`
// by reference.
template <class F>
Status RunFlow(F flow) {
  asio::io_context io;
  // Starts as an error so that a coroutine that never finishes cannot pass for success. An
  // exception leaves it in place too, as `asio::detached` drops it.
  Status result = Error::New("not run");
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await flow(); }, asio::detached);
  io.run();
  return result;
}

// Sends two stream flows and one packet flow through the inbound. The connections are null because
// the recording router never touches them; only the context and the metadata matter.
TEST(TunFlowTest, FlowsAreLabelledLoggedAndRouted) {
  RecordingRouter router;
  auto logger = std::make_shared<tarvex::testing::RecordingLogger>();
  // Calls `Tun::New` directly, because `Build` passes no router. The inbound keeps a bare pointer
  // to `router`, which is declared first and so destroyed after it.
  auto tun = Tun::New({}, &router, logger, "tun-in", TunOptionsOf(R"("sniff":true)"), nullptr);
  ASSERT_TRUE(tun.ok());
  Destination source = *ParseDestination("172.19.0.1:40000");
  Destination destination = *ParseDestination("10.99.0.5:80");

  Status stream = RunFlow([&] {
    return (*tun)->NewConnection(Context::Background(), nullptr, {"", source, destination});
  });
  Status named = RunFlow([&] {
    return (*tun)->NewConnection(Context::Background(), nullptr, {"tls", source, destination});
  });
  Status packet = RunFlow([&] {
    return (*tun)->NewPacketConnection(Context::Background(), nullptr, {"", source, destination});
  });
  EXPECT_TRUE(stream.ok() && named.ok() && packet.ok());

  ASSERT_EQ(router.routed.size(), 3u);
  // Stream and packet flows must carry the same labels. `sniff` was set in the inbound's
  // configuration, so finding it here shows that the inbound options go along with every flow.
  for (const adapter::InboundContext& m : router.routed) {
    EXPECT_EQ(m.inbound, "tun-in");
    EXPECT_EQ(m.inbound_type, "tun");
    EXPECT_EQ(m.source, source);
    EXPECT_EQ(m.destination, destination);
    EXPECT_TRUE(m.inbound_options.sniff);
  }
  EXPECT_EQ(router.had_log_id, (std::vector<bool>{true, true, true}));
  // Each flow logs two lines, source first. The protocol "tls" of the second flow appears only in
  // its source line; the destination line reads the same as for a flow without a protocol.
  EXPECT_EQ(logger->Messages(), (std::vector<std::string>{
                                    "inbound connection from 172.19.0.1:40000",
                                    "inbound connection to 10.99.0.5:80",
                                    "inbound tls connection from 172.19.0.1:40000",
                                    "inbound connection to 10.99.0.5:80",
                                    "inbound packet connection from 172.19.0.1:40000",
                                    "inbound packet connection to 10.99.0.5:80",
                                }));
}

// The callbacks must report success even when the router fails, so the log is the only place where
// these failures can be seen.
TEST(TunFlowTest, RoutingFailuresGoToTheErrorPolicyAndTheStackSeesSuccess) {
  RecordingRouter router;
  auto logger = std::make_shared<tarvex::testing::RecordingLogger>();
  auto tun = Tun::New({}, &router, logger, "tun-in", TunOptionsOf(""), nullptr);
  ASSERT_TRUE(tun.ok());
  Destination source = *ParseDestination("172.19.0.1:40000");
  Destination destination = *ParseDestination("10.99.0.5:80");

  router.answer = Error::New("blocked by rule");
  Status stream = RunFlow([&] {
    return (*tun)->NewConnection(Context::Background(), nullptr, {"", source, destination});
  });
  // A closed connection is an ordinary end of a flow, and the policy logs it under a text of its
  // own, "connection closed: ", unlike the router's error above.
  router.answer = ErrClosed();
  Status packet = RunFlow([&] {
    return (*tun)->NewPacketConnection(Context::Background(), nullptr, {"", source, destination});
  });
  EXPECT_TRUE(stream.ok());
  EXPECT_TRUE(packet.ok());
  EXPECT_EQ(logger->Count("blocked by rule"), 1u);
  EXPECT_EQ(logger->Count("connection closed: "), 1u);
}

// The first text uses a legacy address key and `auto_route`, and both must pass the check. The
// second shows that a range error raised while the inbound is built reaches the caller;
// `HasSubstr` leaves room for text added around it on the way.
TEST(TunCheckConfigTest, ValidatesUnderTheStubPlatform) {
  EXPECT_TRUE(experimental::facade::CheckConfig(
                  Config(R"("inet4_address":"172.19.0.1/30","auto_route":true,)"
                         R"("include_uid_range":["1000:1999"])"))
                  .ok());
  Status bad = experimental::facade::CheckConfig(Config(R"("include_uid_range":["1000"])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(),
              HasSubstr("parse include_uid_range: missing ':' in range: 1000"));
}

}  // namespace
}  // namespace tarvex::inbound::tun
