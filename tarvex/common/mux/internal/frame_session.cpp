/*
 * Runs many byte streams over one connection. Stream calls append frames to out_ under mu_, and
 * WriterLoop swaps the whole queue out and writes it without the lock. ReaderLoop calls the
 * protocol's ReadFrame, which can find streams by id and queue bytes for StreamRead. A coroutine
 * that has to wait leaves a waker under mu_ and checks the state again after waking. Backpressure
 * works both ways: a large out_ holds writers back, and a large received_ total stops the reading
 * of frames. Start has to follow construction, and CloseWithError ends the session.
 */
#include "tarvex/common/mux/internal/frame_session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarvex/common/binary.h"
#include "tarvex/common/errors.h"

namespace tarvex::common::mux::internal {

namespace {

using common::internal::Wakeup;

// The write queue may hold this much before writers wait for the writer task.
constexpr size_t kHighWater = 1 << 20;
// The most bytes one write call frames at a time.
constexpr size_t kMaxWriteChunk = 64 * 1024;
constexpr size_t kReadBufferSize = 64 * 1024;

// Holds a reference to the session, while the session's table holds only the StreamState. That
// avoids an ownership cycle, so dropping the last user reference runs the destructor.
class MuxStream final : public adapter::Stream, public std::enable_shared_from_this<MuxStream> {
 public:
  MuxStream(std::shared_ptr<FrameSession> session, StreamStatePtr st)
      : session_(std::move(session)), st_(std::move(st)) {}
  // A stream dropped without Close still leaves the table and queues its FIN here; after an
  // earlier Close, the closed flag makes this call do nothing.
  ~MuxStream() override { session_->StreamClose(st_); }

  adapter::Executor GetExecutor() override { return session_->executor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    // Keeps this object alive while the read is suspended, so the destructor cannot close the
    // stream under it.
    auto self = shared_from_this();
    adapter::Deadline deadline;
    {
      std::lock_guard lock(deadline_mu_);
      deadline = deadline_;
    }
    co_return co_await session_->StreamRead(st_, buf, &deadline);
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto self = shared_from_this();
    co_return co_await session_->StreamWrite(st_, buf);
  }
  asio::awaitable<Status> CloseWrite() override {
    // Returns once the FIN is queued, not once it is sent. It follows the data of finished Write
    // calls because both go through out_.
    session_->StreamCloseWrite(st_);
    co_return Ok();
  }
  void Close() override { session_->StreamClose(st_); }
  Destination LocalAddr() const override { return session_->conn()->LocalAddr(); }
  Destination RemoteAddr() const override { return session_->conn()->RemoteAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    {
      std::lock_guard lock(deadline_mu_);
      deadline_ = deadline;
    }
    // Wakes a pending read so that it sees the new deadline.
    session_->StreamPoke(st_);
    return true;
  }

 private:
  std::shared_ptr<FrameSession> session_;
  StreamStatePtr st_;
  std::mutex deadline_mu_;
  adapter::Deadline deadline_;
};

}  // namespace

// Rebuilds the Wakeup when the calling coroutine runs on another executor than last time. The
// returned pointer is good only until such a rebuild, which is why one Waiter must not serve two
// waiting coroutines.
asio::awaitable<Wakeup*> Waiter::Get() {
  auto ex = co_await asio::this_coro::executor;
  if (!wakeup_ || ex_ != ex) {
    wakeup_.emplace(ex);
    ex_ = ex;
  }
  co_return &*wakeup_;
}

// executor_ is taken from conn_, which works because the class declares conn_ first; with the
// declarations swapped, an unset pointer would be used.
FrameSession::FrameSession(adapter::StreamPtr conn, bool client)
    : client_(client),
      conn_(std::move(conn)),
      executor_(conn_->GetExecutor()),
      rbuf_(kReadBufferSize) {}

// Each running loop holds a reference to the session, so this runs after both have ended or when
// Start was never called.
FrameSession::~FrameSession() { conn_->Close(); }

void FrameSession::Start() {
  // The lambdas own the session for as long as their loops run, so dropping outside references
  // does not end it; it has to be closed. This cannot move into the constructor, where
  // shared_from_this() is not usable yet.
  auto self = shared_from_this();
  asio::co_spawn(
      executor_, [self]() { return self->ReaderLoop(); }, asio::detached);
  asio::co_spawn(
      executor_, [self]() { return self->WriterLoop(); }, asio::detached);
}

asio::awaitable<Result<adapter::StreamPtr>> FrameSession::Open() { co_return OpenNow(); }

Result<adapter::StreamPtr> FrameSession::OpenNow() {
  StreamStatePtr st;
  {
    std::lock_guard lock(mu_);
    if (closed_) return error_ ? *error_ : ErrSessionClosed();
    if (remote_go_away_ || !IdsLeftLocked()) return Error::New("session cannot open streams");
    st = std::make_shared<StreamState>();
    // This class reads next_id_ but does not advance it. The protocol's hooks have to, or the next
    // stream would get the same id.
    st->id = next_id_;
    // The flow-control fields must be set before the opening frame is encoded from them. Holding
    // the lock from taking the id to queueing the frame keeps opening frames in the order the ids
    // were taken.
    InitStreamLocked(*st);
    AppendOpenLocked(*st);
    streams_.emplace(st->id, st);
    KickWriterLocked();
  }
  return adapter::StreamPtr(std::make_shared<MuxStream>(shared_from_this(), std::move(st)));
}

asio::awaitable<Result<adapter::StreamPtr>> FrameSession::Accept() {
  auto self = shared_from_this();
  Waiter waiter;
  Wakeup* wakeup = co_await waiter.Get();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // The queue is checked before closed_, so streams that were already waiting are still handed
      // out after the session has closed.
      if (!accept_queue_.empty()) {
        auto st = std::move(accept_queue_.front());
        accept_queue_.pop_front();
        AppendAcceptLocked(*st);
        KickWriterLocked();
        co_return adapter::StreamPtr(std::make_shared<MuxStream>(self, std::move(st)));
      }
      if (closed_) co_return error_ ? *error_ : ErrSessionClosed();
      accept_waker_ = wakeup->Waker();
    }
    if (auto ec = co_await wakeup->Wait()) co_return Error::FromCode(ec);
  }
}

size_t FrameSession::NumStreams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

bool FrameSession::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// The answer can be outdated as soon as the lock is released, so OpenNow checks the same
// conditions again.
bool FrameSession::CanTakeNewRequest() const {
  std::lock_guard lock(mu_);
  return !closed_ && !remote_go_away_ && IdsLeftLocked();
}

void FrameSession::Close() { CloseWithError(ErrSessionClosed()); }

void FrameSession::CloseWithError(Error error) {
  {
    std::lock_guard lock(mu_);
    // The first error wins: later calls return here and leave error_ as it is.
    if (closed_) return;
    closed_ = true;
    error_ = std::move(error);
    // Wakers are called with mu_ held, here and elsewhere, so a waker must not lock mu_ itself.
    // The woken coroutines find closed_ and error_ already set.
    for (auto& [id, st] : streams_) {
      WakeReaderLocked(*st);
      WakeWriterLocked(*st);
    }
    if (accept_waker_) std::exchange(accept_waker_, nullptr)();
    if (writer_waker_) std::exchange(writer_waker_, nullptr)();
    if (reader_waker_) std::exchange(reader_waker_, nullptr)();
    room_waiters_.clear();
  }
  conn_->Close();
}

StreamStatePtr FrameSession::FindLocked(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

bool FrameSession::AddRemoteLocked(uint32_t id) {
  if (accept_queue_.size() >= accept_backlog_ || closed_) return false;
  auto st = std::make_shared<StreamState>();
  st->id = id;
  InitStreamLocked(*st);
  // The table and the accept queue share one state, so bytes that arrive before Accept is called
  // can already be buffered in it.
  streams_.emplace(id, st);
  accept_queue_.push_back(std::move(st));
  if (accept_waker_) std::exchange(accept_waker_, nullptr)();
  return true;
}

void FrameSession::DeliverLocked(StreamState& st, std::vector<uint8_t> data) {
  // Bytes for a locally closed stream are dropped before they are counted. This keeps received_
  // equal to the sum of buffered over the streams, on which ReleaseReceivedLocked relies when it
  // subtracts.
  if (data.empty() || st.closed) return;
  st.buffered += data.size();
  received_ += data.size();
  st.chunks.push_back(std::move(data));
  WakeReaderLocked(st);
}

void FrameSession::WakeReaderLocked(StreamState& st) {
  // The waker is cleared as it is called, so each one fires once and the next wait has to store a
  // new one.
  if (st.read_waker) std::exchange(st.read_waker, nullptr)();
}

void FrameSession::WakeWriterLocked(StreamState& st) {
  if (st.write_waker) std::exchange(st.write_waker, nullptr)();
}

void FrameSession::StreamPoke(const StreamStatePtr& st) {
  std::lock_guard lock(mu_);
  WakeReaderLocked(*st);
}

void FrameSession::KickWriterLocked() {
  if (writer_waker_) std::exchange(writer_waker_, nullptr)();
}

void FrameSession::ReleaseReceivedLocked(size_t n) {
  // Wakes ReaderLoop only on the step from full to not full. With the 4194304 byte default,
  // reading 1000 bytes at exactly the limit leaves 4193304 and resumes it; further reads below the
  // limit wake nobody.
  bool was_full = received_ >= max_received_;
  received_ -= n;
  if (was_full && received_ < max_received_ && reader_waker_) {
    std::exchange(reader_waker_, nullptr)();
  }
}

asio::awaitable<Result<size_t>> FrameSession::StreamRead(StreamStatePtr st, std::span<uint8_t> buf,
                                                         const adapter::Deadline* deadline_in) {
  auto self = shared_from_this();
  adapter::Deadline deadline = *deadline_in;
  if (buf.empty()) co_return Error::New("empty read buffer");
  // The wake-up is fetched only once a wait is due: most reads find bytes at once.
  Wakeup* wakeup = nullptr;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (st->closed) co_return adapter::ErrClosed();
      // Buffered bytes come before the reset, FIN and session checks, so the user gets everything
      // received ahead of the end of the stream. Only a local close discards them.
      if (st->buffered > 0) {
        size_t n = 0;
        while (n < buf.size() && !st->chunks.empty()) {
          auto& front = st->chunks.front();
          // A chunk may be read in parts. With chunks of 10 and 20 bytes and a 16 byte buffer, the
          // first pass takes 10 and pops the chunk, and the second takes 6 and leaves head_offset
          // at 6.
          size_t take = std::min(buf.size() - n, front.size() - st->head_offset);
          std::memcpy(buf.data() + n, front.data() + st->head_offset, take);
          n += take;
          st->head_offset += take;
          if (st->head_offset == front.size()) {
            st->chunks.pop_front();
            st->head_offset = 0;
          }
        }
        st->buffered -= n;
        ReleaseReceivedLocked(n);
        if (!closed_) {
          OnConsumedLocked(*st, n);
          KickWriterLocked();
        }
        co_return n;
      }
      if (st->reset) co_return ErrStreamReset();
      if (st->remote_fin) co_return adapter::ErrEOF();
      if (closed_) co_return error_ ? *error_ : ErrSessionClosed();
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        co_return adapter::ErrTimeout();
      }
      if (wakeup) st->read_waker = wakeup->Waker();
    }
    // The lock was released to fetch the wake-up, so the state is checked again, this time storing
    // a waker, before any wait.
    if (!wakeup) {
      wakeup = co_await st->read_waiter.Get();
      continue;
    }
    std::optional<asio::steady_timer> timer;
    if (deadline) {
      timer.emplace(co_await asio::this_coro::executor, *deadline);
      // A timer destroyed at the end of the pass completes with an error and wakes nobody. When it
      // expires, the next pass finds the deadline reached and returns the timeout.
      timer->async_wait([waker = wakeup->Waker()](boost::system::error_code ec) {
        if (!ec) waker();
      });
    }
    if (auto ec = co_await wakeup->Wait()) co_return Error::FromCode(ec);
  }
}

asio::awaitable<Status> FrameSession::StreamWrite(StreamStatePtr st, std::span<const uint8_t> buf) {
  auto self = shared_from_this();
  Wakeup* wakeup = nullptr;
  while (!buf.empty()) {
    {
      std::lock_guard lock(mu_);
      if (st->closed || st->local_fin) co_return adapter::ErrClosed();
      if (st->reset) co_return ErrStreamReset();
      if (closed_) co_return error_ ? *error_ : ErrSessionClosed();
      size_t allow = SendAllowanceLocked(*st);
      // The queue size is tested before appending, so out_ can pass the mark by one framed chunk:
      // at exactly 1048576 bytes, up to 65536 more are still accepted. A 100000 byte write with
      // enough allowance is framed as 65536 and then 34464 bytes.
      if (allow > 0 && out_.size() <= kHighWater) {
        size_t n = std::min({buf.size(), allow, kMaxWriteChunk});
        AppendDataLocked(*st, buf.first(n));
        buf = buf.subspan(n);
        KickWriterLocked();
        continue;
      }
      if (wakeup) {
        st->write_waker = wakeup->Waker();
        // Only a writer held back by the full queue is listed here. One without allowance would
        // gain nothing from a drained queue and waits for WakeWriterLocked instead.
        if (allow > 0) room_waiters_.push_back(st);
      }
    }
    if (!wakeup) {
      wakeup = co_await st->write_waiter.Get();
      continue;
    }
    if (auto ec = co_await wakeup->Wait()) co_return Error::FromCode(ec);
  }
  co_return Ok();
}

void FrameSession::StreamCloseWrite(const StreamStatePtr& st) {
  std::lock_guard lock(mu_);
  if (st->closed || st->local_fin || closed_) return;
  st->local_fin = true;
  AppendFinLocked(*st);
  KickWriterLocked();
}

void FrameSession::StreamClose(const StreamStatePtr& st) {
  std::lock_guard lock(mu_);
  if (st->closed) return;
  st->closed = true;
  // No FIN is queued when one already was, or when the peer has reset the stream.
  if (!closed_ && !st->local_fin && !st->reset) {
    st->local_fin = true;
    AppendFinLocked(*st);
    KickWriterLocked();
  }
  // Unread bytes are given back to the shared total; otherwise a closed stream could keep
  // ReaderLoop paused for the others.
  ReleaseReceivedLocked(st->buffered);
  st->buffered = 0;
  st->chunks.clear();
  auto it = streams_.find(st->id);
  // Comparing the pointer keeps an entry that belongs to another stream under the same id.
  if (it != streams_.end() && it->second == st) streams_.erase(it);
  WakeReaderLocked(*st);
  WakeWriterLocked(*st);
}

asio::awaitable<Status> FrameSession::ReadExact(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    if (rbegin_ == rend_) {
      // With the buffer drained, a remainder of at least 65536 bytes is read straight into the
      // caller's memory, saving a copy. Smaller remainders go through rbuf_, so one connection
      // read can serve several small calls.
      if (buf.size() - got >= rbuf_.size()) {
        auto n = co_await conn_->ReadSome(buf.subspan(got));
        if (!n.ok())
          co_return got > 0 && n.error().Is(adapter::ErrEOF()) ? common::ErrUnexpectedEOF()
                                                               : n.error();
        got += *n;
        continue;
      }
      auto n = co_await conn_->ReadSome(rbuf_);
      if (!n.ok()) {
        // An end of connection before the first byte is passed on as a plain EOF; after some bytes
        // it means the requested data was cut short.
        if (got > 0 && n.error().Is(adapter::ErrEOF())) co_return common::ErrUnexpectedEOF();
        co_return n.error();
      }
      rbegin_ = 0;
      rend_ = *n;
    }
    size_t take = std::min(rend_ - rbegin_, buf.size() - got);
    std::memcpy(buf.data() + got, rbuf_.data() + rbegin_, take);
    rbegin_ += take;
    got += take;
  }
  co_return Ok();
}

asio::awaitable<Status> FrameSession::Discard(size_t n) {
  uint8_t sink[4096];
  while (n > 0) {
    size_t take = std::min(n, sizeof(sink));
    auto st = co_await ReadExact(std::span<uint8_t>(sink, take));
    if (!st.ok()) co_return st;
    n -= take;
  }
  co_return Ok();
}

asio::awaitable<void> FrameSession::ReaderLoop() {
  Wakeup wakeup(executor_);
  for (;;) {
    bool wait = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      // The limit is checked between frames, so the total can exceed it by what one frame
      // delivers. While paused, no frame of any stream is read.
      if (received_ >= max_received_) {
        reader_waker_ = wakeup.Waker();
        wait = true;
      }
    }
    if (wait) {
      if (co_await wakeup.Wait()) break;
      continue;
    }
    auto st = co_await ReadFrame();
    if (!st.ok()) {
      CloseWithError(st.error());
      co_return;
    }
  }
  CloseWithError(ErrSessionClosed());
}

asio::awaitable<void> FrameSession::WriterLoop() {
  Wakeup wakeup(executor_);
  std::vector<uint8_t> batch;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      if (out_.empty()) {
        writer_waker_ = wakeup.Waker();
      } else {
        // batch is empty here, so the swap empties out_ and lets the two vectors take turns,
        // reusing their memory. Writers waiting for room are woken at once, before the slow
        // connection write.
        batch.swap(out_);
        for (auto& st : room_waiters_) WakeWriterLocked(*st);
        room_waiters_.clear();
      }
    }
    if (batch.empty()) {
      if (co_await wakeup.Wait()) break;
      continue;
    }
    auto st = co_await conn_->Write(batch);
    if (!st.ok()) {
      CloseWithError(st.error());
      co_return;
    }
    batch.clear();
  }
  CloseWithError(ErrSessionClosed());
}

}  // namespace tarvex::common::mux::internal
