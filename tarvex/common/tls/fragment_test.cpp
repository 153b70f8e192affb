/*
 * Tests the fragmenting stream from two sides. The first tests write hand-made records through it
 * into a recording lower stream and check the writes that come out, one of them closing the stream
 * during a pause. The last runs a real client and server handshake over an in-memory pipe, with a
 * tap on the server's end whose bytes are parsed into records afterwards. Sizes and batch lengths
 * are random, so the checks use ranges and the joined payload, not exact cuts.
 */
#include "tarvex/common/tls/fragment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/tls/client.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/testing/async_test_support.h"
#include "tarvex/testing/bytes_test_support.h"

namespace tarvex::common::tls {
namespace {

using tarvex::testing::RunTask;
using Bytes = std::vector<uint8_t>;

// A lower stream that keeps every write it is given.
class RecordingStream final : public adapter::Stream {
 public:
  explicit RecordingStream(adapter::Executor executor) : executor_(std::move(executor)) {}
  adapter::Executor GetExecutor() override { return executor_; }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t>) override {
    co_return adapter::ErrEOF();
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (closed) co_return adapter::ErrClosed();
    // One entry per call keeps the batch borders visible. The bytes are copied because Fragment
    // clears and refills its batch buffer after each write.
    writes.emplace_back(buf.begin(), buf.end());
    co_return Ok();
  }
  void Close() override { closed = true; }

  std::vector<Bytes> writes;
  bool closed = false;

 private:
  adapter::Executor executor_;
};

// A handshake record of `type` carrying a handshake message of `hs_type` and `len` bytes.
Bytes Record(size_t len, uint8_t type = 22, uint16_t version = 0x0301, uint8_t hs_type = 1) {
  Bytes r = {type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  // The filler is i * 7 cut to a byte, so byte 37 is 259 - 256 = 3. Neighbours differ, which makes
  // a lost or misplaced piece show when the payloads are joined.
  for (size_t i = 0; i < len; ++i) r.push_back(static_cast<uint8_t>(i == 0 ? hs_type : i * 7));
  return r;
}

struct Parsed {
  uint8_t type;
  uint16_t version;
  Bytes payload;
};

// Splits a byte run into records; a torn record at the end is left out.
std::vector<Parsed> Records(const Bytes& bytes) {
  std::vector<Parsed> out;
  for (size_t off = 0; off + 5 <= bytes.size();) {
    size_t len = bytes[off + 3] << 8 | bytes[off + 4];
    // Stopping here leaves the parsed sizes short of the input size, which is how a caller can
    // notice a torn record.
    if (off + 5 + len > bytes.size()) break;
    out.push_back({bytes[off], static_cast<uint16_t>(bytes[off + 1] << 8 | bytes[off + 2]),
                   Bytes(bytes.begin() + off + 5, bytes.begin() + off + 5 + len)});
    off += 5 + len;
  }
  return out;
}

// Runs one Write to its end on a fresh io_context and recorder, so cases share no state, and
// returns what reached the lower stream.
std::vector<Bytes> WritesFor(const Bytes& input, TLSFragment fragment) {
  asio::io_context io;
  auto lower = std::make_shared<RecordingStream>(io.get_executor());
  auto stream = NewFragmentStream(lower, fragment);
  Status st = RunTask(io, stream->Write(input));
  EXPECT_TRUE(st.ok()) << st.error().message();
  return lower->writes;
}

// The stream does not consult `enabled`; the ranges alone steer it.
TLSFragment Sizes(uint64_t min, uint64_t max) {
  TLSFragment f;
  f.enabled = true;
  f.size = {min, max};
  return f;
}

TEST(FragmentTest, OtherWritesPassUnchanged) {
  Bytes hello = Record(512);
  struct Case {
    const char* name;
    Bytes input;
  };
  // Each input misses a condition for fragmenting: five bytes lack the message type, 100 bytes are
  // fewer than 5 + 512, 0x0300 is below 0x0301, message type 2 and record type 23 are not a
  // hello's, and three bytes do not even fill a header.
  const Case cases[] = {
      {"header only", Bytes(hello.begin(), hello.begin() + 5)},
      {"torn hello", Bytes(hello.begin(), hello.begin() + 100)},
      {"ssl 3.0 record", Record(64, 22, 0x0300)},
      {"server hello", Record(64, 22, 0x0303, 2)},
      {"application data", Record(64, 23, 0x0303)},
      {"short write", {22, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writes = WritesFor(c.input, Sizes(10, 20));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], c.input);
  }
}

TEST(FragmentTest, HelloIsCutIntoSmallRecordsInBatches) {
  struct Case {
    const char* name;
    size_t payload;
    uint64_t min, max;
    Bytes trailer;
  };
  const Case cases[] = {
      {"sizes 10-20", 512, 10, 20, {}},
      {"one byte each", 300, 1, 1, {}},
      {"hello and another record", 200, 5, 30, {23, 3, 3, 0, 2, 9, 9}},
      {"larger than the hello", 40, 100, 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes hello = Record(c.payload);
    Bytes input = hello;
    input.insert(input.end(), c.trailer.begin(), c.trailer.end());
    auto writes = WritesFor(input, Sizes(c.min, c.max));
    // Bytes behind the hello must arrive as one last write of their own. It is taken off here so
    // that the checks below see only pieces of the hello.
    if (!c.trailer.empty()) {
      ASSERT_GE(writes.size(), 2u);
      EXPECT_EQ(writes.back(), c.trailer);
      writes.pop_back();
    }
    Bytes joined;
    size_t per_batch = 0;
    for (size_t w = 0; w < writes.size(); ++w) {
      auto records = Records(writes[w]);
      size_t bytes = 0;
      for (const auto& r : records) bytes += 5 + r.payload.size();
      EXPECT_EQ(bytes, writes[w].size()) << "a write holds whole records only";
      // The batch length is drawn once per hello, so the first write sets the count for the
      // others; only the last write may hold fewer records.
      if (w == 0) per_batch = records.size();
      if (w + 1 < writes.size()) {
        EXPECT_EQ(records.size(), per_batch);
      } else {
        EXPECT_LE(records.size(), per_batch);
      }
      for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].type, 22);
        EXPECT_EQ(records[i].version, 0x0301);
        // Only the very last piece may be below the minimum, as it carries the remainder: 40 bytes
        // with sizes from 100 up give a single record of 40.
        bool last = w + 1 == writes.size() && i + 1 == records.size();
        EXPECT_LE(records[i].payload.size(), c.max);
        if (!last) EXPECT_GE(records[i].payload.size(), c.min);
        joined.insert(joined.end(), records[i].payload.begin(), records[i].payload.end());
      }
    }
    // A batch holds n + 1 records with n from 1 to 4, hence 2 to 5. A payload within the maximum
    // may fit one record, so that case is left out.
    if (c.payload > c.max) {
      EXPECT_GE(per_batch, 2u);
      EXPECT_LE(per_batch, 5u);
    }
    // Joined in order, the pieces must give back the hello without its original record header.
    EXPECT_EQ(joined, Bytes(hello.begin() + 5, hello.end()));
  }
}

TEST(FragmentTest, PausesBetweenBatchesEndOnClose) {
  asio::io_context io;
  auto lower = std::make_shared<RecordingStream>(io.get_executor());
  TLSFragment f = Sizes(1, 1);
  // 64 one-byte records in batches of at most five make at least 13 batches, so an undisturbed
  // write would pause for 26 seconds or more. The close after 50 ms falls into the first pause.
  f.sleep = {2000, 2000};
  auto stream = NewFragmentStream(lower, f);
  asio::steady_timer timer(io, std::chrono::milliseconds(50));
  timer.async_wait([stream](auto) { stream->Close(); });
  auto start = std::chrono::steady_clock::now();
  Status st = RunTask(io, stream->Write(Record(64)));
  EXPECT_TRUE(st.error().Is(adapter::ErrClosed())) << st.error().message();
  // The limit is below one 2000 ms pause, so passing it shows that the pause was cut short and did
  // not run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // Only the batch sent before the pause got through; the write failed before a second one.
  EXPECT_EQ(lower->writes.size(), 1u);
  EXPECT_TRUE(lower->closed);
}

// A stream that keeps a copy of everything read through it.
class TapStream final : public adapter::Stream {
 public:
  explicit TapStream(adapter::StreamPtr inner) : inner_(std::move(inner)) {}
  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto n = co_await inner_->ReadSome(buf);
    // Only the first `*n` bytes of the buffer were filled by this read.
    if (n.ok()) seen.insert(seen.end(), buf.begin(), buf.begin() + *n);
    co_return n;
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    return inner_->Write(buf);
  }
  void Close() override { inner_->Close(); }
  // Lets a walk down the stack, such as FindConn's, go on past the tap.
  adapter::Stream* Lower() override { return inner_.get(); }

  Bytes seen;

 private:
  adapter::StreamPtr inner_;
};

TEST(FragmentTest, ServerJoinsAFragmentedHello) {
  testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  auto server = *NewServer(Context(), nullptr, pki.ServerOptions());
  auto client = *NewClient(Context(), "", pki.ClientOptions());

  asio::io_context io;
  auto [a, b] = adapter::MakePipe(io.get_executor());
  // The tap wraps the server's end, so it sees the records as the fragmenting stream framed them.
  auto tap = std::make_shared<TapStream>(b);
  Status server_status = Error::New("not run");
  // The lambda takes its values as parameters, which live in the coroutine's frame. Captures would
  // live in the temporary lambda object, which is gone while the detached coroutine still runs.
  asio::co_spawn(
      io,
      [](adapter::StreamPtr conn, ServerConfigPtr server, Status* out) -> asio::awaitable<void> {
        // The result is stored before any data is exchanged, so once the client has read the
        // server's answer, `server_status` is set.
        auto tls = co_await ServerHandshake(Context(), conn, server);
        *out = tls.ok() ? Ok() : Status(tls.error());
        if (!tls.ok()) co_return;
        uint8_t buf[8];
        if ((co_await (*tls)->ReadSome(buf)).ok())
          (void)co_await (*tls)->Write(tarvex::testing::Bytes("y"));
        // Until the client is done: a closed pipe end drops what it buffered.
        while ((co_await (*tls)->ReadSome(buf)).ok()) {
        }
      }(tap, server, &server_status),
      asio::detached);
  auto client_status =
      RunTask(io, [](adapter::StreamPtr conn, ConfigPtr config) -> asio::awaitable<Status> {
        TLSFragment f;
        f.enabled = true;
        f.size = {1, 3};
        auto tls = co_await ClientHandshake(Context(), NewFragmentStream(conn, f), config);
        if (!tls.ok()) co_return tls.error();
        // This byte ends the server's first read, and the server then answers with its own.
        Status written = co_await (*tls)->Write(tarvex::testing::Bytes("x"));
        if (!written.ok()) co_return written;
        uint8_t buf[8];
        auto n = co_await (*tls)->ReadSome(buf);  // the server's answer: it finished too
        co_return n.ok() ? Ok() : Status(n.error());
      }(a, client));
  ASSERT_TRUE(client_status.ok()) << client_status.error().message();
  ASSERT_TRUE(server_status.ok()) << server_status.error().message();

  // The hello arrived as a run of handshake records of 1 to 3 bytes each.
  Bytes hello;
  size_t count = 0;
  for (const auto& r : Records(tap->seen)) {
    // Only the unbroken run of handshake records at the start is taken as the hello.
    if (r.type != 22) break;
    EXPECT_GE(r.payload.size(), 1u);
    EXPECT_LE(r.payload.size(), 3u);
    hello.insert(hello.end(), r.payload.begin(), r.payload.end());
    ++count;
  }
  ASSERT_GE(hello.size(), 4u);
  EXPECT_EQ(hello[0], 1);
  // A handshake message is a type byte, a 24-bit length and the body. Length bytes 0, 1, 252 mean
  // 508, so 512 bytes in all; equality shows that nothing is lost or added.
  EXPECT_EQ(hello.size(), 4u + (hello[1] << 16 | hello[2] << 8 | hello[3]));
  // With at most 3 bytes in a record, a hello longer than 150 bytes needs at least 51 records.
  EXPECT_GT(count, 50u);
}

}  // namespace
}  // namespace tarvex::common::tls
