#pragma once

// The machinery shared by the smux and yamux sessions: the stream table, receive buffers,
// the write queue and the session's reader and writer tasks. A protocol supplies the frame
// reader and the frame encoders; every `...Locked` hook runs under the session's lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvex/common/context_asio.h"
#include "tarvex/common/mux/internal/session.h"

namespace tarvex::common::mux::internal {

// A wake-up tied to the executor of the coroutine that waits; kept across waits while the
// executor stays the same. Used by one waiting coroutine at a time.
class Waiter {
 public:
  asio::awaitable<common::internal::Wakeup*> Get();

 private:
  std::optional<common::internal::Wakeup> wakeup_;
  adapter::Executor ex_;
};

// The state of one stream; guarded by its session's lock, but for the waiters, which belong
// to the stream's one reader and one writer.
struct StreamState {
  Waiter read_waiter, write_waiter;
  uint32_t id = 0;
  std::deque<std::vector<uint8_t>> chunks;
  size_t head_offset = 0;  // bytes of chunks.front() already read
  size_t buffered = 0;
  bool remote_fin = false;
  bool local_fin = false;  // FIN queued
  bool closed = false;     // closed locally
  bool reset = false;      // reset by the peer
  std::function<void()> read_waker;
  std::function<void()> write_waker;
  // Flow control, as the protocol uses them.
  uint64_t send_window = 0;
  uint32_t recv_window = 0;
  uint32_t num_written = 0, peer_consumed = 0, peer_window = 0;
  uint32_t num_read = 0, incr = 0;
};

using StreamStatePtr = std::shared_ptr<StreamState>;

class FrameSession : public Session, public std::enable_shared_from_this<FrameSession> {
 public:
  FrameSession(adapter::StreamPtr conn, bool client);
  ~FrameSession() override;

  // Starts the reader and writer tasks; call once after construction.
  void Start();

  asio::awaitable<Result<adapter::StreamPtr>> Open() override;
  Result<adapter::StreamPtr> OpenNow();
  asio::awaitable<Result<adapter::StreamPtr>> Accept() override;
  size_t NumStreams() const override;
  bool IsClosed() const override;
  bool CanTakeNewRequest() const override;
  void Close() override;

  // Stream operations (called by the stream objects).
  asio::awaitable<Result<size_t>> StreamRead(StreamStatePtr st, std::span<uint8_t> buf,
                                             const adapter::Deadline* deadline);
  asio::awaitable<Status> StreamWrite(StreamStatePtr st, std::span<const uint8_t> buf);
  void StreamCloseWrite(const StreamStatePtr& st);
  void StreamClose(const StreamStatePtr& st);
  // Wakes a pending read of `st` (its deadline changed).
  void StreamPoke(const StreamStatePtr& st);
  adapter::Executor executor() const { return executor_; }
  const adapter::StreamPtr& conn() const { return conn_; }

 protected:
  // Reads and handles one frame from the connection (through `ReadExact`).
  virtual asio::awaitable<Status> ReadFrame() = 0;
  // Appends the frame that opens `st` (a client-opened stream).
  virtual void AppendOpenLocked(StreamState& st) = 0;
  // Appends the answer to a stream the peer opened, when the protocol has one.
  virtual void AppendAcceptLocked(StreamState& st) {}
  // Appends data frames carrying `data` (at most `SendAllowanceLocked` bytes).
  virtual void AppendDataLocked(StreamState& st, std::span<const uint8_t> data) = 0;
  virtual void AppendFinLocked(StreamState& st) = 0;
  // Bytes the peer lets `st` send now.
  virtual size_t SendAllowanceLocked(StreamState& st) = 0;
  // `n` bytes of `st` were read by its user: window updates, when the protocol has them.
  virtual void OnConsumedLocked(StreamState& st, size_t n) {}
  // Sets up the flow-control fields of a new stream.
  virtual void InitStreamLocked(StreamState& st) = 0;
  // Whether stream IDs are left.
  virtual bool IdsLeftLocked() const = 0;

  // For protocols: the stream of `id` or null.
  StreamStatePtr FindLocked(uint32_t id);
  // A stream the peer opened: added and queued for `Accept`. False when the accept queue is
  // full (the stream is not added).
  bool AddRemoteLocked(uint32_t id);
  // Queues received bytes for `st` and wakes its reader.
  void DeliverLocked(StreamState& st, std::vector<uint8_t> data);
  void WakeReaderLocked(StreamState& st);
  void WakeWriterLocked(StreamState& st);
  // Bytes for the writer task.
  std::vector<uint8_t>& OutLocked() { return out_; }
  void KickWriterLocked();
  // Reads exactly `buf.size()` bytes of the connection.
  asio::awaitable<Status> ReadExact(std::span<uint8_t> buf);
  asio::awaitable<Status> Discard(size_t n);
  // Ends the session with `error` (kept as the failure of later operations).
  void CloseWithError(Error error);

  mutable std::mutex mu_;
  const bool client_;
  uint32_t next_id_ = 0;
  bool remote_go_away_ = false;

 private:
  asio::awaitable<void> ReaderLoop();
  asio::awaitable<void> WriterLoop();
  void ReleaseReceivedLocked(size_t n);

  const adapter::StreamPtr conn_;
  const adapter::Executor executor_;
  std::map<uint32_t, StreamStatePtr> streams_;
  std::deque<StreamStatePtr> accept_queue_;
  std::function<void()> accept_waker_;
  std::vector<uint8_t> out_;
  std::function<void()> writer_waker_;
  std::vector<StreamStatePtr> room_waiters_;
  size_t received_ = 0;  // bytes buffered over all streams
  std::function<void()> reader_waker_;
  bool closed_ = false;
  std::optional<Error> error_;
  // Connection read buffer (reader task only).
  std::vector<uint8_t> rbuf_;
  size_t rbegin_ = 0, rend_ = 0;

 protected:
  size_t max_received_ = 4 << 20;
  size_t accept_backlog_ = 1024;
};

}  // namespace tarvex::common::mux::internal
