/*
 * Runs PeekStream over a pipe with real sniffers and checks its result, the bytes left in the
 * buffer and the time taken. PeekParts is the common path: a spawned writer sends the parts with
 * pauses while the same io_context runs the peek on the other end. Failure texts of later passes
 * are not spelled out but built by JoinedFailures from the same sniffer list. The last test uses a
 * stream without deadlines instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/ja3/hello_builder.h"
#include "tarvex/common/sniff/sniff.h"
#include "tarvex/testing/async_test_support.h"

namespace tarvex::common::sniff {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using adapter::InboundContext;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

using tarvex::testing::RunTask;

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The order matters: errors are joined in it, both here and in PeekStream, and the messages are
// compared as text.
const StreamSniffer kStreamSniffers[] = {TLSClientHello, HTTPHost, StreamDomainNameQuery, SSH,
                                         BitTorrent};

// What every sniffer says about `data`, joined: the failure PeekStream reports when the pass over
// `data` was its last.
Error JoinedFailures(const Bytes& data) {
  std::vector<Error> errors;
  InboundContext md;
  // error() is taken without a check, so `data` must be something that every sniffer rejects.
  for (const auto& s : kStreamSniffers) errors.push_back(s(Context(), md, data).error());
  return Error::Join(errors);
}

// Writes `parts` to `stream` with a pause between them, then half-closes when asked.
void WriteLater(adapter::StreamPtr stream, std::vector<Bytes> parts, bool close_write) {
  auto writer = [stream, parts = std::move(parts), close_write]() -> asio::awaitable<void> {
    for (size_t i = 0; i < parts.size(); ++i) {
      // The pause lets the peer read one part before the next arrives, so that each part normally
      // gets a sniffing pass of its own.
      if (i > 0) co_await Sleep(50ms);
      EXPECT_TRUE((co_await stream->Write(parts[i])).ok());
    }
    if (close_write) EXPECT_TRUE((co_await stream->CloseWrite()).ok());
  };
  // The lambda is passed uncalled: co_spawn keeps it alive while the coroutine runs, and the
  // coroutine reads `parts` and `stream` from its captures.
  asio::co_spawn(stream->GetExecutor(), std::move(writer), asio::detached);
}

struct Peeked {
  Status status;
  InboundContext md;
  Bytes bytes;  // what the buffer holds afterwards
  Clock::duration elapsed;
};

// Sends `parts` from one end of a pipe and peeks on the other.
Peeked PeekParts(std::vector<Bytes> parts, bool close_write, std::chrono::nanoseconds timeout,
                 size_t buffer_size = common::kSniffBufferSize) {
  asio::io_context io;
  return RunTask(io, [&]() -> asio::awaitable<Peeked> {
    auto [client, server] = adapter::MakePipe(co_await asio::this_coro::executor);
    WriteLater(client, std::move(parts), close_write);
    common::PooledBuffer buffer = common::GetBuffer(buffer_size);
    // PeekStream appends at `length`, so zero means starting with an empty buffer.
    size_t length = 0;
    Peeked out;
    const auto start = Clock::now();
    out.status = co_await PeekStream(Context(), out.md, *server, buffer.span(), length, timeout,
                                     kStreamSniffers);
    out.elapsed = Clock::now() - start;
    // Copied here because the pooled buffer goes away with this coroutine.
    out.bytes.assign(buffer.data(), buffer.data() + length);
    client->Close();
    server->Close();
    co_return out;
  }());
}

TEST(PeekStreamTest, SilentClientEndsAfterTheDefaultTimeout) {
  // No parts and no close: the read can only end by its deadline, and 0ns asks for the default
  // one.
  Peeked p = PeekParts({}, false, 0ns);
  ASSERT_FALSE(p.status.ok());
  EXPECT_TRUE(p.status.error().Is(adapter::ErrTimeout()));
  EXPECT_EQ(p.status.error().message(), "read payload: " + adapter::ErrTimeout().message());
  // The bounds pin the default timeout only loosely, between 290 ms and 3 s.
  EXPECT_GE(p.elapsed, 290ms);
  EXPECT_LT(p.elapsed, 3s);
  EXPECT_TRUE(p.bytes.empty());
  EXPECT_TRUE(p.md.protocol.empty());
}

TEST(PeekStreamTest, FirstReadFailureIsWrapped) {
  // The half-close with nothing sent makes the very first read fail, long before the 5 s run out.
  // The wrapped error still matches ErrEOF.
  Peeked p = PeekParts({}, true, 5s);
  ASSERT_FALSE(p.status.ok());
  EXPECT_TRUE(p.status.error().Is(adapter::ErrEOF()));
  EXPECT_EQ(p.status.error().message(), "read payload: " + adapter::ErrEOF().message());
}

TEST(PeekStreamTest, KeepsReadingUntilASnifferSucceeds) {
  ja3::HelloBuilder hello;
  hello.ServerName("sni.test");
  const Bytes record = hello.Record();
  // The byte 19, the 19 characters it counts, and three zero bytes after them.
  const Bytes handshake = {19,  'B', 'i', 't', 'T', 'o', 'r', 'r', 'e', 'n', 't', ' ',
                           'p', 'r', 'o', 't', 'o', 'c', 'o', 'l', 0,   0,   0};
  // Every case starts with an incomplete message. In the three-part hello, the cut at 3 splits the
  // 5-byte TLS record header, and the cut at 9 falls right after the 4-byte handshake header that
  // follows it.
  struct Case {
    const char* name;
    std::vector<Bytes> parts;
    const char* protocol;
    const char* domain;
  } cases[] = {
      {"hello in two segments",
       {Bytes(record.begin(), record.begin() + 40), Bytes(record.begin() + 40, record.end())},
       "tls",
       "sni.test"},
      {"hello in three segments, header split",
       {Bytes(record.begin(), record.begin() + 3), Bytes(record.begin() + 3, record.begin() + 9),
        Bytes(record.begin() + 9, record.end())},
       "tls",
       "sni.test"},
      {"bittorrent byte 19 alone first",
       {Bytes(handshake.begin(), handshake.begin() + 1),
        Bytes(handshake.begin() + 1, handshake.end())},
       "bittorrent",
       ""},
      {"http head in pieces",
       {Bytes{'G', 'E', 'T', ' ', '/'},
        Bytes{' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'},
        Bytes{'H', 'o', 's', 't', ':', ' ', 'h', '\r', '\n', '\r', '\n'}},
       "http",
       "h"},
  };
  for (const auto& c : cases) {
    Bytes all;
    for (const auto& p : c.parts) all.insert(all.end(), p.begin(), p.end());
    Peeked p = PeekParts(c.parts, false, 5s);
    ASSERT_TRUE(p.status.ok()) << c.name << ": " << p.status.error().message();
    EXPECT_EQ(p.md.protocol, c.protocol) << c.name;
    EXPECT_EQ(p.md.domain, c.domain) << c.name;
    EXPECT_EQ(p.bytes, all) << c.name;  // every byte stays in the buffer for the caller
  }
}

TEST(PeekStreamTest, LaterReadFailuresGiveTheLastPassErrors) {
  // The peer closes after one byte: the pass over {19} was the last one.
  Peeked closed = PeekParts({{19}}, true, 5s);
  ASSERT_FALSE(closed.status.ok());
  EXPECT_EQ(closed.status.error().message(), JoinedFailures({19}).message());
  // The sniffers' own errors come back; the EOF of the second read, which ended the loop, is not
  // among them.
  EXPECT_TRUE(closed.status.error().Is(ErrSniffEOF()));
  EXPECT_FALSE(closed.status.error().Is(adapter::ErrEOF()));

  // The deadline passes after some bytes arrived.
  Peeked late = PeekParts({{'x', 'y'}}, false, 200ms);
  ASSERT_FALSE(late.status.ok());
  EXPECT_EQ(late.status.error().message(), JoinedFailures({'x', 'y'}).message());
  // Both bytes are sent at once, so nearly all of the 200 ms is spent waiting in the second read.
  EXPECT_GE(late.elapsed, 190ms);

  // Every pass fails until the buffer is full; the call ends at once, not at the deadline.
  const Bytes junk(100, 'x');
  // Of the 100 bytes, 30 are sent first and at most 34 more fit. With 64 stored there is no room
  // to read, so the next round returns the errors of the pass before it.
  Peeked full =
      PeekParts({Bytes(junk.begin(), junk.begin() + 30), Bytes(junk.begin() + 30, junk.end())},
                false, 10s, 64);
  ASSERT_FALSE(full.status.ok());
  EXPECT_EQ(full.bytes, Bytes(64, 'x'));
  EXPECT_EQ(full.status.error().message(), JoinedFailures(Bytes(64, 'x')).message());
  EXPECT_LT(full.elapsed, 5s);
}

// A stream without read deadlines.
class PlainStream final : public adapter::Stream {
 public:
  explicit PlainStream(adapter::Executor ex) : ex_(std::move(ex)) {}
  adapter::Executor GetExecutor() override { return ex_; }
  // Reached only if PeekStream reads despite the refused deadline, which fails the test.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t>) override {
    ADD_FAILURE() << "read without a deadline";
    co_return adapter::ErrEOF();
  }
  asio::awaitable<Status> Write(std::span<const uint8_t>) override { co_return Ok(); }
  void Close() override {}

 private:
  adapter::Executor ex_;
};

TEST(PeekStreamTest, RefusesAStreamWithoutReadDeadlines) {
  asio::io_context io;
  Status s = RunTask(io, []() -> asio::awaitable<Status> {
    PlainStream stream(co_await asio::this_coro::executor);
    uint8_t buf[16];
    size_t length = 0;
    InboundContext md;
    co_return co_await PeekStream(Context(), md, stream, buf, length, 0ns, kStreamSniffers);
  }());
  ASSERT_FALSE(s.ok());
  // The exact text shows that the error came from setting the deadline, not from a read.
  EXPECT_EQ(s.error().message(), "set read deadline: read deadline not supported");
}

}  // namespace
}  // namespace tarvex::common::sniff
