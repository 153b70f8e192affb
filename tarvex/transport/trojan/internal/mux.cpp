#include "tarvex/transport/trojan/internal/mux.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tarvex/adapter/io.h"

namespace tarvex::transport::trojan::internal {

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class Session;

class MuxStream final : public adapter::Stream {
 public:
  MuxStream(std::shared_ptr<Session> session, uint32_t id, adapter::Executor ex)
      : session_(std::move(session)), id_(id), ex_(ex), ready_(ex, 1) {}

  adapter::Executor GetExecutor() override { return ex_; }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Status> CloseWrite() override;
  void Close() override;
  Destination LocalAddr() const override;
  Destination RemoteAddr() const override;

 private:
  friend class Session;

  std::shared_ptr<Session> session_;
  const uint32_t id_;
  adapter::Executor ex_;
  Signal ready_;
  // Guarded by the session's mutex.
  std::deque<std::vector<uint8_t>> chunks_;
  size_t offset_ = 0;
  bool peer_ended_ = false;
  bool closed_ = false;
  std::atomic<bool> end_sent_{false};
};

class Session final : public MuxSession, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(adapter::StreamPtr conn)
      : conn_(std::move(conn)),
        ex_(conn_->GetExecutor()),
        accept_ready_(ex_, 1),
        drained_(ex_, 1),
        write_lock_(ex_, 1) {
    write_lock_.try_send(boost::system::error_code());
  }

  void Start() {
    auto self = shared_from_this();
    auto run = [self]() -> asio::awaitable<void> { co_await self->ReadLoop(); };
    asio::co_spawn(ex_, std::move(run), asio::detached);
  }

  asio::awaitable<Result<adapter::StreamPtr>> Accept() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!accepted_.empty()) {
          adapter::StreamPtr stream = std::move(accepted_.front());
          accepted_.pop_front();
          co_return stream;
        }
        if (ended_) co_return error_;
      }
      co_await accept_ready_.async_receive(kAwait);
    }
  }

  void Close() override { Shutdown(adapter::ErrClosed()); }

  // One frame in one write; writers take turns.
  asio::awaitable<Status> WriteFrame(uint8_t command, uint32_t id, std::span<const uint8_t> data) {
    auto [ec] = co_await write_lock_.async_receive(kAwait);
    if (ec) co_return ended_error();
    std::vector<uint8_t> frame(kMuxHeaderSize + data.size());
    frame[0] = kMuxVersion;
    frame[1] = command;
    frame[2] = static_cast<uint8_t>(data.size());
    frame[3] = static_cast<uint8_t>(data.size() >> 8);
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<uint8_t>(id >> (8 * i));
    std::copy(data.begin(), data.end(), frame.begin() + kMuxHeaderSize);
    auto status = co_await conn_->Write(frame);
    write_lock_.try_send(boost::system::error_code());
    co_return status;
  }

  // A stream handed `n` bytes to its reader; called with mu_ held. True when the reader of
  // the connection may go on: the caller then calls `WakeReader` once it has let go of mu_
  // (a signal may resume a waiting coroutine at once).
  bool Consumed(size_t n) {
    bool wake = buffered_ >= kMuxMaxSessionBuffer && buffered_ - n < kMuxMaxSessionBuffer;
    buffered_ -= n;
    return wake;
  }
  void WakeReader() { drained_.try_send(boost::system::error_code()); }

  // Drops a closed stream and what it still held; called with mu_ held. As `Consumed`.
  bool Forget(MuxStream* stream) {
    size_t held = 0;
    for (auto& chunk : stream->chunks_) held += chunk.size();
    held -= stream->offset_;
    stream->chunks_.clear();
    stream->offset_ = 0;
    auto it = streams_.find(stream->id_);
    if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
    return Consumed(held);
  }

  Error ended_error() {
    std::lock_guard lock(mu_);
    return ended_ ? error_ : adapter::ErrClosed();
  }

  std::mutex& mu() { return mu_; }
  bool ended_locked() const { return ended_; }
  const Error& error_locked() const { return error_; }
  const adapter::StreamPtr& conn() const { return conn_; }
  adapter::Executor executor() const { return ex_; }

 private:
  asio::awaitable<void> ReadLoop() {
    uint8_t header[kMuxHeaderSize];
    std::vector<uint8_t> data;
    for (;;) {
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (ended_) co_return;
          if (buffered_ < kMuxMaxSessionBuffer) break;
        }
        co_await drained_.async_receive(kAwait);
      }
      auto status = co_await adapter::ReadFull(*conn_, header);
      if (!status.ok()) co_return Shutdown(status.error());
      uint8_t version = header[0];
      uint8_t command = header[1];
      size_t length = size_t{header[2]} | size_t{header[3]} << 8;
      uint32_t id = 0;
      for (int i = 0; i < 4; ++i) id |= uint32_t{header[4 + i]} << (8 * i);
      if (version != kMuxVersion) {
        co_return Shutdown(Error::New("mux: invalid version " + std::to_string(version)));
      }
      if (command > kMuxWindowUpdate) {
        co_return Shutdown(Error::New("mux: unknown command " + std::to_string(command)));
      }
      data.resize(length);
      if (length > 0) {
        status = co_await adapter::ReadFull(*conn_, data);
        if (!status.ok()) co_return Shutdown(status.error());
      }
      std::shared_ptr<MuxStream> wake;
      bool accepted = false;
      {
        std::lock_guard lock(mu_);
        auto it = streams_.find(id);
        switch (command) {
          case kMuxOpen:
            if (it == streams_.end()) {
              auto stream = std::make_shared<MuxStream>(shared_from_this(), id, ex_);
              streams_.emplace(id, stream);
              accepted_.push_back(stream);
              accepted = true;
            }
            break;
          case kMuxEnd:
            if (it != streams_.end()) {
              it->second->peer_ended_ = true;
              wake = it->second;
            }
            break;
          case kMuxData:
            if (it != streams_.end() && length > 0 && !it->second->peer_ended_) {
              it->second->chunks_.push_back(data);
              buffered_ += length;
              wake = it->second;
            }
            break;
          default:  // no operation, window update
            break;
        }
      }
      if (accepted) accept_ready_.try_send(boost::system::error_code());
      if (wake) wake->ready_.try_send(boost::system::error_code());
    }
  }

  void Shutdown(Error error) {
    std::map<uint32_t, std::shared_ptr<MuxStream>> streams;
    std::deque<adapter::StreamPtr> unclaimed;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      error_ = std::move(error);
      streams.swap(streams_);
      unclaimed.swap(accepted_);
    }
    for (auto& stream : unclaimed) stream->Close();
    conn_->Close();
    accept_ready_.try_send(boost::system::error_code());
    drained_.try_send(boost::system::error_code());
    write_lock_.close();
    for (auto& [id, stream] : streams) stream->ready_.try_send(boost::system::error_code());
  }

  adapter::StreamPtr conn_;
  adapter::Executor ex_;
  Signal accept_ready_;
  Signal drained_;
  Signal write_lock_;
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<MuxStream>> streams_;
  std::deque<adapter::StreamPtr> accepted_;
  size_t buffered_ = 0;
  bool ended_ = false;
  Error error_;
};

asio::awaitable<Result<size_t>> MuxStream::ReadSome(std::span<uint8_t> buf) {
  for (;;) {
    bool wake = false;
    size_t got = 0;
    {
      std::lock_guard lock(session_->mu());
      if (closed_) co_return adapter::ErrClosed();
      if (!chunks_.empty()) {
        auto& chunk = chunks_.front();
        size_t n = std::min(buf.size(), chunk.size() - offset_);
        std::copy_n(chunk.begin() + offset_, n, buf.begin());
        offset_ += n;
        if (offset_ == chunk.size()) {
          chunks_.pop_front();
          offset_ = 0;
        }
        wake = session_->Consumed(n);
        got = n;
      } else if (peer_ended_) {
        co_return adapter::ErrEOF();
      } else if (session_->ended_locked()) {
        co_return session_->error_locked();
      }
    }
    if (got > 0) {
      if (wake) session_->WakeReader();
      co_return got;
    }
    co_await ready_.async_receive(kAwait);
  }
}

asio::awaitable<Status> MuxStream::Write(std::span<const uint8_t> buf) {
  {
    std::lock_guard lock(session_->mu());
    if (closed_) co_return adapter::ErrClosed();
  }
  if (end_sent_.load()) co_return Error::New("mux: write after end of stream");
  for (size_t off = 0; off < buf.size(); off += kMuxMaxFrameData) {
    auto status = co_await session_->WriteFrame(
        kMuxData, id_, buf.subspan(off, std::min(kMuxMaxFrameData, buf.size() - off)));
    if (!status.ok()) co_return status;
  }
  co_return Ok();
}

asio::awaitable<Status> MuxStream::CloseWrite() {
  if (end_sent_.exchange(true)) co_return Ok();
  co_return co_await session_->WriteFrame(kMuxEnd, id_, {});
}

void MuxStream::Close() {
  bool wake = false;
  {
    std::lock_guard lock(session_->mu());
    if (closed_) return;
    closed_ = true;
    wake = session_->Forget(this);
  }
  if (wake) session_->WakeReader();
  ready_.try_send(boost::system::error_code());
  if (!end_sent_.exchange(true)) {
    auto session = session_;
    uint32_t id = id_;
    auto send_end = [session, id]() -> asio::awaitable<void> {
      (void)co_await session->WriteFrame(kMuxEnd, id, {});
    };
    asio::co_spawn(ex_, std::move(send_end), asio::detached);
  }
}

Destination MuxStream::LocalAddr() const { return session_->conn()->LocalAddr(); }
Destination MuxStream::RemoteAddr() const { return session_->conn()->RemoteAddr(); }

}  // namespace

std::shared_ptr<MuxSession> NewMuxServer(adapter::StreamPtr conn) {
  auto session = std::make_shared<Session>(std::move(conn));
  session->Start();
  return session;
}

}  // namespace tarvex::transport::trojan::internal
