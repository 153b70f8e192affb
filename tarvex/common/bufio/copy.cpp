#include "tarvex/common/bufio/copy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/bufio/internal/pipe_pool.h"
#include "tarvex/common/io_pool.h"

namespace tarvex::common::bufio {

namespace {

using namespace boost::asio::experimental::awaitable_operators;  // NOLINT(build/namespaces)
// The executor the relay's handlers run on: a strand, or a loop that runs on one thread.
using Strand = asio::any_io_executor;

// A strand of `ex`, unless `ex` already serialises its handlers (a strand's queue in front of
// every read and write costs more than the bytes' copy).
Strand SerialExecutor(const asio::any_io_executor& ex) {
  if (common::IoPool::IsSingleThreaded(ex)) return ex;
  return asio::make_strand(ex);
}

constexpr size_t kMaxBufferSize = 65536;
// Bytes asked of one splice into the pipe; the pipe's capacity bounds what moves.
constexpr size_t kSpliceChunk = 1 << 20;
constexpr size_t kMaxPacketSize = 65536;
// Bytes the first read of a spliced direction takes (a client's first message).
constexpr size_t kFirstReadSize = 16 * 1024;
// Bytes a direction moves before it lets other handlers on its loop run.
constexpr size_t kYieldBytes = 128 * 1024;
// Looks at a half-closed relay's remaining direction this many times per timeout: the relay
// ends after between 1 and 1 + 1/kHalfCloseChecks timeouts without a byte.
constexpr int kHalfCloseChecks = 4;

Error ErrnoError(int err) { return Error::FromCode(std::error_code(err, std::system_category())); }

// The plain kernel socket under `stream` whose descriptor `stream` passes on, or null.
adapter::TcpStream* SocketOf(adapter::Stream& stream) {
  int fd = stream.NativeHandle();
  if (fd < 0) return nullptr;
  auto* tcp = dynamic_cast<adapter::TcpStream*>(adapter::LowestLayer(&stream));
  return tcp != nullptr && tcp->NativeHandle() == fd ? tcp : nullptr;
}

// Whether a pipe could not be made for want of descriptors or memory: the direction copies
// through a buffer instead.
bool IsResourceShortage(const Error& error) {
  std::error_code code = error.code();
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    return false;
  }
  return code.value() == EMFILE || code.value() == ENFILE || code.value() == ENOMEM;
}

class StreamRelay : public std::enable_shared_from_this<StreamRelay> {
 public:
  StreamRelay(Strand strand, adapter::StreamPtr a, adapter::StreamPtr b, CopyOptions options)
      : strand_(std::move(strand)), options_(options) {
    streams_[0] = std::move(a);
    streams_[1] = std::move(b);
    options_.buffer_size = std::clamp<size_t>(options_.buffer_size, 1, kMaxBufferSize);
  }

  // A relay whose tasks are torn down before it ended (its loop destroyed) still finishes its
  // hand-off.
  ~StreamRelay() {
    if (hand_off_) hand_off_->Finish({adapter::ErrClosed(), nullptr});
  }

  // Detached: the relay runs on tasks of its own, which own it, and finishes `hand_off` when it
  // ends. Any thread.
  void StartDetached(Context ctx, std::shared_ptr<adapter::RelayHandOff> hand_off) {
    hand_off_ = std::move(hand_off);
    asio::dispatch(strand_, [self = shared_from_this(), ctx = std::move(ctx)] { self->Start(ctx); });
  }

  // On the strand: runs the relay and returns its result once it has ended; a fault that ended
  // it is thrown again here.
  asio::awaitable<Status> Run(Context ctx) {
    ended_ = std::make_unique<asio::experimental::channel<void(boost::system::error_code)>>(
        strand_, 1);
    Start(ctx);
    if (!complete_) (void)co_await ended_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (fault_) std::rethrow_exception(fault_);
    co_return first_error_ ? Status(first_error_) : Ok();
  }

 private:
  // On the strand. Each direction is a task of its own; the relay ends once both directions
  // and the watch of a half-closed relay have.
  void Start(const Context& ctx) {
    live_ = 2;
    directions_ = 2;
    registration_ = ctx.OnDone([weak = weak_from_this(), ctx, strand = strand_] {
      asio::post(strand, [weak, ctx] {
        if (auto self = weak.lock()) self->Fail(ctx.Err());
      });
    });
    for (int from : {0, 1}) {
      // A spliced direction from the first stream reads at once (`FirstRead`): a client's
      // first bytes (the request it sent right after its handshake) are usually there already,
      // and a wait would cost a call and a turn of the loop before them. Finding none, it parks
      // as the other direction does from the start, having nothing to move yet.
      if (CanSplice(from)) {
        if (from == 0) {
          asio::co_spawn(strand_, Direction(shared_from_this(), from, /*readable=*/false,
                                            /*first=*/true),
                         asio::detached);
          continue;
        }
        if (Park(from)) continue;
      }
      asio::co_spawn(strand_, Direction(shared_from_this(), from), asio::detached);
    }
  }

  static asio::awaitable<void> RunWatch(std::shared_ptr<StreamRelay> self) {
    std::exception_ptr fault;
    try {
      co_await self->WatchHalfClosed();
    } catch (...) {
      fault = std::current_exception();
    }
    self->TaskEnded(std::move(fault));
  }

  // On the strand, as each task of the relay ends; a fault ends the relay.
  void TaskEnded(std::exception_ptr fault) {
    if (fault) {
      if (!fault_) fault_ = std::move(fault);
      Shutdown();
    }
    if (--live_ > 0) return;
    complete_ = true;
    registration_.Reset();
    if (auto hand_off = std::move(hand_off_)) {
      adapter::RelayHandOff::End end;
      end.status = first_error_ ? Status(first_error_) : Ok();
      if (fault_) {
        end.fault = fault_;
        end.status = Error::New("relay fault");
      }
      hand_off->Finish(std::move(end));
    } else if (ended_) {
      ended_->try_send(boost::system::error_code());
    }
  }

  // One direction, a task of its own that keeps the relay (`self`) while it runs. An idle
  // spliced direction parks: its task ends, and the wait for its source's bytes holds the
  // relay until they come (`readable`: they have).
  asio::awaitable<void> Direction(std::shared_ptr<StreamRelay> self, int from,
                                  bool readable = false, bool first = false) {
    std::exception_ptr fault;
    try {
      while (!closing_) {
        if (CanSplice(from)) {
          if (first) {
            first = false;
            FirstEnd end = co_await FirstRead(from);
            if (end == FirstEnd::kEnded) break;
            readable = end == FirstEnd::kMore;
            continue;
          }
          if (!readable) {
            if (Park(from)) co_return;
            Status ready = co_await sockets_[from]->WaitReadable();
            if (closing_) break;
            if (!ready.ok()) {
              Fail(ready.error());
              break;
            }
          }
          readable = false;
          SpliceEnd end = co_await Splice(from);
          if (end == SpliceEnd::kIdle) continue;
          if (end == SpliceEnd::kEnded) break;
          // No pipe could be made: this direction copies from now on.
          no_pipe_[from] = true;
        }
        bool switch_to_splice = co_await Buffered(from);
        if (!switch_to_splice) break;
      }
    } catch (...) {
      fault = std::current_exception();
    }
    DirectionEnded(std::move(fault));
  }

  // Waits for the source of an idle spliced direction with nothing suspended; false when the
  // socket cannot wait so (it keeps a read deadline).
  bool Park(int from) {
    return sockets_[from]->WaitReadableThen(
        [self = shared_from_this(), from](Status ready) mutable {
          Strand strand = self->strand_;
          asio::dispatch(strand, [self = std::move(self), from, ready = std::move(ready)] {
            self->Wake(from, ready);
          });
        });
  }

  // On the strand, when a parked direction's source has bytes (or the wait failed).
  void Wake(int from, const Status& ready) {
    if (closing_) return DirectionEnded(nullptr);
    if (!ready.ok()) {
      Fail(ready.error());
      return DirectionEnded(nullptr);
    }
    asio::co_spawn(strand_, Direction(shared_from_this(), from, true), asio::detached);
  }

  void DirectionEnded(std::exception_ptr fault) {
    // Both directions stopped: the streams are closed, which ends the watch too.
    if (--directions_ == 0) Shutdown();
    TaskEnded(std::move(fault));
  }

  bool CanSplice(int from) {
    if (!options_.allow_splice || no_pipe_[from]) return false;
    // Streams that pass on their sockets' descriptors keep doing so: found once, the sockets
    // are not looked for again (a closed one fails the next splice, as it fails a read).
    if (spliceable_) return true;
    auto& src = *streams_[from];
    auto& dst = *streams_[1 - from];
    if (src.NativeHandle() < 0 || dst.NativeHandle() < 0) return false;
    adapter::TcpStream* src_socket = SocketOf(src);
    adapter::TcpStream* dst_socket = SocketOf(dst);
    if (src_socket == nullptr || dst_socket == nullptr) return false;
    sockets_[from] = src_socket;
    sockets_[1 - from] = dst_socket;
    spliceable_ = true;
    return true;
  }

  // Lets the loop run other connections' handlers after `moved` more bytes, once a direction
  // has moved kYieldBytes since it last did: a stream whose peers keep up would otherwise hold
  // the loop, and accepts and handshakes sharing it would wait behind the bulk.
  asio::awaitable<void> MaybeYield(size_t moved, size_t& since_yield) {
    since_yield += moved;
    if (since_yield < kYieldBytes) co_return;
    since_yield = 0;
    co_await asio::post(strand_, asio::use_awaitable);
  }

  // Copies through a buffer. Returns true when the direction should go on with splice.
  asio::awaitable<bool> Buffered(int from) {
    auto& src = streams_[from];
    auto& dst = streams_[1 - from];
    // A plain socket is waited on with no buffer taken: idle connections hold none. The buffer
    // is kept while reads fill it (bulk data), and given back after a short read.
    adapter::TcpStream* wait_socket = SocketOf(*src);
    common::PooledBuffer buffer;
    size_t since_yield = 0;
    for (;;) {
      if (wait_socket != nullptr && !buffer) {
        auto ready = co_await wait_socket->WaitReadable();
        if (closing_) co_return false;
        if (!ready.ok()) {
          Fail(ready.error());
          co_return false;
        }
        // The other end may have become a plain socket meanwhile (its prefix drained).
        if (CanSplice(from)) co_return true;
      }
      if (!buffer) buffer = common::GetBuffer(options_.buffer_size);
      auto n = co_await src->ReadSome(buffer.span());
      if (closing_) co_return false;
      if (!n.ok()) {
        if (n.error().Is(adapter::ErrEOF())) {
          co_await HalfClose(1 - from);
        } else {
          Fail(n.error());
        }
        co_return false;
      }
      auto written = co_await dst->Write(std::span<const uint8_t>(buffer.data(), *n));
      if (closing_) co_return false;
      if (!written.ok()) {
        Fail(written.error());
        co_return false;
      }
      moved_ += *n;
      if (CanSplice(from)) co_return true;
      if (wait_socket != nullptr && *n < buffer.size()) buffer.Reset();
      co_await MaybeYield(*n, since_yield);
      if (closing_) co_return false;
    }
  }

  enum class FirstEnd {
    kWait,   // nothing, or a short read (the source is drained): wait for more
    kMore,   // the read filled the buffer: more is likely there
    kEnded,  // the direction has ended
  };

  // The first read of a spliced direction, made at once with recv(2) into a small pooled
  // buffer and sent on: short first messages take no pipe, and nothing there costs one call
  // and no pipe. The bytes count as spliced, as the streams above the sockets are bypassed.
  asio::awaitable<FirstEnd> FirstRead(int from) {
    const int to = 1 - from;
    common::PooledBuffer buffer = common::GetBuffer(kFirstReadSize);
    ssize_t n = sockets_[from]->ReceiveNow(buffer.span());
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) co_return FirstEnd::kWait;
      Fail(ErrnoError(err));
      co_return FirstEnd::kEnded;
    }
    if (n == 0) {
      co_await HalfClose(to);
      co_return FirstEnd::kEnded;
    }
    const size_t got = static_cast<size_t>(n);
    moved_ += got;
    streams_[from]->AddSplicedBytes(got, 0);
    Status written = co_await sockets_[to]->Write(std::span<const uint8_t>(buffer.data(), got));
    if (closing_) co_return FirstEnd::kEnded;
    if (!written.ok()) {
      Fail(written.error());
      co_return FirstEnd::kEnded;
    }
    streams_[to]->AddSplicedBytes(0, got);
    co_return got == buffer.size() ? FirstEnd::kMore : FirstEnd::kWait;
  }

  enum class SpliceEnd {
    kIdle,    // the source has no bytes for now
    kEnded,   // the direction has ended (its source, a failure, or the relay's closing)
    kNoPipe,  // no pipe could be made for want of descriptors or memory
  };

  // Moves the bytes with splice(2), once the source is readable. A pipe is held only while
  // bytes move: it is taken now and given back once the source has none for now, so an idle
  // direction holds no descriptor of its own. For want of a pipe nothing has been lost: the
  // direction goes on copying through a buffer.
  asio::awaitable<SpliceEnd> Splice(int from) {
    const int to = 1 - from;
    adapter::TcpStream& src = *sockets_[from];
    adapter::TcpStream& dst = *sockets_[to];
    auto& pool = internal::PipePool::Default();
    auto made = pool.Acquire();
    if (!made.ok()) {
      if (IsResourceShortage(made.error())) co_return SpliceEnd::kNoPipe;
      Fail(made.error());
      co_return SpliceEnd::kEnded;
    }
    internal::Pipe pipe = *made;
    size_t in_pipe = 0;
    size_t since_yield = 0;
    bool eof = false;
    bool idle = false;
    Error error;
    while (!closing_ && !error) {
      ssize_t n = src.Splice(pipe.write_fd, kSpliceChunk, /*to_pipe=*/true);
      if (n == 0) {
        eof = true;
        break;
      }
      if (n < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN) {
          error = ErrnoError(err);
          break;
        }
        // Nothing to move for now: the pipe is empty (every byte spliced in went out).
        idle = true;
        break;
      }
      in_pipe += static_cast<size_t>(n);
      moved_ += static_cast<size_t>(n);
      streams_[from]->AddSplicedBytes(static_cast<size_t>(n), 0);
      while (in_pipe > 0 && !closing_) {
        ssize_t m = dst.Splice(pipe.read_fd, in_pipe, /*to_pipe=*/false);
        if (m > 0) {
          in_pipe -= static_cast<size_t>(m);
          streams_[to]->AddSplicedBytes(0, static_cast<size_t>(m));
          continue;
        }
        int err = m < 0 ? errno : EPIPE;
        if (err == EINTR) continue;
        if (err != EAGAIN) {
          error = ErrnoError(err);
          break;
        }
        Status ready = co_await dst.WaitWritable();
        if (!ready.ok() && !closing_) {
          error = ready.error();
          break;
        }
      }
      if (!error && !closing_) co_await MaybeYield(static_cast<size_t>(n), since_yield);
    }
    // A pipe that still holds bytes cannot serve another relay.
    pool.Release(pipe, in_pipe == 0);
    if (closing_) co_return SpliceEnd::kEnded;
    if (idle) co_return SpliceEnd::kIdle;
    if (eof) {
      co_await HalfClose(to);
    } else if (error) {
      Fail(error);
    }
    co_return SpliceEnd::kEnded;
  }

  asio::awaitable<void> HalfClose(int i) {
    // The last direction to end: both sockets are closed next, which ends the stream as a
    // shutdown would (each has been read to its end, so nothing unread turns the close into a
    // reset), and nothing is left to watch.
    if (directions_ == 1) {
      half_closed_ = true;
      co_return;
    }
    if (!half_closed_ && options_.half_close_timeout.count() > 0) {
      half_close_timer_ = std::make_unique<asio::steady_timer>(strand_);
      ++live_;
      asio::co_spawn(strand_, RunWatch(shared_from_this()), asio::detached);
    }
    half_closed_ = true;
    // A failure here shows up in the other direction, which still reads from this stream.
    (void)co_await streams_[i]->CloseWrite();
  }

  // Ends the relay once its remaining direction has moved no byte for the half-close timeout.
  // The end is a clean one: the peer that stopped sending meant to.
  asio::awaitable<void> WatchHalfClosed() {
    const auto check = std::max<std::chrono::steady_clock::duration>(
        options_.half_close_timeout / kHalfCloseChecks, std::chrono::milliseconds(1));
    uint64_t seen = moved_;
    int idle_checks = 0;
    while (!closing_) {
      half_close_timer_->expires_after(check);
      (void)co_await half_close_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (closing_) break;
      if (moved_ != seen) {
        seen = moved_;
        idle_checks = 0;
      } else if (++idle_checks >= kHalfCloseChecks) {
        Shutdown();
      }
    }
  }

  void Fail(const Error& error) {
    if (closing_) return;
    if (!first_error_ && error && !(half_closed_ && error.Is(adapter::ErrClosed()))) {
      first_error_ = error;
    }
    Shutdown();
  }

  void Shutdown() {
    if (closing_) return;
    closing_ = true;
    if (half_close_timer_) half_close_timer_->cancel();
    // Closing ends pending reads, writes and waits with ErrClosed(); their coroutines see
    // `closing_`.
    streams_[0]->Close();
    streams_[1]->Close();
  }

  Strand strand_;
  CopyOptions options_;
  adapter::StreamPtr streams_[2];
  // The plain sockets under the streams, while both directions may splice.
  adapter::TcpStream* sockets_[2] = {nullptr, nullptr};
  bool no_pipe_[2] = {false, false};
  bool spliceable_ = false;  // sockets_ hold both streams' sockets
  bool closing_ = false;
  bool half_closed_ = false;
  // Bytes moved by both directions; once one has ended, what the other moves.
  uint64_t moved_ = 0;
  // Made when a direction ends: a relay that never half-closes holds no timer.
  std::unique_ptr<asio::steady_timer> half_close_timer_;
  Error first_error_;
  std::exception_ptr fault_;
  // The tasks still running, and of them the directions.
  int live_ = 0;
  int directions_ = 0;
  bool complete_ = false;
  DoneRegistration registration_;
  // Detached: finished when the relay ends.
  std::shared_ptr<adapter::RelayHandOff> hand_off_;
  // Awaited: signalled when the relay ends.
  std::unique_ptr<asio::experimental::channel<void(boost::system::error_code)>> ended_;
};

class PacketRelay : public std::enable_shared_from_this<PacketRelay> {
 public:
  PacketRelay(adapter::PacketConnPtr inbound, adapter::PacketConnPtr outbound)
      : inbound_(std::move(inbound)), outbound_(std::move(outbound)) {}

  asio::awaitable<Status> Run(Context ctx, Strand strand) {
    auto registration = ctx.OnDone([weak = weak_from_this(), ctx, strand] {
      asio::post(strand, [weak, ctx] {
        if (auto self = weak.lock()) self->Fail(ctx.Err());
      });
    });
    co_await (Forward(inbound_, outbound_) && Forward(outbound_, inbound_));
    Fail(Error());
    co_return first_error_ ? Status(first_error_) : Ok();
  }

 private:
  // Reads from `from` and writes each packet to `to` with the address it carried: the
  // destination of a client's packet, the source of a reply.
  asio::awaitable<void> Forward(adapter::PacketConnPtr from, adapter::PacketConnPtr to) {
    auto buffer = common::GetBuffer(kMaxPacketSize);
    for (;;) {
      auto packet = co_await from->ReadFrom(buffer.span());
      if (closing_) co_return;
      if (!packet.ok()) {
        Fail(packet.error());
        co_return;
      }
      auto written = co_await to->WriteTo(std::span<const uint8_t>(buffer.data(), packet->first),
                                          packet->second);
      if (closing_) co_return;
      if (!written.ok()) {
        Fail(written.error());
        co_return;
      }
    }
  }

  void Fail(const Error& error) {
    if (closing_) return;
    closing_ = true;
    if (error) first_error_ = error;
    inbound_->Close();
    outbound_->Close();
  }

  adapter::PacketConnPtr inbound_;
  adapter::PacketConnPtr outbound_;
  bool closing_ = false;
  Error first_error_;
};

}  // namespace

asio::awaitable<Status> CopyConn(Context ctx, adapter::StreamPtr a, adapter::StreamPtr b,
                                 CopyOptions options) {
  auto executor = co_await asio::this_coro::executor;
  Strand strand = SerialExecutor(executor);
  auto relay = std::make_shared<StreamRelay>(strand, std::move(a), std::move(b), options);
  if (options.hand_off != nullptr) {
    options.hand_off->Detach();
    relay->StartDetached(std::move(ctx), options.hand_off->shared_from_this());
    co_return Ok();
  }
  // Already on a loop of its own: the relay runs in this coroutine.
  if (strand == executor) co_return co_await relay->Run(std::move(ctx));
  co_return co_await asio::co_spawn(strand, relay->Run(std::move(ctx)), asio::use_awaitable);
}

asio::awaitable<Status> CopyPacketConn(Context ctx, adapter::PacketConnPtr inbound,
                                       adapter::PacketConnPtr outbound) {
  Strand strand = SerialExecutor(co_await asio::this_coro::executor);
  auto relay = std::make_shared<PacketRelay>(std::move(inbound), std::move(outbound));
  co_return co_await asio::co_spawn(strand, relay->Run(std::move(ctx), strand),
                                    asio::use_awaitable);
}

bool IsClosedError(const Error& error) {
  if (!error) return false;
  if (error.Is(adapter::ErrEOF()) || error.Is(adapter::ErrClosed()) || error.Is(ErrCanceled()) ||
      error.Is(ErrDeadlineExceeded())) {
    return true;
  }
  std::error_code code = error.code();
  if (!code) return false;
  return code == std::errc::broken_pipe || code == std::errc::connection_reset ||
         code == std::errc::connection_aborted || code == std::errc::bad_file_descriptor ||
         code == std::errc::operation_canceled;
}

}  // namespace tarvex::common::bufio
