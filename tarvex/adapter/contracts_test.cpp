// Every contract header compiles on its own and together; the helpers over them behave.
#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/clash.h"
#include "tarvex/adapter/context.h"
#include "tarvex/adapter/dns_transport.h"
#include "tarvex/adapter/handlers.h"
#include "tarvex/adapter/http_start_context.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/router.h"
#include "tarvex/adapter/rule.h"
#include "tarvex/adapter/transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "tarvex/adapter/internal/adapter_test_support.h"
#include "tarvex/adapter/pipe.h"
#include "tarvex/log/logger.h"

namespace tarvex::adapter {
namespace {

using testing::RunTask;

// A plain outbound, not a group, with a tag chosen by the test. Dialing fails and hand-overs
// succeed without touching the stream, since the test using it asks for nothing but the tag.
class FakeOutbound : public Outbound {
 public:
  explicit FakeOutbound(std::string tag) : tag_(std::move(tag)) {}
  asio::awaitable<Result<StreamPtr>> DialContext(Context, std::string_view, Destination) override {
    co_return Error::New("no dial");
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("no listen");
  }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  asio::awaitable<Status> NewConnection(Context, StreamPtr, InboundContext) override {
    co_return Ok();
  }
  asio::awaitable<Status> NewPacketConnection(Context, PacketConnPtr, InboundContext) override {
    co_return Ok();
  }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "direct"; }

 private:
  std::string tag_;
};

// Its own tag "select" differs from its current member "b", and "b" is not the first of All(), so
// an answer of "select" or "a" would show that OutboundTag picked the wrong source.
class FakeSelector final : public OutboundGroup {
 public:
  asio::awaitable<Result<StreamPtr>> DialContext(Context, std::string_view, Destination) override {
    co_return Error::New("no dial");
  }
  asio::awaitable<Result<PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("no listen");
  }
  std::vector<std::string> Dependencies() const override { return All(); }
  std::vector<std::string> Network() const override { return {"tcp"}; }
  asio::awaitable<Status> NewConnection(Context, StreamPtr, InboundContext) override {
    co_return Ok();
  }
  asio::awaitable<Status> NewPacketConnection(Context, PacketConnPtr, InboundContext) override {
    co_return Ok();
  }
  std::string Tag() const override { return "select"; }
  std::string Type() const override { return "selector"; }
  std::vector<std::string> All() const override { return {"a", "b"}; }
  std::string Now() const override { return "b"; }
};

TEST(OutboundTagTest, GroupsAnswerTheirSelectedMember) {
  EXPECT_EQ(OutboundTag(FakeSelector()), "b");
  EXPECT_EQ(OutboundTag(FakeOutbound("direct-out")), "direct-out");
}

TEST(ContextTest, ExtendAndOverrideGivePrivateCopies) {
  Context background;
  EXPECT_EQ(ContextFrom(background), nullptr);

  auto [extended, fresh] = ExtendContext(background);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(ContextFrom(extended), fresh);
  EXPECT_TRUE(fresh->inbound.empty());
  // Unlike ExtendContext, which made an empty record above, overriding a context without a record
  // leaves it without one.
  EXPECT_EQ(ContextFrom(OverrideContext(background)), nullptr);

  auto held = std::make_shared<InboundContext>();
  held->inbound = "mixed-in";
  Context ctx = WithContext(background, held);
  EXPECT_EQ(ContextFrom(ctx), held);

  auto [child, copy] = ExtendContext(ctx);
  EXPECT_NE(copy, held);
  EXPECT_EQ(copy->inbound, "mixed-in");
  // Writing to the copy and then reading `held` shows that the two share no state; equal fields
  // alone would not.
  copy->outbound = "proxy";
  EXPECT_TRUE(held->outbound.empty());
  EXPECT_EQ(ContextFrom(ctx), held);  // the parent still holds the original

  Context overridden = OverrideContext(ctx);
  auto other = ContextFrom(overridden);
  EXPECT_NE(other, held);
  EXPECT_EQ(other->inbound, "mixed-in");
}

// Keeps a copy of each record it is given, in call order, across both methods. Streams succeed and
// packet connections fail with "refused", so a test can see that the router's own result reaches
// the adapter's caller.
class RecordingRouter final : public ConnectionRouter {
 public:
  asio::awaitable<Status> RouteConnection(Context, StreamPtr, InboundContext m) override {
    routed.push_back(m);
    co_return Ok();
  }
  asio::awaitable<Status> RoutePacketConnection(Context, PacketConnPtr, InboundContext m) override {
    routed.push_back(m);
    co_return Error::New("refused");
  }
  std::vector<InboundContext> routed;
};

TEST(ContextTest, CarriesTheRouter) {
  EXPECT_EQ(RouterFromContext(Context()), nullptr);
  // Any object will do for the pointer; the helpers never call it.
  auto* router = reinterpret_cast<Router*>(0x1000);
  Context ctx = ContextWithRouter(Context(), router);
  // The null record sits in a child layer above the router, so the lookup has to pass a value of
  // another type to find it.
  EXPECT_EQ(RouterFromContext(WithContext(ctx, nullptr)), router);
}

const Destination kClient(IPAddr::V4(10, 0, 0, 1), 40000);
const Destination kServer(IPAddr::V4(10, 0, 0, 2), 1080);
// The source here has neither domain nor address, which stands for no source, while the
// destination is real. The tests below expect the destination to be replaced and the earlier
// source to be kept.
const ConnectionMetadata kHandOver{"socks", Destination(std::string(), 0),
                                   Destination(std::string("example.com"), 443)};

TEST(UpstreamHandlerTest, FixedRecordIsCopiedForEachHandOver) {
  asio::io_context io;
  InboundContext base;
  base.inbound = "in";
  base.source = kClient;
  base.destination = kServer;
  std::vector<InboundContext> seen;
  std::vector<std::string> errors;
  auto adapter = NewUpstreamHandler(
      base,
      [&seen](Context, StreamPtr, InboundContext m) -> asio::awaitable<Status> {
        seen.push_back(m);
        co_return Ok();
      },
      nullptr, [&errors](const Context&, const Error& e) { errors.push_back(e.message()); });
  auto pipe = MakePipe(io.get_executor());
  StreamPtr a = pipe.first, b = pipe.second;
  ASSERT_TRUE(RunTask(io, adapter->NewConnection(Context(), a, kHandOver)).ok());
  // The reverse of kHandOver: a real source and an unset destination. The destination falls back
  // to kServer from `base`; had the first hand-over written into the stored record,
  // example.com:443 would appear here instead.
  ConnectionMetadata second{"", Destination(IPAddr::V4(10, 0, 0, 9), 9), Destination()};
  ASSERT_TRUE(RunTask(io, adapter->NewConnection(Context(), a, second)).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].inbound, "in");
  EXPECT_EQ(seen[0].source, kClient);  // an empty domain without address keeps the source
  EXPECT_EQ(seen[0].destination, Destination(std::string("example.com"), 443));
  EXPECT_EQ(seen[1].source, Destination(IPAddr::V4(10, 0, 0, 9), 9));
  EXPECT_EQ(seen[1].destination, kServer);  // the stored record never changed

  // No packet handler: the hand-over is refused. Errors go to the error handler.
  EXPECT_FALSE(RunTask(io, adapter->NewPacketConnection(Context(), nullptr, kHandOver)).ok());
  adapter->NewError(Context(), Error::New("bad handshake"));
  EXPECT_EQ(errors, std::vector<std::string>{"bad handshake"});
}

// Collects log lines in memory in place of writing them out, so a test can check level and text.
// `gate_` is static, so it is already initialized when the base constructor receives its address;
// an ordinary member would not be constructed yet.
class CaptureLogger final : public log::ContextLogger {
 public:
  CaptureLogger() : ContextLogger(&gate_) {}
  std::vector<std::pair<log::Level, std::string>> lines;

 protected:
  void Write(const Context*, log::Level level, std::string message) override {
    lines.emplace_back(level, std::move(message));
  }

 private:
  static inline std::atomic<int> gate_{100};
};

TEST(UpstreamHandlerTest, ContextAdaptersWriteTheHeldRecord) {
  asio::io_context io;
  RecordingRouter router;
  auto logger = std::make_shared<CaptureLogger>();
  auto adapter = NewRouteContextHandler(&router, logger);

  auto held = std::make_shared<InboundContext>();
  held->inbound = "in";
  held->source = kClient;
  Context ctx = WithContext(Context(), held);
  auto pipe = MakePipe(io.get_executor());
  StreamPtr a = pipe.first, b = pipe.second;
  ASSERT_TRUE(RunTask(io, adapter->NewConnection(ctx, a, kHandOver)).ok());
  // A null packet connection is enough, because RecordingRouter does not touch it. The exact
  // message proves the refusal came from the router and not from the adapter.
  EXPECT_EQ(RunTask(io, adapter->NewPacketConnection(ctx, nullptr, kHandOver)).error().message(),
            "refused");
  ASSERT_EQ(router.routed.size(), 2u);
  EXPECT_EQ(router.routed[0].inbound, "in");
  EXPECT_EQ(router.routed[0].source, kClient);
  EXPECT_EQ(router.routed[0].destination, Destination(std::string("example.com"), 443));
  // The held record was written in place.
  EXPECT_EQ(held->destination, Destination(std::string("example.com"), 443));

  // A context without a record is served with a fresh one.
  ASSERT_TRUE(RunTask(io, adapter->NewConnection(Context(), a, kHandOver)).ok());
  EXPECT_EQ(router.routed[2].destination, Destination(std::string("example.com"), 443));
  // An empty inbound shows that nothing leaked over from `held`, whose inbound is "in".
  EXPECT_TRUE(router.routed[2].inbound.empty());

  adapter->NewError(ctx, Error::New("tls: bad record"));
  ASSERT_EQ(logger->lines.size(), 1u);
  EXPECT_EQ(logger->lines[0].first, log::kLevelError);
  EXPECT_EQ(logger->lines[0].second, "tls: bad record");
}

class CountingClient final : public CachedHTTPClient {
 public:
  void CloseIdleConnections() override { ++closes; }
  int closes = 0;
};

TEST(HTTPStartContextTest, OneClientPerDetourTag) {
  // Atomic, because the factory may run on several of the threads below.
  std::atomic<int> made{0};
  auto start = NewHTTPStartContext([&made](std::shared_ptr<Dialer>) {
    ++made;
    return std::make_shared<CountingClient>();
  });
  // Sized before the threads start, so each writes its own element without a lock; growing the
  // vector meanwhile would move elements under them.
  std::vector<std::shared_ptr<CachedHTTPClient>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while threads run. Even indexes ask for
    // "" and odd ones for "proxy".
    threads.emplace_back([&, i] { got[i] = start->HTTPClient(i % 2 ? "proxy" : "", nullptr); });
  }
  // Joining makes the writes to `got` visible here; reading it earlier would be a data race.
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 2);
  // Index 5 is odd, so it must equal got[1]; index 6 must equal got[0].
  for (int i = 2; i < 8; ++i) EXPECT_EQ(got[i], got[i % 2]);
  EXPECT_NE(got[0], got[1]);
  start->Close();
  // Each client was handed out four times yet is closed once. The cast holds because the factory
  // makes nothing but CountingClient.
  EXPECT_EQ(static_cast<CountingClient&>(*got[0]).closes, 1);
  EXPECT_EQ(static_cast<CountingClient&>(*got[1]).closes, 1);
}

}  // namespace
}  // namespace tarvex::adapter
