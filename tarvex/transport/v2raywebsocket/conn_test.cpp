#include "tarvex/transport/v2raywebsocket/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <optional>

#include "tarvex/adapter/pipe.h"
#include "tarvex/transport/v2raywebsocket/frame.h"

namespace tarvex::transport::v2raywebsocket {
namespace {

using namespace std::chrono_literals;

// A lower stream whose writes wait until `Release`.
class HeldWrites final : public adapter::Stream {
 public:
  HeldWrites(adapter::StreamPtr inner, adapter::Executor ex)
      : inner_(std::move(inner)), gate_(ex, asio::steady_timer::time_point::max()) {}
  void Release() {
    released_ = true;
    gate_.cancel();
  }
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    co_return co_await inner_->ReadSome(buf);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (!released_) {
      boost::system::error_code ec;
      co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return co_await inner_->Write(buf);
  }
  void Close() override { inner_->Close(); }

 private:
  adapter::StreamPtr inner_;
  asio::steady_timer gate_;
  bool released_ = false;
};

std::vector<uint8_t> ServerFrame(uint8_t opcode, std::vector<uint8_t> payload, bool fin = true) {
  FrameHeader h;
  h.fin = fin;
  h.opcode = opcode;
  h.length = payload.size();
  std::vector<uint8_t> out(kMaxFrameHeaderSize + payload.size());
  size_t n = EncodeFrameHeader(h, out);
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<ptrdiff_t>(n));
  out.resize(n + payload.size());
  return out;
}

// A lower stream that holds all of `data` and hands out what each read asks for, as a socket
// with everything received does, counting the reads.
class CountedReads final : public adapter::Stream {
 public:
  CountedReads(adapter::Executor ex, std::vector<uint8_t> data)
      : ex_(std::move(ex)), data_(std::move(data)) {}
  size_t reads() const { return reads_; }
  adapter::Executor GetExecutor() override { return ex_; }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    ++reads_;
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n == 0) co_return adapter::ErrEOF();
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Status> Write(std::span<const uint8_t>) override { co_return Ok(); }
  void Close() override {}

 private:
  adapter::Executor ex_;
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

// Frames of a few sizes, all there at once, read through 64 KiB reads: the payload comes out
// whole and in order, small frames cost one lower read per 64 KiB (a frame cut at the end of
// one read is finished by the next full one), and large ones are read straight through.
TEST(ConnTest, ReadsOfSmallAndLargeFramesTakeWholeChunksFromTheLowerStream) {
  struct Case {
    size_t frame;
    size_t frames;
    size_t most_reads;
  } cases[] = {
      {2048, 64, 3},       // 131,328 bytes on the wire: three 64 KiB reads
      {100, 2000, 4},      // 208,000 bytes: four
      {256 * 1024, 2, 9},  // two large frames: the header read, then 64 KiB at a time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    asio::io_context io;
    std::vector<uint8_t> wire, expected;
    for (size_t i = 0; i < c.frames; ++i) {
      std::vector<uint8_t> payload(c.frame);
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(i * 7 + k);
      expected.insert(expected.end(), payload.begin(), payload.end());
      auto frame = ServerFrame(0x2, payload);
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    auto lower = std::make_shared<CountedReads>(io.get_executor(), wire);
    auto conn = NewConn(lower, Destination(), Side::kClient);
    std::vector<uint8_t> got;
    auto reader = [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(64 * 1024);
      while (got.size() < expected.size()) {
        auto n = co_await conn->ReadSome(buf);
        if (!n.ok()) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
    };
    asio::co_spawn(io, reader(), asio::detached);
    io.run();
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size() << " bytes";
    EXPECT_LE(lower->reads(), c.most_reads);
  }
}

// The peer's close frame arrives while our own close frame is still being written: the
// pending read must end instead of waiting for the connection our close holds.
TEST(ConnTest, PeerCloseWhileOurCloseIsWrittenEndsThePendingRead) {
  asio::io_context io;
  auto [near, far] = adapter::MakePipe(io.get_executor());
  auto held = std::make_shared<HeldWrites>(near, io.get_executor());
  auto conn = NewConn(held, Destination(), Side::kClient);

  std::optional<Result<size_t>> read;
  auto reader = [conn, &read]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(64);
    read = co_await conn->ReadSome(buf);
  };
  asio::co_spawn(io, std::move(reader), asio::detached);
  auto script = [&, peer = far]() -> asio::awaitable<void> {
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    conn->Close();  // its close frame waits in the held write
    auto frame = ServerFrame(0x8, {0x03, 0xE8});
    EXPECT_TRUE((co_await peer->Write(frame)).ok());
    t.expires_after(200ms);
    co_await t.async_wait(asio::use_awaitable);
    held->Release();
  };
  asio::co_spawn(io, std::move(script), asio::detached);
  io.run_for(10s);

  ASSERT_TRUE(read.has_value()) << "the read never ended";
  EXPECT_FALSE(read->ok());
}

// Small binary frames already received go out in one read; a control frame ends it and is
// handled by the next read.
TEST(ConnTest, OneReadTakesTheBufferedBinaryFramesUpToAControlFrame) {
  asio::io_context io;
  auto [near, far] = adapter::MakePipe(io.get_executor());
  auto conn = NewConn(near, Destination(), Side::kClient);
  std::vector<std::string> reads;
  std::vector<uint8_t> pong;
  auto script = [&, peer = far]() -> asio::awaitable<void> {
    std::vector<uint8_t> wire;
    for (auto frame : {ServerFrame(0x2, {'a', 'b'}), ServerFrame(0x2, {'c', 'd'}),
                       ServerFrame(0x9, {'x'}), ServerFrame(0x2, {'e', 'f'})}) {
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    EXPECT_TRUE((co_await peer->Write(wire)).ok());
    std::vector<uint8_t> buf(64);
    for (int i = 0; i < 2; ++i) {
      auto n = co_await conn->ReadSome(buf);
      EXPECT_TRUE(n.ok());
      if (!n.ok()) co_return;
      reads.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    pong.resize(64);
    auto n = co_await peer->ReadSome(pong);
    pong.resize(n.ok() ? *n : 0);
    conn->Close();
  };
  asio::co_spawn(io, std::move(script), asio::detached);
  io.run_for(10s);
  EXPECT_EQ(reads, (std::vector<std::string>{"abcd", "ef"}));
  ASSERT_GE(pong.size(), 2u);
  EXPECT_EQ(pong[0], 0x8A);  // FIN + pong
}

// A fragmented binary message is stream data across its continuation frames (a control frame
// may come between them); a text message is skipped.
TEST(ConnTest, FragmentedBinaryMessagesAreDataAndTextIsSkipped) {
  asio::io_context io;
  auto [near, far] = adapter::MakePipe(io.get_executor());
  auto conn = NewConn(near, Destination(), Side::kClient);
  std::vector<std::string> reads;
  auto script = [&, peer = far]() -> asio::awaitable<void> {
    std::vector<uint8_t> wire;
    for (auto frame : {ServerFrame(0x2, {'a', 'b'}, false), ServerFrame(0x0, {'c', 'd'}, false),
                       ServerFrame(0x9, {'x'}), ServerFrame(0x0, {'e', 'f'}),
                       ServerFrame(0x1, {'z', 'z'}), ServerFrame(0x2, {'g', 'h'})}) {
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    EXPECT_TRUE((co_await peer->Write(wire)).ok());
    std::vector<uint8_t> buf(64);
    for (int i = 0; i < 3; ++i) {
      auto n = co_await conn->ReadSome(buf);
      EXPECT_TRUE(n.ok());
      if (!n.ok()) co_return;
      reads.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    conn->Close();
  };
  asio::co_spawn(io, std::move(script), asio::detached);
  io.run_for(10s);
  EXPECT_EQ(reads, (std::vector<std::string>{"abcd", "ef", "gh"}));
}

}  // namespace
}  // namespace tarvex::transport::v2raywebsocket
