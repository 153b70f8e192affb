// The smux (versions 1 and 2) and yamux sessions against independent implementations: a small
// Go peer (testdata/peer.go) on the Debian packages of the xtaci/smux and hashicorp/yamux
// libraries, built with Debian's Go at the start of the suite. Both directions: our client
// sessions against its server, its client against our server sessions; every stream echoes
// 256 KiB that must come back intact.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <thread>

#include "tarvex/common/mux/internal/session.h"
#include "tarvex/common/mux/mux_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::common::mux {
namespace {

namespace asio = boost::asio;
using namespace mux::testing;
using tarvex::testing::Process;
using tarvex::testing::ReadText;
using tarvex::testing::TempDir;

// Both values also go to the peer's client on its command line, so either direction moves 20 x 256
// KiB = 5 MiB of payload each way.
constexpr int kStreams = 20;
constexpr size_t kSize = 256 * 1024;

// The bytes the peer sends on stream `i` (see pattern() in peer.go).
std::string Pattern(int i, size_t size) {
  std::string b(size, '\0');
  // The j * 13 term alone repeats every 256 bytes, so j >> 9 adds one more per 512 bytes and a
  // shift by one such block changes the data: on stream 1, byte 0 is 7 and byte 512 is (7 + 6656 +
  // 1) mod 256 = 8. The i * 7 term gives the 20 streams different bytes, which shows data
  // delivered to the wrong stream.
  for (size_t j = 0; j < size; ++j) b[j] = static_cast<char>(i * 7 + j * 13 + (j >> 9));
  return b;
}

// The parameter is the protocol name. The same string selects our session in NewSession and goes
// to the peer as an argument, so both ends speak the same protocol.
class MuxPeersTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    peer_ = dir_->File("peer");
    // GO111MODULE=off makes the go tool resolve imports under GOPATH. The source path is relative,
    // so the test has to run in the directory that holds testdata.
    std::string cmd =
        "env GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOCACHE=" + dir_->File("gocache") +
        " go build -o " + peer_ + " testdata/peer.go > " + dir_->File("build.log") + " 2>&1";
    built_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Suite setup only stores a failed build in built_; the fatal assertion here fails each test
  // with the build log and keeps its body from running.
  void SetUp() override {
    ASSERT_TRUE(built_) << "the Go peer did not build (golang-go and the smux and yamux "
                           "packages come from scripts/install-deps.sh):\n"
                        << ReadText(dir_->File("build.log"));
  }

  internal::SessionPtr NewSession(adapter::StreamPtr conn, bool client) {
    if (GetParam() == "yamux") return internal::NewYamuxSession(std::move(conn), client);
    return internal::NewSmuxSession(std::move(conn), client, GetParam() == "smux2" ? 2 : 1);
  }

  static TempDir* dir_;
  static std::string peer_;
  static bool built_;
};

TempDir* MuxPeersTest::dir_ = nullptr;
std::string MuxPeersTest::peer_;
bool MuxPeersTest::built_ = false;

// Returns an empty string on success and otherwise the reason, so the test can compare with "" and
// print the cause.
asio::awaitable<std::string> EchoOver(internal::SessionPtr session, int i) {
  auto stream = co_await session->Open();
  if (!stream.ok()) co_return "open: " + stream.error().message();
  auto conn = std::move(stream).value();
  const std::string payload = Pattern(i, kSize);
  auto writer = [](adapter::StreamPtr s, std::string p) -> asio::awaitable<void> {
    for (size_t off = 0; off < p.size(); off += 16384) {
      size_t n = std::min<size_t>(16384, p.size() - off);
      if (!(co_await s->Write(Bytes(p).subspan(off, n))).ok()) co_return;
    }
  };
  // Writing runs beside the reading loop: if the whole payload were sent first, unread echoes
  // could fill the flow-control windows and stall both ends. The lambda captures nothing and takes
  // its arguments by value, so they live in the writer's own coroutine frame.
  asio::co_spawn(co_await asio::this_coro::executor, writer(conn, payload), asio::detached);
  std::string got;
  std::vector<uint8_t> buf(32768);
  // The loop ends by byte count, not at the end of the stream, because our side has not closed its
  // half yet. Surplus bytes in the last read make the comparison below fail.
  while (got.size() < payload.size()) {
    auto n = co_await conn->ReadSome(buf);
    if (!n.ok()) co_return "read: " + n.error().message();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  conn->Close();
  co_return got == payload ? "" : "echo differs";
}

TEST_P(MuxPeersTest, OurClientAgainstTheirServer) {
  Process peer({peer_, "serve", GetParam()}, dir_->File("serve-" + GetParam() + ".log"));
  ASSERT_TRUE(peer.running());
  uint16_t port = 0;
  // The port is read from the peer's output. atoi gives 0 while no number is there, so this polls
  // for up to 500 x 20 ms = 10 s.
  for (int i = 0; i < 500 && port == 0; ++i) {
    port = static_cast<uint16_t>(std::atoi(peer.Output().c_str()));
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(port, 0) << peer.Output();
  asio::io_context io;
  // The threads must be running before the blocking get() below, or nothing would complete the
  // dial. Declared after io, run is destroyed first and joins its threads while io still exists.
  ThreadedRun run(io, 2);
  auto conn =
      asio::co_spawn(io, adapter::DialTcp(io.get_executor(), Loopback(port)), asio::use_future)
          .get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto session = NewSession(adapter::StreamPtr(*conn), true);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kStreams; ++i) {
    results.push_back(asio::co_spawn(io, EchoOver(session, i), asio::use_future));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), "") << peer.Output();
  // Finishing and closing the streams must leave the session itself open.
  EXPECT_FALSE(session->IsClosed());
  session->Close();
}

asio::awaitable<void> Echo(adapter::StreamPtr conn) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto n = co_await conn->ReadSome(buf);
    if (!n.ok()) break;
    if (!(co_await conn->Write(std::span<const uint8_t>(buf.data(), *n))).ok()) break;
  }
  conn->Close();
}

// Accepts a single connection, then serves its streams until the session's Accept fails. Each
// stream echoes in its own coroutine, so a slow one does not hold up accepting the next.
asio::awaitable<void> ServeOne(std::shared_ptr<adapter::TcpListener> listener,
                               std::function<internal::SessionPtr(adapter::StreamPtr)> make) {
  auto conn = co_await listener->Accept();
  if (!conn.ok()) co_return;
  auto session = make(std::move(conn).value());
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream.ok()) co_return;
    auto ex = (*stream)->GetExecutor();
    asio::co_spawn(ex, Echo(std::move(stream).value()), asio::detached);
  }
}

TEST_P(MuxPeersTest, TheirClientAgainstOurServer) {
  asio::io_context io;
  auto listener = adapter::TcpListener::Listen(io.get_executor(), Loopback(0));
  ASSERT_TRUE(listener.ok());
  auto make = [this](adapter::StreamPtr c) { return NewSession(std::move(c), false); };
  asio::co_spawn(io, ServeOne(*listener, make), asio::detached);
  ThreadedRun run(io, 2);
  const std::string log = dir_->File("client-" + GetParam() + ".log");
  const std::string cmd = peer_ + " client " + GetParam() +
                          " 127.0.0.1:" + std::to_string((*listener)->LocalAddr().port) + " " +
                          std::to_string(kStreams) + " " + std::to_string(kSize) + " > " + log +
                          " 2>&1";
  // system() blocks this thread until the peer exits; meanwhile the two threads of run serve the
  // session.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadText(log);
  // Standard error goes to the same log, so extra output beside the success line fails the test
  // even when the exit status is 0.
  EXPECT_EQ(ReadText(log), "ok\n");
  (*listener)->Close();
}

// A name that NewSession does not know would run as smux version 1 on our side.
INSTANTIATE_TEST_SUITE_P(Protocols, MuxPeersTest, ::testing::Values("smux1", "smux2", "yamux"));

}  // namespace
}  // namespace tarvex::common::mux
