#include "tarvex/common/bufio/copy.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/bufio/internal/pipe_pool.h"
#include "tarvex/common/bufio/peers_test_support.h"

namespace tarvex::common::bufio {
namespace {

using testing::CountFds;
using testing::RawConnect;
using testing::RawListener;
using testing::ReceiveAll;
using testing::RunTask;
using testing::SendPattern;
using testing::Spawn;

constexpr size_t kBigTransfer = 64u << 20;

const IPAddr kLoopback = IPAddr::V4(127, 0, 0, 1);

// Peer A -> [front listener] s1 <relay> c2 -> [raw upstream] peer B, all on loopback.
class RelayFixture {
 public:
  RelayFixture() {
    auto listener = adapter::TcpListener::Listen(pool_.executor(), Destination(kLoopback, 0));
    EXPECT_TRUE(listener.ok());
    front_ = *listener;
    auto accepted = Spawn(pool_, front_->Accept());
    a_ = RawConnect(front_->LocalAddr().port);
    auto s1 = accepted.get();
    EXPECT_TRUE(s1.ok());
    s1_ = *s1;
    auto c2 = RunTask(pool_,
                      adapter::DialTcp(pool_.executor(), Destination(kLoopback, upstream_.port())));
    EXPECT_TRUE(c2.ok());
    c2_ = *c2;
    b_ = upstream_.Accept();
    front_->Close();
    upstream_.Close();
  }
  ~RelayFixture() {
    if (a_ >= 0) close(a_);
    if (b_ >= 0) close(b_);
  }

  std::future<Status> StartRelay(CopyOptions options, Context ctx = Context()) {
    return Spawn(pool_,
                 CopyConn(ctx, std::exchange(s1_, nullptr), std::exchange(c2_, nullptr), options));
  }

  common::IoPool& pool() { return pool_; }
  adapter::StreamPtr& s1() { return s1_; }
  int a() const { return a_; }
  int b() const { return b_; }
  void CloseRaw() {
    close(a_);
    close(b_);
    a_ = b_ = -1;
  }

 private:
  common::IoPool pool_{4};
  RawListener upstream_;
  std::shared_ptr<adapter::TcpListener> front_;
  adapter::StreamPtr s1_, c2_;
  int a_ = -1, b_ = -1;
};

struct HalfCloseCase {
  const char* name;
  bool splice;
  bool a_closes_first;
};

void PrintTo(const HalfCloseCase& c, std::ostream* os) { *os << c.name; }

class RelayTransferTest : public ::testing::TestWithParam<HalfCloseCase> {};

// Each side sends 64 MiB after the other has half-closed: the first sender's end of stream
// must reach the far side while the other direction stays open.
TEST_P(RelayTransferTest, BigTransferWithHalfClose) {
  const auto& param = GetParam();
  size_t spliced_before = internal::PipePool::Default().acquired();
  RelayFixture f;
  CopyOptions options;
  options.allow_splice = param.splice;
  auto relay = f.StartRelay(options);

  auto first_then_second = [](int fd, uint32_t seed, std::string* sent, testing::Received* got) {
    *sent = SendPattern(fd, kBigTransfer, seed);
    shutdown(fd, SHUT_WR);
    *got = ReceiveAll(fd);
  };
  auto second = [](int fd, uint32_t seed, std::string* sent, testing::Received* got) {
    *got = ReceiveAll(fd);
    *sent = SendPattern(fd, kBigTransfer, seed);
    shutdown(fd, SHUT_WR);
  };
  std::string sent_a, sent_b;
  testing::Received got_a, got_b;
  std::thread ta, tb;
  if (param.a_closes_first) {
    ta = std::thread(first_then_second, f.a(), 1, &sent_a, &got_a);
    tb = std::thread(second, f.b(), 2, &sent_b, &got_b);
  } else {
    tb = std::thread(first_then_second, f.b(), 2, &sent_b, &got_b);
    ta = std::thread(second, f.a(), 1, &sent_a, &got_a);
  }
  ta.join();
  tb.join();
  auto status = relay.get();
  EXPECT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(got_b.bytes, kBigTransfer);
  EXPECT_EQ(got_a.bytes, kBigTransfer);
  EXPECT_EQ(got_b.sha256, sent_a);
  EXPECT_EQ(got_a.sha256, sent_b);
  EXPECT_FALSE(got_a.error);
  EXPECT_FALSE(got_b.error);
  size_t spliced = internal::PipePool::Default().acquired() - spliced_before;
  if (param.splice) {
    // Each direction takes a pipe at least once (again after every pause of its source).
    EXPECT_GE(spliced, 2u);
  } else {
    EXPECT_EQ(spliced, 0u);
  }
  EXPECT_EQ(internal::PipePool::Default().in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTransferTest,
                         ::testing::Values(HalfCloseCase{"SpliceClientFirst", true, true},
                                           HalfCloseCase{"SpliceServerFirst", true, false},
                                           HalfCloseCase{"BufferedClientFirst", false, true},
                                           HalfCloseCase{"BufferedServerFirst", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A read-ahead prefix is relayed first through the buffer; once it is drained both ends are
// plain sockets again and the direction moves on to splice.
TEST(RelayTest, PrefixThenSplice) {
  size_t spliced_before = internal::PipePool::Default().acquired();
  RelayFixture f;
  const std::string prefix = "GET / HTTP/1.1\r\n";
  f.s1() = adapter::NewBufferedStream(f.s1(), std::vector<uint8_t>(prefix.begin(), prefix.end()));
  auto relay = f.StartRelay({});
  std::string body(1 << 20, 'x');
  std::thread ta([&] {
    size_t off = 0;
    while (off < body.size()) {
      ssize_t n = send(f.a(), body.data() + off, body.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
    shutdown(f.a(), SHUT_WR);
  });
  auto got = ReceiveAll(f.b());
  ta.join();
  shutdown(f.b(), SHUT_WR);
  EXPECT_TRUE(relay.get().ok());
  EXPECT_EQ(got.sha256, testing::Sha256Hex(prefix + body));
  // Both directions went on to splice once the prefix was drained.
  EXPECT_GE(internal::PipePool::Default().acquired() - spliced_before, 2u);
}

// Sends `n` bytes of `c` on a blocking socket.
void SendAll(int fd, size_t n, char c) {
  std::string data(n, c);
  size_t off = 0;
  while (off < n) {
    ssize_t w = send(fd, data.data() + off, n - off, MSG_NOSIGNAL);
    ASSERT_GT(w, 0);
    off += static_cast<size_t>(w);
  }
}

// Reads exactly `n` bytes from a blocking socket.
size_t ReceiveExactly(int fd, size_t n) {
  std::vector<char> buf(64 * 1024);
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf.data(), std::min(buf.size(), n - got), 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// An idle spliced tunnel holds its two sockets and nothing else: no duplicated descriptor and
// no pipe, before its first byte and again after a burst each way.
TEST(RelayTest, IdleTunnelHoldsOnlyItsSockets) {
  auto& pool = internal::PipePool::Default();
  RelayFixture f;
  int fds_before = CountFds();
  size_t pooled_before = pool.free_count();
  auto relay = f.StartRelay({});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(CountFds(), fds_before);
  EXPECT_EQ(pool.in_use(), 0u);

  std::thread burst([&] { SendAll(f.a(), 4 << 20, 'a'); });
  EXPECT_EQ(ReceiveExactly(f.b(), 4 << 20), 4u << 20);
  burst.join();
  SendAll(f.b(), 1000, 'b');
  EXPECT_EQ(ReceiveExactly(f.a(), 1000), 1000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool.in_use(), 0u);
  // Pipes made for the bursts wait in the pool, for any relay.
  EXPECT_EQ(CountFds(), fds_before + 2 * static_cast<int>(pool.free_count() - pooled_before));

  shutdown(f.a(), SHUT_WR);
  shutdown(f.b(), SHUT_WR);
  EXPECT_TRUE(relay.get().ok());
}

// Counts the bytes a relay moved past it (it passes the socket on, so every byte is spliced).
class SplicedBytesCounter final : public adapter::PassthroughStream {
 public:
  using PassthroughStream::PassthroughStream;
  void AddSplicedBytes(size_t read, size_t written) override {
    read_ += read;
    written_ += written;
  }
  std::atomic<size_t> read_{0}, written_{0};
};

// A client's first message already waiting when the relay starts moves at once without a pipe,
// counted on both streams like spliced bytes; what follows (an answer, then bulk) still moves,
// with pipes once there is bulk.
TEST(RelayTest, AFirstMessageWaitingAtTheStartMovesWithoutAPipe) {
  auto& pool = internal::PipePool::Default();
  RelayFixture f;
  const std::string request = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(f.a(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  auto counter = std::make_shared<SplicedBytesCounter>(f.s1());
  f.s1() = counter;
  size_t acquired_before = pool.acquired();
  auto relay = f.StartRelay({});
  std::string got(request.size(), '\0');
  ASSERT_EQ(recv(f.b(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, request);
  EXPECT_EQ(pool.acquired(), acquired_before);
  EXPECT_EQ(counter->read_.load(), request.size());

  SendAll(f.b(), 1000, 'b');
  EXPECT_EQ(ReceiveExactly(f.a(), 1000), 1000u);
  std::thread burst([&] { SendAll(f.a(), 4 << 20, 'a'); });
  EXPECT_EQ(ReceiveExactly(f.b(), 4 << 20), 4u << 20);
  burst.join();
  EXPECT_GT(pool.acquired(), acquired_before);
  shutdown(f.a(), SHUT_WR);
  shutdown(f.b(), SHUT_WR);
  EXPECT_TRUE(relay.get().ok());
  EXPECT_EQ(counter->read_.load(), request.size() + (4u << 20));
  EXPECT_EQ(counter->written_.load(), 1000u);
}

struct ShortageCase {
  const char* name;
  size_t max_open_pipes;  // beyond the pipes in use
};

class PipeShortageTest : public ::testing::TestWithParam<ShortageCase> {};

// When no pipe can be made (the process is out of descriptors, or the pool's bound is
// reached), the tunnel copies instead of failing; with pipes to spare it splices. Every case
// moves the bytes intact.
TEST_P(PipeShortageTest, RelayCopiesWhenNoPipeCanBeMade) {
  const auto& param = GetParam();
  auto& pool = internal::PipePool::Default();
  RelayFixture f;
  // Pooled pipes would serve without being made.
  std::vector<internal::Pipe> taken;
  while (pool.free_count() > 0) taken.push_back(*pool.Acquire());
  const size_t max_open = pool.max_open();
  pool.SetMaxOpen(pool.in_use() + param.max_open_pipes);
  size_t acquired_before = pool.acquired();
  auto relay = f.StartRelay({});
  std::string sent;
  std::thread ta([&] {
    sent = SendPattern(f.a(), 8 << 20, 7);
    shutdown(f.a(), SHUT_WR);
  });
  auto got = ReceiveAll(f.b());
  ta.join();
  shutdown(f.b(), SHUT_WR);
  Status status = relay.get();
  pool.SetMaxOpen(max_open);
  for (auto& pipe : taken) pool.Release(pipe, true);
  EXPECT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(got.bytes, 8u << 20);
  EXPECT_EQ(got.sha256, sent);
  if (param.max_open_pipes == 0) {
    EXPECT_EQ(pool.acquired(), acquired_before);
  } else {
    EXPECT_GT(pool.acquired(), acquired_before);
  }
  EXPECT_EQ(pool.in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pipes, PipeShortageTest,
                         ::testing::Values(ShortageCase{"None", 0}, ShortageCase{"One", 1},
                                           ShortageCase{"Plenty", 64}),
                         [](const auto& info) { return std::string(info.param.name); });

// The pool itself: out of pipes is EMFILE, and giving one back makes room again.
TEST(PipePoolTest, BoundOfOpenPipes) {
  internal::PipePool pool(4, 1);
  auto first = pool.Acquire();
  ASSERT_TRUE(first.ok());
  auto second = pool.Acquire();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), std::errc::too_many_files_open);
  pool.Release(*first, true);
  auto again = pool.Acquire();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->read_fd, first->read_fd);
  pool.Release(*again, false);
  EXPECT_EQ(pool.free_count(), 0u);
  EXPECT_EQ(pool.in_use(), 0u);
}

// A source that always has bytes at once (its reads complete without waiting), and a sink that
// takes every write at once: a relay between them must still let other handlers on its loop run.
class EagerStream : public adapter::Stream {
 public:
  EagerStream(adapter::Executor executor, size_t total)
      : executor_(executor), left_(total), sink_(total == 0), idle_(executor) {}
  adapter::Executor GetExecutor() override { return executor_; }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return adapter::ErrClosed();
    if (left_ == 0 && !sink_) co_return adapter::ErrEOF();
    if (sink_) {
      // The sink sends nothing: it waits until it is closed.
      idle_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return adapter::ErrClosed();
    }
    size_t n = std::min(buf.size(), left_);
    left_ -= n;
    delivered_.fetch_add(n, std::memory_order_relaxed);
    co_return n;
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override { co_return Ok(); }
  void Close() override {
    closed_ = true;
    idle_.cancel();
  }
  size_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

 private:
  adapter::Executor executor_;
  size_t left_;
  const bool sink_;
  asio::steady_timer idle_;
  bool closed_ = false;
  std::atomic<size_t> delivered_{0};
};

TEST(RelayTest, BulkDirectionLetsTheLoopRunOthers) {
  constexpr size_t kTotal = 64u << 20;
  common::IoPool pool{1};
  auto ex = pool.executor();
  auto source = std::make_shared<EagerStream>(ex, kTotal);
  auto sink = std::make_shared<EagerStream>(ex, 0);
  // Every turn of the loop, the ticker notes how far the relay got since its last turn.
  std::atomic<bool> done{false};
  size_t largest_step = 0;
  auto ticker = asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        size_t last = 0;
        while (!done.load()) {
          size_t now = source->delivered();
          largest_step = std::max(largest_step, now - last);
          last = now;
          co_await asio::post(ex, asio::use_awaitable);
        }
      },
      asio::use_future);
  auto relay = asio::co_spawn(ex, CopyConn(Context(), source, sink), asio::use_future);
  EXPECT_TRUE(relay.get().ok());
  done = true;
  ticker.get();
  EXPECT_EQ(source->delivered(), kTotal);
  EXPECT_LT(largest_step, size_t{1} << 20);
}

class HalfClosedRelayTest : public ::testing::TestWithParam<bool> {};

// The client half-closes and the upstream answers now and then, then falls silent for good:
// the tunnel lives while bytes still come back, and ends (cleanly, both sides closed) once the
// remaining direction has been idle for the half-close timeout.
TEST_P(HalfClosedRelayTest, SilentPeerEndsTheTunnel) {
  RelayFixture f;
  CopyOptions options;
  options.allow_splice = GetParam();
  options.half_close_timeout = std::chrono::milliseconds(400);
  auto relay = f.StartRelay(options);
  shutdown(f.a(), SHUT_WR);
  char c;
  EXPECT_EQ(recv(f.b(), &c, 1, 0), 0);
  // Replies spread over more than twice the timeout, each well within it.
  for (int i = 0; i < 20; ++i) {
    SendAll(f.b(), 100, 'r');
    ASSERT_EQ(ReceiveExactly(f.a(), 100), 100u) << "reply " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(relay.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the half-closed tunnel did not end";
  EXPECT_TRUE(relay.get().ok());
  EXPECT_EQ(recv(f.a(), &c, 1, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, HalfClosedRelayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Splice" : "Buffered"; });

class RelayFailureTest : public ::testing::TestWithParam<bool> {};

// The upstream resets its connection while the client side is idle: the relay ends with the
// reset, the client side sees its connection end, and no descriptor is left behind.
TEST_P(RelayFailureTest, OneSideFailingReleasesEverything) {
  int fds_before = CountFds();
  size_t pooled_before = internal::PipePool::Default().free_count();
  {
    RelayFixture f;
    CopyOptions options;
    options.allow_splice = GetParam();
    auto relay = f.StartRelay(options);
    // Let both directions start waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    linger hard{1, 0};
    setsockopt(f.b(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(f.b());
    auto status = relay.get();
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(IsClosedError(status.error())) << status.error().message();
    char c;
    EXPECT_LE(recv(f.a(), &c, 1, 0), 0);
    close(f.a());
  }
  size_t pooled = internal::PipePool::Default().free_count() - pooled_before;
  EXPECT_EQ(CountFds(), fds_before + 2 * static_cast<int>(pooled));
}

// Cancelling the context ends a relay whose peers are both idle.
TEST_P(RelayFailureTest, CancelEndsTheRelay) {
  RelayFixture f;
  CopyOptions options;
  options.allow_splice = GetParam();
  auto [ctx, cancel] = WithCancel(Context());
  auto relay = f.StartRelay(options, ctx);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  auto status = relay.get();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(ErrCanceled()));
  char c;
  EXPECT_EQ(recv(f.a(), &c, 1, 0), 0);
  EXPECT_EQ(recv(f.b(), &c, 1, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayFailureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Splice" : "Buffered"; });

TEST(RelayTest, ClosedErrorClassification) {
  EXPECT_TRUE(IsClosedError(adapter::ErrEOF()));
  EXPECT_TRUE(IsClosedError(Error::Wrap("read", adapter::ErrClosed())));
  EXPECT_TRUE(IsClosedError(ErrDeadlineExceeded()));
  EXPECT_TRUE(IsClosedError(Error::FromCode(std::error_code(EPIPE, std::system_category()))));
  EXPECT_TRUE(IsClosedError(Error::FromCode(std::error_code(ECONNRESET, std::system_category()))));
  EXPECT_FALSE(IsClosedError(Error::New("dial tcp 1.2.3.4:80: i/o timeout")));
  EXPECT_FALSE(
      IsClosedError(Error::FromCode(std::error_code(ECONNREFUSED, std::system_category()))));
  EXPECT_FALSE(IsClosedError(Error()));
}

}  // namespace
}  // namespace tarvex::common::bufio
