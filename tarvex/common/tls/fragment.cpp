/*
 * Cuts a ClientHello written through the stream into many small records. Write inspects each
 * buffer: one that starts with a whole hello record goes to Fragment, which sends re-framed pieces
 * to the lower stream in batches and calls Sleep after each batch; other buffers go down as they
 * are. Close and a waiting Sleep share a Pause: its flag tells the woken coroutine to fail, and
 * cancelling its timer wakes it.
 */
#include "tarvex/common/tls/fragment.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/binary.h"

namespace tarvex::common::tls {

namespace {

namespace asio = boost::asio;

constexpr uint8_t kHandshake = 22;
constexpr uint8_t kClientHello = 1;
constexpr size_t kHeader = 5;
constexpr uint64_t kMaxPayload = 1019;  // a 1024-byte frame

bool IsClientHelloRecord(std::span<const uint8_t> b) {
  // The message type sits just behind the five-byte header, hence six bytes; the size test must
  // stay first, as it guards the loads after it.
  return b.size() >= 6 && b[0] == kHandshake && common::LoadBig16(b.data() + 1) >= 0x0301 &&
         b[5] == kClientHello;
}

class FragmentStream final : public adapter::PassthroughStream,
                             public std::enable_shared_from_this<FragmentStream> {
 public:
  // `inner` has already been moved into the base when `pause_` is built, so the executor is taken
  // from `lower_`.
  FragmentStream(adapter::StreamPtr inner, TLSFragment fragment)
      : PassthroughStream(std::move(inner)),
        fragment_(fragment),
        pause_(std::make_shared<Pause>(lower_->GetExecutor())) {
    // Min is confined first because it is the lower bound for max: {0, 0} becomes {1, 1} and {50,
    // 10} becomes {50, 50}. A size of at least 1 also keeps Fragment's loop advancing.
    fragment_.size.min = std::clamp<uint64_t>(fragment_.size.min, 1, kMaxPayload);
    fragment_.size.max = std::clamp<uint64_t>(fragment_.size.max, fragment_.size.min, kMaxPayload);
  }
  ~FragmentStream() override { Close(); }

  // Stream implementation.
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override;
  void Close() override {
    // Only the first call gets past the exchange. The handler posted below holds the Pause and not
    // the stream, which may be gone by then, as the destructor calls Close too.
    if (pause_->closed.exchange(true)) return;
    lower_->Close();
    // The timer belongs to the executor's thread; cancel it there.
    asio::post(pause_->timer.get_executor(), [pause = pause_] { pause->timer.cancel(); });
  }
  // Writes after the hello may go straight to the socket, as every later write passes
  // unchanged anyway.

 private:
  struct Pause {
    explicit Pause(const adapter::Executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::atomic<bool> closed{false};
  };

  asio::awaitable<Status> Sleep();
  asio::awaitable<Status> Fragment(std::span<const uint8_t> b);

  TLSFragment fragment_;
  std::shared_ptr<Pause> pause_;
};

asio::awaitable<Status> FragmentStream::Write(std::span<const uint8_t> buf) {
  // Keeps the stream and its members alive while the write is suspended, even if the caller drops
  // its reference.
  auto self = shared_from_this();
  if (IsClientHelloRecord(buf)) {
    size_t total = kHeader + common::LoadBig16(buf.data() + 3);
    if (buf.size() >= total) co_return co_await Fragment(buf);
  }
  co_return co_await lower_->Write(buf);
}

asio::awaitable<Status> FragmentStream::Sleep() {
  if (fragment_.sleep.max == 0) co_return Ok();
  // Close may have run while the batch was being written, with no wait to cancel yet. After the
  // wait the flag is read again, because expiry and cancellation both resume there with the error
  // dropped.
  if (pause_->closed) co_return adapter::ErrClosed();
  auto ms = option::GetRandomIntFromRange(static_cast<int64_t>(fragment_.sleep.min),
                                          static_cast<int64_t>(fragment_.sleep.max));
  pause_->timer.expires_after(std::chrono::milliseconds(ms));
  (void)co_await pause_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (pause_->closed) co_return adapter::ErrClosed();
  co_return Ok();
}

asio::awaitable<Status> FragmentStream::Fragment(std::span<const uint8_t> b) {
  const size_t length = common::LoadBig16(b.data() + 3);
  const size_t total = kHeader + length;
  // Each batch holds n + 1 records (the last one what remains).
  const auto n = option::GetRandomIntFromRange(1, 4);
  std::vector<uint8_t> batch;
  batch.reserve(2048);
  int64_t in_batch = 0;
  size_t offset = 0;
  for (;;) {
    auto size = static_cast<size_t>(option::GetRandomIntFromRange(
        static_cast<int64_t>(fragment_.size.min), static_cast<int64_t>(fragment_.size.max)));
    // The last piece is cut to what is left: length 25 with sizes of 10 gives pieces of 10, 10 and
    // 5.
    size_t end = std::min(offset + size, length);
    size_t k = end - offset;
    if (k > 0) {
      batch.insert(batch.end(), b.begin(), b.begin() + 3);
      batch.push_back(static_cast<uint8_t>(k >> 8));
      batch.push_back(static_cast<uint8_t>(k));
      batch.insert(batch.end(), b.begin() + kHeader + offset, b.begin() + kHeader + end);
    }
    // The current record is already in the batch here. With n = 2 the first two records raise the
    // count and the third sends all three.
    if (in_batch < n) {
      ++in_batch;
    } else {
      Status written = co_await lower_->Write(batch);
      if (!written.ok()) co_return written;
      Status slept = co_await Sleep();
      if (!slept.ok()) co_return slept;
      batch.clear();
      in_batch = 0;
    }
    if (end == length) break;
    offset = end;
  }
  // Empty when the last piece also completed a batch, which has then been sent already.
  if (!batch.empty()) {
    Status written = co_await lower_->Write(batch);
    if (!written.ok()) co_return written;
    Status slept = co_await Sleep();
    if (!slept.ok()) co_return slept;
  }
  if (b.size() > total) co_return co_await lower_->Write(b.subspan(total));
  co_return Ok();
}

}  // namespace

adapter::StreamPtr NewFragmentStream(adapter::StreamPtr inner, TLSFragment fragment) {
  return std::make_shared<FragmentStream>(std::move(inner), fragment);
}

}  // namespace tarvex::common::tls
