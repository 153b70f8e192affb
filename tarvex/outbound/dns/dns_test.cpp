/*
 * Tests the dns outbound against an in-memory client, with a fake router that supplies the replies
 * and records the queries. A fixture starts NewConnection on one end of a pipe, or
 * NewPacketConnection on a fake packet connection, as a coroutine of its own; the test body then
 * plays the client on the same single-threaded context. The outbound's final status lands in the
 * fixture's `result`, which stays empty while the connection is being served and which the wait
 * helpers poll. The other tests call the outbound or PackTruncated directly. Each fixture owns its
 * io_context, so connections have to be released before it.
 */
#include "tarvex/outbound/dns/dns.h"

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/context.h"
#include "tarvex/adapter/pipe.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/dns/message/types.h"

namespace tarvex::outbound::dns {
namespace {

using namespace std::chrono_literals;

// Fatal checks inside coroutines (gtest's ASSERT_* expand to a plain return).
#define CO_ASSERT_TRUE(c)            \
  do {                               \
    const bool co_assert_ok = (c);   \
    EXPECT_TRUE(co_assert_ok) << #c; \
    if (!co_assert_ok) co_return;    \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
// A failure prints only the text of the comparison, not the two values, because the whole
// expression is passed on as one bool.
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))

// The tuple token turns the timer's error code into a value, so a cancelled wait simply ends early
// instead of throwing into the test body.
asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Answers each query with the reply `answer` builds, after `delay` of the query's name (so
// tests choose the order answers come in), and records the metadata each query carried.
class ExchangeRouter : public common::dialer::testing::FakeRouter {
 public:
  // Tests replace this to return other records or an error. The default gives every query one
  // address with a TTL of 60, whatever its name.
  std::function<Result<tarvex::dns::message::Message>(const tarvex::dns::message::Message&)>
      answer = [](const tarvex::dns::message::Message& q) {
        return Result<tarvex::dns::message::Message>(
            tarvex::dns::message::AddressReply(q, std::vector<IPAddr>{*ParseAddr("10.0.0.1")}, 60));
      };
  // Keyed by the name as QueryDomain returns it, without the trailing dot. A name that is not
  // listed is answered at once.
  std::map<std::string, std::chrono::milliseconds> delay;
  std::vector<std::string> names;  // in the order queries arrived
  // Copies taken on arrival, so they show what the outbound handed over and not what the router
  // wrote afterwards. Entries line up with `names`.
  std::vector<adapter::InboundContext> seen;

  asio::awaitable<Result<adapter::DNSMessagePtr>> Exchange(Context ctx,
                                                           adapter::DNSMessagePtr query) override {
    auto metadata = adapter::ContextFrom(ctx);
    // The copy has to come before the write to `domain` below; otherwise every entry would show
    // the router's own mark. A query without metadata still adds an empty record, which keeps one
    // entry per query.
    seen.push_back(metadata ? *metadata : adapter::InboundContext{});
    // A router writes into the record it is given; no other query may see that.
    if (metadata) metadata->domain = "written-by-router";
    const std::string name = tarvex::dns::message::QueryDomain(*query);
    // Recorded before the delay, so the size of `names` counts the queries that have started,
    // including those still waiting for their answer. The concurrency test relies on this.
    names.push_back(name);
    // Only this query's coroutine is suspended; others can enter Exchange meanwhile and finish
    // first.
    if (auto it = delay.find(name); it != delay.end()) co_await Sleep(it->second);
    auto reply = answer(*query);
    if (!reply.ok()) co_return reply.error();
    co_return std::make_shared<tarvex::dns::message::Message>(std::move(*reply));
  }
};

// The destination is set to a valid address on purpose: the checks that queries arrive with it
// cleared would prove nothing if it started out empty. `domain` is left unset so that a value
// leaking from another query shows up.
adapter::InboundContext Metadata() {
  adapter::InboundContext m;
  m.inbound = "dns-in";
  m.network = "udp";
  m.source = Destination(*ParseAddr("127.0.0.1"), 40000);
  m.destination = Destination(*ParseAddr("1.1.1.1"), 53);
  return m;
}

// Builds a packed type A query. With `edns` set it also carries an OPT record announcing that UDP
// payload size; without it there is no OPT record. The result of Pack is used unchecked, so `name`
// must be one that can be packed.
std::vector<uint8_t> QueryBytes(std::string_view name, uint16_t id = 1,
                                std::optional<uint16_t> edns = std::nullopt) {
  tarvex::dns::message::Message q =
      tarvex::dns::message::NewQuery(id, name, tarvex::dns::message::kTypeA);
  if (edns) tarvex::dns::message::EnsureOpt(q, *edns);
  return *tarvex::dns::message::Pack(q);
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& message) {
  // High byte first: a message of 300 bytes gets the prefix 1, 44 (1 * 256 + 44). Two bytes hold
  // at most 65535, so longer messages cannot be framed here.
  std::vector<uint8_t> out = {static_cast<uint8_t>(message.size() >> 8),
                              static_cast<uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// A reply whose answer section is `records` TXT records of 90 bytes of text each.
tarvex::dns::message::Message TxtReply(const tarvex::dns::message::Message& query, size_t records) {
  tarvex::dns::message::Message reply = tarvex::dns::message::NewReply(query);
  for (size_t i = 0; i < records; ++i) {
    tarvex::dns::message::ResourceRecord rr;
    // `at` throws for a query without a question, so callers must pass one that has a question.
    rr.name = query.questions.at(0).name;
    rr.ttl = 60;
    // The letter changes with the index, so neighbouring records differ and a test can tell which
    // one survived truncation. It repeats after 26 records: record 26 is filled with 'a' again.
    rr.data = tarvex::dns::message::TXT{{std::string(90, static_cast<char>('a' + i % 26))}};
    reply.answers.push_back(std::move(rr));
  }
  return reply;
}

asio::awaitable<Status> ReadExactly(adapter::Stream& s, std::span<uint8_t> buf) {
  // ReadSome may deliver fewer bytes than asked for, so the loop continues at the offset reached.
  // An empty buffer succeeds without reading. On an error the bytes already taken from the stream
  // are not put back.
  for (size_t got = 0; got < buf.size();) {
    auto n = co_await s.ReadSome(buf.subspan(got));
    if (!n.ok()) co_return n.error();
    got += *n;
  }
  co_return Ok();
}

// Reads one frame and nothing past it.
asio::awaitable<Result<tarvex::dns::message::Message>> ReadFrame(adapter::Stream& s) {
  uint8_t header[2];
  Status read = co_await ReadExactly(s, header);
  if (!read.ok()) co_return read.error();
  // Sizes the body from the prefix: 1, 44 gives (1 << 8) | 44 = 300. Reading exactly that many
  // bytes leaves the next frame in the stream for the next call.
  std::vector<uint8_t> message((size_t{header[0]} << 8) | header[1]);
  read = co_await ReadExactly(s, message);
  if (!read.ok()) co_return read.error();
  co_return tarvex::dns::message::Unpack(message);
}

// Runs `body` on a single-threaded context to its end.
// Connections made on `ioc` must not outlive it.
void RunLoop(asio::io_context& ioc, std::function<asio::awaitable<void>(asio::io_context&)> body) {
  // Set only when `body` returns. A failed CO_ASSERT also returns from it, so that failure is
  // reported by its own EXPECT and not by the check on this flag.
  bool done = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await body(ioc);
        done = true;
      },
      asio::detached);
  // Returns as soon as no work is left, or after 30 seconds if something hangs. It keeps running
  // after `body` has finished, so tasks of the outbound that are still pending get to complete.
  ioc.run_for(30s);
  ASSERT_TRUE(done);
}

TEST(DnsOutboundTest, BaseAndDialing) {
  // The constructor must be in the registry before New is asked for the type "dns".
  RegisterDNS();
  option::Outbound options;
  options.type = "dns";
  ExchangeRouter router;
  auto built = New(Context(), &router, nullptr, "dns-out", options);
  ASSERT_TRUE(built.ok()) << built.error().message();
  adapter::OutboundPtr out = *built;
  EXPECT_EQ(out->Type(), "dns");
  EXPECT_EQ(out->Tag(), "dns-out");
  EXPECT_EQ(out->Network(), (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_TRUE(out->Dependencies().empty());
  asio::io_context ioc;
  RunLoop(ioc, [&](asio::io_context&) -> asio::awaitable<void> {
    // Neither call should get as far as the network: the outbound only answers queries, so both
    // are expected to refuse whatever the destination is.
    auto dial = co_await out->DialContext(Context(), "tcp", Destination("a.test", 53));
    CO_ASSERT_FALSE(dial.ok());
    EXPECT_EQ(dial.error().message(), "invalid argument");
    auto listen = co_await out->ListenPacket(Context(), Destination("a.test", 53));
    CO_ASSERT_FALSE(listen.ok());
    EXPECT_EQ(listen.error().message(), "invalid argument");
  });
}

// ---------------------------------------------------------------------------------------------
// Streams.

// Closing a socket still delivers what was written before; closing a pipe end discards it. This
// end of a pipe closes like a socket: it only ends its sending side.
class SocketLikeEnd final : public adapter::Stream {
 public:
  explicit SocketLikeEnd(adapter::StreamPtr inner) : inner_(std::move(inner)) {}
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    co_return co_await inner_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    co_return co_await inner_->Write(buf);
  }
  void Close() override {
    // Close cannot await, so ending the sending side is started as a separate coroutine and
    // happens later on the executor. The inner end has to live until then; the fixture's `server`
    // holds it. Reading from the inner end is left open.
    asio::co_spawn(inner_->GetExecutor(), inner_->CloseWrite(), asio::detached);
  }

 private:
  adapter::StreamPtr inner_;
};

struct StreamFixture {
  asio::io_context ioc;  // first: it outlives the connections
  ExchangeRouter router;
  // Keeps a pointer to `router`, which is therefore declared before it and destroyed after it.
  DNS outbound{&router, "dns-out"};
  adapter::StreamPtr client;
  adapter::StreamPtr server;
  // Empty until NewConnection returns, so has_value() means that the stream has ended.
  std::optional<Status> result;

  // Starts the outbound on one end of a pipe; the test talks on `client`.
  void Start(asio::io_context& ioc, bool socket_like = false) {
    auto [a, b] = adapter::MakePipe(ioc.get_executor());
    client = a;
    server = b;  // a pipe end that goes away takes the bytes still buffered for its peer
    // Only the end given to the outbound is wrapped; `server` still refers to the bare pipe end.
    if (socket_like) b = std::make_shared<SocketLikeEnd>(b);
    // The coroutine writes into this fixture when it ends, so the fixture must stay alive as long
    // as the context runs.
    asio::co_spawn(
        ioc,
        [this, b = b]() -> asio::awaitable<void> {
          result = co_await outbound.NewConnection(Context(), b, Metadata());
        },
        asio::detached);
  }
  asio::awaitable<void> WaitEnd() {
    // Waits up to about two seconds (200 * 10 ms) and reports nothing on a time-out, so callers
    // check `result` themselves when it matters.
    for (int i = 0; i < 200 && !result; ++i) co_await Sleep(10ms);
  }
};

TEST(DnsOutboundTest, StreamAnswersBackToBackQueriesInTheirOwnTasks) {
  StreamFixture f;
  f.router.delay["slow.test"] = 100ms;
  RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
    f.Start(ioc);
    auto both = Frame(QueryBytes("slow.test", 1));
    auto second = Frame(QueryBytes("fast.test", 2));
    // Both frames go out in a single write, so the outbound has to find the border between the two
    // messages itself from the length prefix.
    both.insert(both.end(), second.begin(), second.end());
    CO_ASSERT_TRUE((co_await f.client->Write(both)).ok());
    // The quick answer overtakes the slow one: the reader did not wait for the first.
    auto first = co_await ReadFrame(*f.client);
    CO_ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->id, 2);
    auto next = co_await ReadFrame(*f.client);
    CO_ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->id, 1);
    EXPECT_EQ(tarvex::dns::message::AnswerAddresses(*next).size(), 1u);

    // The client closes after the last answer: the stream ends with the end of input.
    f.client->Close();
    co_await f.WaitEnd();
    CO_ASSERT_TRUE(f.result.has_value());
    CO_ASSERT_FALSE(f.result->ok());
  });
  // Each query saw its own copy of the metadata, without the destination.
  ASSERT_EQ(f.router.seen.size(), 2u);
  // The router marks `domain` in the record it is given. If both queries shared one record, the
  // later one would arrive with "written-by-router" instead of an empty domain.
  for (const auto& m : f.router.seen) {
    EXPECT_FALSE(m.destination.IsValid());
    EXPECT_EQ(m.inbound, "dns-in");
    EXPECT_EQ(m.domain, "");
  }
}

TEST(DnsOutboundTest, StreamEndsOnBadFramesButNotOnFailedExchanges) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    // Empty when any failure will do; the message text is compared only if one is given here.
    std::string error;
  };
  // A well-formed frame with a length of 3, but its body is shorter than the 12 bytes of a DNS
  // header, so it fails in unpacking and not in framing.
  const std::vector<uint8_t> garbage = {0, 3, 0xff, 0xff, 0xff};
  const std::vector<Case> cases = {
      {"zero length", {0, 0}, "format error"},
      {"not a message", garbage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture f;
    RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
      f.Start(ioc);
      CO_ASSERT_TRUE((co_await f.client->Write(c.bytes)).ok());
      co_await f.WaitEnd();
    });
    ASSERT_TRUE(f.result.has_value());
    ASSERT_FALSE(f.result->ok());
    if (!c.error.empty()) {
      EXPECT_EQ(f.result->error().message(), c.error);
    }
    // The stream ended before anything reached the router.
    EXPECT_TRUE(f.router.names.empty());
  }

  // A failed exchange loses only its own answer.
  StreamFixture f;
  f.router.answer =
      [](const tarvex::dns::message::Message& q) -> Result<tarvex::dns::message::Message> {
    if (tarvex::dns::message::QueryDomain(q) == "fail.test")
      return Error::New("upstream timed out");
    return tarvex::dns::message::AddressReply(q, std::vector<IPAddr>{*ParseAddr("10.0.0.2")}, 60);
  };
  RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
    f.Start(ioc);
    // The failing query is sent first, so the answer to the second one shows that the stream
    // survived the failure. Its id, 8, also shows that nothing was written for query 7.
    CO_ASSERT_TRUE((co_await f.client->Write(Frame(QueryBytes("fail.test", 7)))).ok());
    CO_ASSERT_TRUE((co_await f.client->Write(Frame(QueryBytes("ok.test", 8)))).ok());
    auto answer = co_await ReadFrame(*f.client);
    CO_ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->id, 8);
    EXPECT_FALSE(f.result.has_value());
    f.client->Close();
    co_await f.WaitEnd();
  });
}

TEST(DnsOutboundTest, StreamAnswersQueriesSentBeforeTheClientsEndOfInput) {
  StreamFixture f;
  f.router.delay["slow.test"] = 100ms;
  RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
    // The answer is written just before the outbound closes its end. With a plain pipe end that
    // close could discard the answer before the client reads it.
    f.Start(ioc, /*socket_like=*/true);
    CO_ASSERT_TRUE((co_await f.client->Write(Frame(QueryBytes("slow.test", 5)))).ok());
    // The sending side ends while the answer is still about 100 ms away, so the outbound meets the
    // end of input with one query open.
    CO_ASSERT_TRUE((co_await f.client->CloseWrite()).ok());
    auto answer = co_await ReadFrame(*f.client);
    CO_ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->id, 5);
    co_await f.WaitEnd();
    CO_ASSERT_TRUE(f.result.has_value());
    EXPECT_TRUE(f.result->error().Is(adapter::ErrEOF()));
  });
}

TEST(DnsOutboundTest, StreamBoundsTheQueriesBeingAnswered) {
  StreamFixture f;
  // Twice the pause before the count below, so no query has finished by then and no slot has been
  // freed.
  f.router.delay["slow.test"] = 200ms;
  RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
    f.Start(ioc);
    std::vector<uint8_t> flood;
    for (uint16_t id = 0; id < 100; ++id) {
      auto frame = Frame(QueryBytes("slow.test", id));
      flood.insert(flood.end(), frame.begin(), frame.end());
    }
    CO_ASSERT_TRUE((co_await f.client->Write(flood)).ok());
    co_await Sleep(100ms);
    EXPECT_EQ(f.router.names.size(), 64u);  // the rest wait unread
    // The first 64 answers come after about 200 ms; each one frees a slot, so the other 36 queries
    // follow about 200 ms later. The ids are not compared, only that all 100 answers arrive.
    for (int i = 0; i < 100; ++i) {
      auto answer = co_await ReadFrame(*f.client);
      CO_ASSERT_TRUE(answer.ok());
    }
    EXPECT_EQ(f.router.names.size(), 100u);
    f.client->Close();
    co_await f.WaitEnd();
  });
}

TEST(DnsOutboundTest, StreamTruncatesAnswersThatDoNotFitAFrameBuffer) {
  StreamFixture f;
  f.router.answer = [](const tarvex::dns::message::Message& q) {
    // The text alone is 300 * 90 = 27000 bytes, well over the 16382 that fit.
    return Result<tarvex::dns::message::Message>(TxtReply(q, 300));
  };
  RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
    f.Start(ioc);
    CO_ASSERT_TRUE((co_await f.client->Write(Frame(QueryBytes("big.test")))).ok());
    auto answer = co_await ReadFrame(*f.client);
    CO_ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->tc);
    // A record takes a little over 100 bytes, so roughly 150 fit. The lower bound catches
    // truncation that drops far more than it needs to.
    EXPECT_GT(answer->answers.size(), 100u);
    EXPECT_LT(answer->answers.size(), 300u);
    EXPECT_LE(tarvex::dns::message::Pack(*answer)->size(), DNS::kMaxStreamMessage);
    f.client->Close();
    co_await f.WaitEnd();
  });
}

// ---------------------------------------------------------------------------------------------
// Packet connections.

// The client side of a packet connection: the test queues datagrams to be read and collects
// the ones written.
class FakePacketConn : public adapter::PacketConn {
 public:
  // `wake_` serves as a signal and not as a clock: a read waits on it with an expiry that never
  // comes, and Push or Close cancels it to wake the reader.
  explicit FakePacketConn(asio::io_context& ioc) : executor_(ioc.get_executor()), wake_(ioc) {}

  void Push(std::vector<uint8_t> datagram, Destination from) {
    incoming_.emplace_back(std::move(datagram), std::move(from));
    // The datagram is queued before the wake-up, so the reader finds it. With no reader waiting
    // the cancel does nothing, and the next ReadFrom takes the datagram without waiting.
    wake_.cancel();
  }
  std::vector<std::pair<std::vector<uint8_t>, Destination>> written;
  bool closed() const { return closed_; }

  adapter::Executor GetExecutor() override { return executor_; }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    // A wake-up does not say what happened, so both conditions are tested again. Setting the
    // expiry cancels waits already pending on the timer, so this supports one reader at a time.
    while (incoming_.empty() && !closed_) {
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      (void)co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Closing wins over queued datagrams: those not yet read are dropped.
    if (closed_) co_return adapter::ErrClosed();
    auto [data, from] = std::move(incoming_.front());
    incoming_.pop_front();
    // A datagram longer than the buffer is cut and its rest is lost, as with a UDP socket.
    const size_t n = std::min(data.size(), buf.size());
    std::copy_n(data.begin(), n, buf.begin());
    co_return std::pair<size_t, Destination>(n, from);
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    if (closed_) co_return adapter::ErrClosed();
    written.emplace_back(std::vector<uint8_t>(packet.begin(), packet.end()), dest);
    co_return Ok();
  }
  // Called on the test's single thread only.
  void Close() override {
    // The flag is set at once, so later reads and writes fail immediately. A read already waiting
    // sees it when the posted cancel wakes it, so the object must live until that handler has run;
    // the fixture's `conn` keeps it alive.
    closed_ = true;
    asio::post(executor_, [this] { wake_.cancel(); });
  }

 private:
  adapter::Executor executor_;
  asio::steady_timer wake_;
  std::deque<std::pair<std::vector<uint8_t>, Destination>> incoming_;
  bool closed_ = false;
};

class CountingPacketConn final : public adapter::PacketConn, public PacketReadCounting {
 public:
  explicit CountingPacketConn(adapter::PacketConnPtr inner) : inner_(std::move(inner)) {}
  int64_t read_bytes = 0;

  std::vector<std::function<void(int64_t)>> ReadCounters() override {
    // The counter refers to this object and must not be called after it is gone.
    return {[this](int64_t n) { read_bytes += n; }};
  }
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    // Deliberately not counted here: `read_bytes` moves only through the counter, so it shows what
    // the outbound fed to it and not what passed through this layer.
    co_return co_await inner_->ReadFrom(buf);
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    co_return co_await inner_->WriteTo(packet, dest);
  }
  void Close() override { inner_->Close(); }
  // Exposes the layer below, so a search for counters can continue past this one.
  adapter::PacketConn* Lower() override { return inner_.get(); }

 private:
  adapter::PacketConnPtr inner_;
};

// Same address, different ports: enough to tell whether an answer went back to the sender of its
// own query.
const Destination kClientA(*ParseAddr("127.0.0.1"), 5001);
const Destination kClientB(*ParseAddr("127.0.0.1"), 5002);

struct PacketFixture {
  asio::io_context ioc;  // first: it outlives the connections
  ExchangeRouter router;
  DNS outbound{&router, "dns-out"};
  // The innermost connection even when `wrap` puts layers over it. Tests push datagrams and
  // inspect answers here.
  std::shared_ptr<FakePacketConn> conn;
  std::optional<Status> result;

  void Start(asio::io_context& ioc,
             std::function<adapter::PacketConnPtr(adapter::PacketConnPtr)> wrap = nullptr) {
    conn = std::make_shared<FakePacketConn>(ioc);
    adapter::PacketConnPtr served = wrap ? wrap(conn) : conn;
    asio::co_spawn(
        ioc,
        [this, served]() -> asio::awaitable<void> {
          result = co_await outbound.NewPacketConnection(Context(), served, Metadata());
        },
        asio::detached);
  }
  asio::awaitable<void> WaitWritten(size_t n) {
    // Gives up after about 1.5 seconds (300 * 5 ms), or at once if the connection ends, since no
    // more answers can come then. Callers check the count themselves.
    for (int i = 0; i < 300 && conn->written.size() < n && !result; ++i) co_await Sleep(5ms);
  }
  asio::awaitable<void> WaitEnd() {
    for (int i = 0; i < 300 && !result; ++i) co_await Sleep(10ms);
  }
};

TEST(DnsOutboundTest, PacketAnswersAreTruncatedToTheClientsLimit) {
  struct Case {
    std::string name;
    std::optional<uint16_t> edns;
    bool truncated;
    size_t limit;
  };
  // Seven 90-byte strings: an answer of about 750 bytes.
  const std::vector<Case> cases = {
      {"no EDNS0", std::nullopt, true, 512},
      {"EDNS0 1232", 1232, false, 1232},
      {"EDNS0 400 still allows 512", 400, true, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketFixture f;
    f.router.answer = [](const tarvex::dns::message::Message& q) {
      tarvex::dns::message::Message reply = TxtReply(q, 7);
      // Echoes the query's payload size, which an OPT record carries in its class field. This
      // gives truncation an OPT record to preserve.
      if (const auto* opt = q.Opt()) tarvex::dns::message::EnsureOpt(reply, opt->dns_class);
      return Result<tarvex::dns::message::Message>(reply);
    };
    RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
      f.Start(ioc);
      f.conn->Push(QueryBytes("big.test", 3, c.edns), kClientA);
      co_await f.WaitWritten(1);
      CO_ASSERT_EQ(f.conn->written.size(), 1u);
      const auto& [bytes, to] = f.conn->written[0];
      EXPECT_EQ(to, kClientA);
      EXPECT_LE(bytes.size(), c.limit);
      auto answer = tarvex::dns::message::Unpack(bytes);
      CO_ASSERT_TRUE(answer.ok());
      EXPECT_EQ(answer->tc, c.truncated);
      // Answers may be missing exactly when TC is set: records dropped without the flag, or the
      // flag set on a complete answer, both fail here.
      EXPECT_EQ(answer->answers.size() < 7, c.truncated);
      if (c.edns) {
        EXPECT_NE(answer->Opt(), nullptr);
      }
      if (c.truncated) {
        // With records of a little over 100 bytes, an answer filled as far as 512 allows ends
        // above 400. A smaller one would mean that a record was dropped without need.
        EXPECT_GT(bytes.size(), 400u);  // as many records as fit
      }
      f.conn->Close();
      co_await f.WaitEnd();
    });
  }
}

TEST(DnsOutboundTest, PacketServesHeldDatagramsFirstAndFeedsReadCounters) {
  PacketFixture f;
  // Declared after the fixture so that it is released first and the connection does not outlive
  // the context.
  std::shared_ptr<CountingPacketConn> counting;
  const auto held1 = QueryBytes("held1.test", 1);
  const auto held2 = QueryBytes("held2.test", 2);
  const auto fresh = QueryBytes("fresh.test", 3);
  RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
    f.Start(ioc, [&](adapter::PacketConnPtr inner) {
      auto c = std::make_shared<CountingPacketConn>(std::move(inner));
      counting = c;
      // The stack is now buffered, counting, fake. The held datagrams sit above the counting layer
      // and never pass through its ReadFrom, so they are counted only if the outbound feeds the
      // counters itself.
      return adapter::NewBufferedPacketConn(c, {{held1, kClientA}, {held2, kClientB}});
    });
    f.conn->Push(fresh, kClientA);
    co_await f.WaitWritten(3);
    CO_ASSERT_EQ(f.conn->written.size(), 3u);
    EXPECT_EQ(f.conn->written[1].second, kClientB);  // each answer goes to its query's source
    f.conn->Close();
    co_await f.WaitEnd();
  });
  EXPECT_EQ(f.router.names, (std::vector<std::string>{"held1.test", "held2.test", "fresh.test"}));
  // Every datagram served is counted, held ones included.
  ASSERT_NE(counting, nullptr);
  EXPECT_EQ(counting->read_bytes, static_cast<int64_t>(held1.size() + held2.size() + fresh.size()));
  for (const auto& m : f.router.seen) EXPECT_FALSE(m.destination.IsValid());
}

TEST(DnsOutboundTest, PacketConnectionEndsOnAnyFailure) {
  // A failed exchange ends the whole packet connection with that failure.
  {
    PacketFixture f;
    f.router.answer =
        [](const tarvex::dns::message::Message&) -> Result<tarvex::dns::message::Message> {
      return Error::New("upstream timed out");
    };
    RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
      f.Start(ioc);
      f.conn->Push(QueryBytes("fail.test"), kClientA);
      co_await f.WaitEnd();
    });
    ASSERT_TRUE(f.result.has_value());
    ASSERT_FALSE(f.result->ok());
    EXPECT_EQ(f.result->error().message(), "upstream timed out");
    EXPECT_TRUE(f.conn->closed());
  }
  // A datagram that is no DNS message ends it with the unpack failure.
  {
    PacketFixture f;
    RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
      f.Start(ioc);
      // Three bytes cannot hold the 12-byte DNS header, so unpacking fails and the router is never
      // asked.
      f.conn->Push({0x12, 0x34, 0x01}, kClientA);
      co_await f.WaitEnd();
    });
    ASSERT_TRUE(f.result.has_value());
    ASSERT_FALSE(f.result->ok());
    EXPECT_TRUE(f.router.names.empty());
    EXPECT_TRUE(f.conn->closed());
  }
}

TEST(DnsOutboundTest, PacketConnectionIdlesOut) {
  // Without traffic it ends after the idle time-out.
  {
    PacketFixture f;
    // The default of 10 seconds would outlast the roughly 3 seconds that WaitEnd allows.
    f.outbound.set_idle_timeout(200ms);
    const auto start = std::chrono::steady_clock::now();
    RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
      f.Start(ioc);
      co_await f.WaitEnd();
    });
    ASSERT_TRUE(f.result.has_value());
    EXPECT_FALSE(f.result->ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_TRUE(f.conn->closed());
  }
  // A query every half time-out keeps it open well past one time-out.
  {
    PacketFixture f;
    f.outbound.set_idle_timeout(300ms);
    RunLoop(f.ioc, [&](asio::io_context& ioc) -> asio::awaitable<void> {
      f.Start(ioc);
      // Six rounds of 150 ms make 900 ms, three times the time-out. The check after the loop comes
      // 150 ms after the last query, with about half the time-out still left.
      for (uint16_t i = 0; i < 6; ++i) {
        f.conn->Push(QueryBytes("keep.test", i), kClientA);
        co_await Sleep(150ms);
      }
      EXPECT_FALSE(f.result.has_value());
      EXPECT_EQ(f.conn->written.size(), 6u);
      co_await f.WaitEnd();  // and then it idles out
      EXPECT_TRUE(f.result.has_value());
    });
  }
}

TEST(DnsOutboundTest, PackTruncatedKeepsTheOptRecordAndDropsFromTheBack) {
  tarvex::dns::message::Message query =
      tarvex::dns::message::NewQuery(9, "t.test", tarvex::dns::message::kTypeTXT);
  // Ten records hold 900 bytes of text, so the reply exceeds 512 even without the extra record and
  // some answers must go as well.
  tarvex::dns::message::Message reply = TxtReply(query, 10);
  tarvex::dns::message::ResourceRecord extra;
  extra.name = "t.test.";
  extra.data = tarvex::dns::message::TXT{{std::string(90, 'z')}};
  reply.additionals.push_back(extra);
  tarvex::dns::message::EnsureOpt(reply, 1232);

  // With enough room nothing is dropped and TC stays clear, which shows that the cut below comes
  // from the limit alone.
  auto whole = PackTruncated(reply, 65535);
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(tarvex::dns::message::Unpack(*whole)->tc);

  auto cut = PackTruncated(reply, 512);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_LE(cut->size(), 512u);
  auto msg = tarvex::dns::message::Unpack(*cut);
  ASSERT_TRUE(msg.ok());
  EXPECT_TRUE(msg->tc);
  EXPECT_NE(msg->Opt(), nullptr);
  EXPECT_EQ(msg->additionals.size(), 1u);  // the extra record went first, OPT stayed
  ASSERT_FALSE(msg->answers.empty());
  // The first answer is unchanged, so the records were taken from the end of the section.
  EXPECT_EQ(msg->answers.front(), reply.answers.front());

  // Not even the header and question fit.
  EXPECT_FALSE(PackTruncated(reply, 20).ok());
}

}  // namespace
}  // namespace tarvex::outbound::dns
