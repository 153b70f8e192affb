#include "tarvex/common/bufio/copy.h"

#include <sys/socket.h>

#include <thread>

#include <gtest/gtest.h>

#include "tarvex/adapter/buffered.h"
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
    EXPECT_EQ(spliced, 2u);
  } else {
    EXPECT_EQ(spliced, 0u);
  }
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
  // The client-to-server direction switched to splice (the other one spliced from the start).
  EXPECT_EQ(internal::PipePool::Default().acquired() - spliced_before, 2u);
}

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
