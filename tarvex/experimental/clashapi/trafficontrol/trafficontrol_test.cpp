/*
 * Exercises the trackers, the manager's lists and totals, UUID text and the JSON of snapshots,
 * using a fake router and in-memory pipes. `Track` sends one end of a pipe through `NewTCPTracker`
 * and keeps the other end as the peer. Tests that move data spawn a coroutine on `io`, run it on
 * the test's own thread and then collect the future. The JSON tests build their records by hand
 * without a manager, and pin the time zone because start times are printed in local time.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <ctime>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/experimental/clashapi/trafficontrol/manager.h"
#include "tarvex/experimental/clashapi/trafficontrol/trafficontrol_test_support.h"

namespace tarvex::experimental::clashapi::trafficontrol {
namespace {

namespace asio = boost::asio;

using testing::FakeGroup;

// Not an `OutboundGroup`, so the chain walk stops at it.
adapter::OutboundPtr Plain(std::string tag, std::string type) {
  return std::make_shared<testing::FakeOutbound>(std::move(tag), std::move(type));
}

class FakeRule final : public adapter::Rule {
 public:
  explicit FakeRule(std::string outbound) : outbound_(std::move(outbound)) {}
  bool Match(adapter::InboundContext&) override { return true; }
  // The text holds <, > and & so that the golden snapshot shows how the JSON writer escapes them.
  std::string String() const override { return "domain=a<b>&c"; }
  Status Start() override { return Ok(); }
  Status Close() override { return Ok(); }
  std::string Outbound() const override { return outbound_; }
  std::string Type() const override { return "default"; }
  Status UpdateGeosite() override { return Ok(); }

 private:
  std::string outbound_;
};

// Returns the record it was given, so a snapshot can be serialized with no connection or manager
// behind it.
class FixedTracker final : public Tracker {
 public:
  explicit FixedTracker(TrackerMetadata m) : m_(std::move(m)) {}
  Status Close() override { return Ok(); }
  void Leave() override {}
  TrackerMetadata Metadata() const override { return m_; }

 private:
  TrackerMetadata m_;
};

// The router's graph is "select" to "auto" to "proxy-a", plus "dns-out" on its own. Tests change
// the maps in place; since the walk runs when a tracker is made, a change affects only the
// trackers made after it.
struct Fixture : ::testing::Test {
  Fixture() {
    router.outbounds["select"] = std::make_shared<FakeGroup>("select", "selector", "auto");
    router.outbounds["auto"] = std::make_shared<FakeGroup>("auto", "urltest", "proxy-a");
    router.outbounds["proxy-a"] = Plain("proxy-a", "vless");
    router.outbounds["dns-out"] = Plain("dns-out", "dns");
    router.default_tcp = router.outbounds["proxy-a"];
  }
  adapter::InboundContext Context(std::string network = "tcp") {
    adapter::InboundContext c;
    c.network = std::move(network);
    c.inbound = "mixed-in";
    c.inbound_type = "mixed";
    c.source = Destination(*ParseAddr("127.0.0.1"), 50000);
    c.destination = Destination("example.com", 443);
    return c;
  }
  std::shared_ptr<Tracker> Track(std::shared_ptr<adapter::Rule> rule = nullptr) {
    auto [a, b] = adapter::MakePipe(io.get_executor());
    // Keeps the far end so that a test can drive it; the newest tracker's peer is `peers.back()`.
    peers.push_back(b);
    return NewTCPTracker(a, manager, &router, std::move(rule), Context());
  }

  // Declared first and so destroyed last, after the peers whose pipes were made with its executor.
  asio::io_context io;
  common::dialer::testing::FakeRouter router;
  std::shared_ptr<Manager> manager = std::make_shared<Manager>();
  std::vector<adapter::StreamPtr> peers;
};

TEST_F(Fixture, ChainWalksGroupsFromTheCarryingOutbound) {
  auto t = Track(std::make_shared<FakeRule>("select"));
  auto m = t->Metadata();
  // The walk meets select, auto, proxy-a in that order, and the record holds them reversed, with
  // the carrying outbound first.
  EXPECT_EQ(m.chain, (std::vector<std::string>{"proxy-a", "auto", "select"}));
  EXPECT_EQ(m.outbound, "proxy-a");
  EXPECT_EQ(m.outbound_type, "vless");

  // The default route: rule "final", chain ending with the default outbound.
  auto final_route = Track();
  EXPECT_EQ(final_route->Metadata().chain, std::vector<std::string>{"proxy-a"});
  EXPECT_NE(final_route->Metadata().MarshalJSON().find("\"rule\":\"final\""), std::string::npos);

  // A tag that names nothing ends the walk; no default outbound gives one empty tag.
  router.outbounds["auto"] = std::make_shared<FakeGroup>("auto", "urltest", "gone");
  auto broken = Track(std::make_shared<FakeRule>("select"))->Metadata();
  EXPECT_EQ(broken.chain, (std::vector<std::string>{"gone", "auto", "select"}));
  // "gone" enters the chain before its lookup fails, so the outbound fields still describe "auto",
  // the last one found.
  EXPECT_EQ(broken.outbound, "auto");
  router.default_tcp = nullptr;
  auto none = Track()->Metadata();
  EXPECT_EQ(none.chain, std::vector<std::string>{""});
  EXPECT_EQ(none.outbound, "");
  EXPECT_EQ(none.outbound_type, "");

  // A group naming itself (a graph changed at run time) stops at the cap.
  router.outbounds["loop"] = std::make_shared<FakeGroup>("loop", "selector", "loop");
  // Each lookup of "loop" leads back to "loop", adding one entry a turn until the chain reaches
  // the cap.
  EXPECT_EQ(Track(std::make_shared<FakeRule>("loop"))->Metadata().chain.size(), kMaxChainLength);
}

// The peer's 1000 bytes are read through the counting stream and become upload; the 3000 bytes
// written through it become download.
TEST_F(Fixture, CountsBothDirectionsIntoTrackerAndTotals) {
  auto tracker = Track();
  auto conn = AsStream(tracker);
  auto peer = peers.back();
  ASSERT_TRUE(conn);
  // The lambda captures locals by reference, which holds because the run and the future both
  // finish before the test body ends.
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> up(1000, 'u'), down(3000, 'd'), buf(8192);
        // Both writes are awaited with no read pending on the other end, so the test relies on the
        // pipe accepting data ahead of a reader.
        EXPECT_TRUE((co_await peer->Write(up)).ok());
        size_t got = 0;
        // One read may return less than was written, so the loop goes on until all 1000 bytes have
        // arrived.
        while (got < up.size()) {
          auto n = co_await conn->ReadSome(buf);
          EXPECT_TRUE(n.ok());
          // An expectation does not stop the coroutine, and the fatal assertions use a plain
          // return, which a coroutine may not contain; hence the explicit exit.
          if (!n.ok()) co_return;
          got += *n;
        }
        EXPECT_TRUE((co_await conn->Write(down)).ok());
      },
      asio::use_future);
  // Must come before `fut.get()`: no other thread drives `io`, so waiting first would block
  // forever.
  io.run();
  fut.get();
  auto m = tracker->Metadata();
  EXPECT_EQ(m.upload->load(), 1000);
  EXPECT_EQ(m.download->load(), 3000);
  EXPECT_EQ(manager->Total(), (std::pair<int64_t, int64_t>{1000, 3000}));

  manager->ResetStatistic();
  EXPECT_EQ(manager->Total(), (std::pair<int64_t, int64_t>{0, 0}));
  // Resetting clears the manager's totals alone; the tracker's counters are separate atomics and
  // keep their 1000.
  EXPECT_EQ(tracker->Metadata().upload->load(), 1000);
}

// One read and one write go through the tracker. The fake offers at most 100 bytes, so a 512-byte
// buffer gives min(512, 100) = 100 of upload, and the 40-byte packet gives 40 of download.
TEST_F(Fixture, PacketTrackerCountsPayloads) {
  struct Packets final : adapter::PacketConn {
    asio::io_context& io;
    explicit Packets(asio::io_context& i) : io(i) {}
    adapter::Executor GetExecutor() override { return io.get_executor(); }
    asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
        std::span<uint8_t> buf) override {
      // Reports a length without filling the buffer, which is enough because counting looks at the
      // length alone.
      co_return std::pair<size_t, Destination>{std::min<size_t>(buf.size(), 100), Destination()};
    }
    asio::awaitable<Status> WriteTo(std::span<const uint8_t>, const Destination&) override {
      co_return Ok();
    }
    void Close() override {}
  };
  auto tracker =
      NewUDPTracker(std::make_shared<Packets>(io), manager, &router, nullptr, Context("udp"));
  auto conn = AsPacketConn(tracker);
  ASSERT_TRUE(conn);
  auto fut = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> buf(512);
        (void)co_await conn->ReadFrom(buf);
        (void)co_await conn->WriteTo(std::span<const uint8_t>(buf.data(), 40), Destination());
      },
      asio::use_future);
  io.run();
  fut.get();
  EXPECT_EQ(manager->Total(), (std::pair<int64_t, int64_t>{100, 40}));
  // The network comes from the context passed in, not from the kind of tracker.
  EXPECT_EQ(tracker->Metadata().metadata.network, "udp");
}

TEST_F(Fixture, LeavingIsOnceAndTheClosedListKeepsTheLatestThousand) {
  auto t = Track();
  EXPECT_EQ(manager->ConnectionsLen(), 1u);
  EXPECT_TRUE(manager->Connection(t->Metadata().id));
  // Close, Leave and Close again make three departures, yet one closed record may result.
  EXPECT_TRUE(t->Close().ok());
  t->Leave();
  EXPECT_TRUE(t->Close().ok());
  EXPECT_EQ(manager->ConnectionsLen(), 0u);
  ASSERT_EQ(manager->ClosedConnections().size(), 1u);
  // A default time point is the clock's epoch, so a different value shows that the closing time
  // was stamped.
  EXPECT_NE(manager->ClosedConnections()[0].closed_at, std::chrono::system_clock::time_point());
  // Lookup by id covers live trackers, so a closed one is no longer found.
  EXPECT_FALSE(manager->Connection(t->Metadata().id));

  UUID second{};
  // The first tracker's record is already in the closed list, so this loop brings it to one over
  // the limit. The oldest record falls out, and the loop's first becomes the front.
  for (size_t i = 0; i < kClosedConnectionsLimit; ++i) {
    auto x = Track();
    if (i == 0) second = x->Metadata().id;
    x->Leave();
  }
  auto closed = manager->ClosedConnections();
  ASSERT_EQ(closed.size(), kClosedConnectionsLimit);
  EXPECT_EQ(closed.front().id, second);  // the very first record was dropped
}

TEST_F(Fixture, DNSConnectionsCountButStayOutOfSnapshots) {
  auto shown = Track();
  // The rule leads to the outbound of type "dns". Such a connection is among the 2 live ones but
  // is left out of the snapshot, which lists 1.
  auto hidden = Track(std::make_shared<FakeRule>("dns-out"));
  EXPECT_EQ(manager->ConnectionsLen(), 2u);
  auto snapshot = manager->TakeSnapshot();
  ASSERT_EQ(snapshot.connections.size(), 1u);
  EXPECT_EQ(snapshot.connections[0].get(), shown.get());
  EXPECT_EQ(manager->Memory(), snapshot.memory);
}

TEST(UUIDTest, VersionFourAndTextRoundTrip) {
  auto id = NewUUID();
  // The high four bits of byte 6 hold the version, 4. The top two bits of byte 8 hold the variant,
  // binary 10, which reads as 2 after the shift.
  EXPECT_EQ(id[6] >> 4, 4);
  EXPECT_EQ(id[8] >> 6, 2);
  auto text = UUIDString(id);
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(ParseUUID(text), id);
  // Parsing must ignore letter case. The cast to unsigned char is needed because `toupper` is
  // undefined for negative values.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ParseUUID(text), id);
  // In order: empty, too short, the right 36 characters but without dashes, and the right shape
  // with a final letter that is not hexadecimal.
  for (const char* bad : {"", "xyz", "0123456789abcdef0123456789abcdef0123",
                          "01234567-89ab-cdef-0123-456789abcdeg"}) {
    EXPECT_FALSE(ParseUUID(bad)) << bad;
  }
}

// Pins the process's time zone for one test and puts the old one back, so that tests run later in
// the same process are not affected.
class UTC : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied because `setenv` may invalidate the pointer from `getenv`. No value means the
    // variable was unset, which `TearDown` restores differently from an empty one.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed variable; not every local time conversion is required
    // to do so by itself.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(UTC, GoldenSnapshots) {
  Snapshot empty;
  // No connections must give an empty array rather than null, and the keys come in alphabetical
  // order.
  EXPECT_EQ(empty.MarshalJSON(),
            R"({"connections":[],"downloadTotal":0,"memory":0,"uploadTotal":0})");

  TrackerMetadata m;
  m.id = *ParseUUID("0f8fad5b-d9cb-469f-a165-70867728950e");
  m.metadata.network = "tcp";
  m.metadata.inbound = "mixed-in";
  m.metadata.inbound_type = "mixed";
  m.metadata.source = Destination(*ParseAddr("127.0.0.1"), 50000);
  m.metadata.destination = Destination("a.test", 443);
  auto info = std::make_shared<adapter::ProcessInfo>();
  info->process_path = "/usr/bin/curl";
  info->user = "alice";
  m.metadata.process_info = info;
  // 1700000000 seconds is 2023-11-14T22:13:20Z, and the added 120 ms prints as ".12", without
  // trailing zeros.
  m.created_at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                 std::chrono::nanoseconds(120000000);
  m.upload = std::make_shared<std::atomic<int64_t>>(10);
  m.download = std::make_shared<std::atomic<int64_t>>(20);
  m.chain = {"proxy-a", "select"};
  m.rule = std::make_shared<FakeRule>("select");
  m.outbound = "proxy-a";
  m.outbound_type = "vless";
  Snapshot full;
  full.connections.push_back(std::make_shared<FixedTracker>(m));
  // The totals are set by hand; they are not summed from the connections.
  full.upload = 10;
  full.download = 20;
  full.memory = 4096;
  const std::string want =
      R"j({"connections":[{"chains":["proxy-a","select"],"download":20,)j"
      R"j("id":"0f8fad5b-d9cb-469f-a165-70867728950e","metadata":{"destinationIP":"",)j"
      R"j("destinationPort":"443","dnsMode":"normal","host":"a.test","network":"tcp",)j"
      R"j("processPath":"/usr/bin/curl (alice)","sourceIP":"127.0.0.1","sourcePort":"50000",)j"
      R"j("type":"mixed/mixed-in"},"rule":"domain=a\u003cb\u003e\u0026c =\u003e select",)j"
      R"j("rulePayload":"","start":"2023-11-14T22:13:20.12Z","upload":10}],)j"
      R"j("downloadTotal":20,"memory":4096,"uploadTotal":10})j";
  EXPECT_EQ(full.MarshalJSON(), want);
}

TEST_F(UTC, MetadataFields) {
  struct Case {
    std::string path, package, user;
    int32_t uid;
    bool has_info;
    std::string want;
  };
  // A user id of -1 counts as none: the third row has process info but prints nothing, and "pkg"
  // gets no suffix. A user name wins over the id, so the fourth row gives (alice) although the id
  // is 7. An id with nothing else is printed bare, as 1000.
  const Case cases[] = {
      {"", "", "", -1, false, ""},
      {"", "", "", 1000, true, "1000"},
      {"", "", "", -1, true, ""},
      {"/bin/x", "", "alice", 7, true, "/bin/x (alice)"},
      {"/bin/x", "", "", 7, true, "/bin/x (7)"},
      {"", "pkg", "", -1, true, "pkg"},
  };
  for (const auto& c : cases) {
    TrackerMetadata m;
    if (c.has_info) {
      auto info = std::make_shared<adapter::ProcessInfo>();
      info->process_path = c.path;
      info->package_name = c.package;
      info->user = c.user;
      info->user_id = c.uid;
      m.metadata.process_info = info;
    }
    // The closing quote is part of the searched text, so the whole value must match and not just
    // its beginning.
    EXPECT_NE(m.MarshalJSON().find("\"processPath\":\"" + c.want + "\""), std::string::npos)
        << c.want;
  }
  TrackerMetadata m;
  m.metadata.destination = Destination("d.test", 80);
  // The sniffed domain takes precedence over the destination's own name, "d.test", in the host
  // field.
  m.metadata.domain = "sniffed.test";
  m.metadata.inbound_type = "socks";
  auto text = m.MarshalJSON();
  EXPECT_NE(text.find("\"host\":\"sniffed.test\""), std::string::npos);
  EXPECT_NE(text.find("\"destinationIP\":\"\""), std::string::npos);
  // With no inbound tag set, the type stands alone, without the slash seen in "mixed/mixed-in".
  EXPECT_NE(text.find("\"type\":\"socks\""), std::string::npos);
  // A time with no fraction of a second prints no decimal part at all.
  EXPECT_EQ(FormatLocalTime(std::chrono::system_clock::time_point(std::chrono::seconds(0))),
            "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tarvex::experimental::clashapi::trafficontrol
