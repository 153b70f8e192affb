#include "tarvex/common/bufio/copy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

Error ErrnoError(int err) { return Error::FromCode(std::error_code(err, std::system_category())); }

Error AsioError(const boost::system::error_code& ec) { return Error::FromCode(ec); }

// Whether `fd` is the connected stream socket of `stream` (the lowest layer, whose addresses
// are the socket's own): a descriptor number can be reused once the stream has been closed
// elsewhere, so the duplicate is checked against those addresses before bytes move through it.
bool SameStreamSocket(int fd, const adapter::Stream& stream) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage local{}, remote{};
  socklen_t local_len = sizeof local, remote_len = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) return false;
  auto port_of = [](const sockaddr_storage& s) -> uint16_t {
    if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
    if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
    return 0;
  };
  return port_of(local) == stream.LocalAddr().port && port_of(remote) == stream.RemoteAddr().port;
}

class StreamRelay : public std::enable_shared_from_this<StreamRelay> {
 public:
  StreamRelay(Strand strand, adapter::StreamPtr a, adapter::StreamPtr b, CopyOptions options)
      : strand_(std::move(strand)), options_(options) {
    streams_[0] = std::move(a);
    streams_[1] = std::move(b);
    options_.buffer_size = std::clamp<size_t>(options_.buffer_size, 1, kMaxBufferSize);
  }

  // On the strand.
  asio::awaitable<Status> Run(Context ctx) {
    auto registration = ctx.OnDone([weak = weak_from_this(), ctx, strand = strand_] {
      asio::post(strand, [weak, ctx] {
        if (auto self = weak.lock()) self->Fail(ctx.Err());
      });
    });
    co_await (Direction(0) && Direction(1));
    Shutdown();
    co_return first_error_ ? Status(first_error_) : Ok();
  }

 private:
  asio::awaitable<void> Direction(int from) {
    for (;;) {
      if (closing_) co_return;
      if (CanSplice(from)) {
        co_await Splice(from);
        co_return;
      }
      bool switch_to_splice = co_await Buffered(from);
      if (!switch_to_splice) co_return;
    }
  }

  bool CanSplice(int from) {
    if (!options_.allow_splice) return false;
    for (int i : {from, 1 - from}) {
      if (no_splice_[i] || streams_[i]->NativeHandle() < 0) return false;
    }
    return PrepareDescriptor(from) && PrepareDescriptor(1 - from);
  }

  // Copies through a buffer. Returns true when the direction should go on with splice.
  asio::awaitable<bool> Buffered(int from) {
    auto& src = streams_[from];
    auto& dst = streams_[1 - from];
    auto buffer = common::GetBuffer(options_.buffer_size);
    for (;;) {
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
      if (options_.allow_splice && src->NativeHandle() >= 0 && dst->NativeHandle() >= 0 &&
          !no_splice_[0] && !no_splice_[1]) {
        co_return true;
      }
    }
  }

  asio::awaitable<void> Splice(int from) {
    const int to = 1 - from;
    auto& src = *descriptors_[from];
    auto& dst = *descriptors_[to];
    auto pipe = internal::PipePool::Default().Acquire();
    if (!pipe.ok()) {
      Fail(pipe.error());
      co_return;
    }
    size_t in_pipe = 0;
    bool eof = false;
    Error error;
    auto token = asio::as_tuple(asio::use_awaitable);
    while (!closing_ && !error) {
      ssize_t n = splice(src.native_handle(), nullptr, pipe->write_fd, nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
        auto [ec] = co_await src.async_wait(asio::posix::descriptor_base::wait_read, token);
        if (ec && !closing_) error = AsioError(ec);
        continue;
      }
      in_pipe += static_cast<size_t>(n);
      streams_[from]->AddSplicedBytes(static_cast<size_t>(n), 0);
      while (in_pipe > 0 && !closing_) {
        ssize_t m = splice(pipe->read_fd, nullptr, dst.native_handle(), nullptr, in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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
        auto [ec] = co_await dst.async_wait(asio::posix::descriptor_base::wait_write, token);
        if (ec && !closing_) {
          error = AsioError(ec);
          break;
        }
      }
    }
    // A pipe that still holds bytes cannot serve another relay.
    internal::PipePool::Default().Release(std::move(*pipe), in_pipe == 0);
    if (closing_) co_return;
    if (eof) {
      co_await HalfClose(to);
    } else if (error) {
      Fail(error);
    }
  }

  // Duplicates the socket of stream `i` for splicing, once.
  bool PrepareDescriptor(int i) {
    if (descriptors_[i]) return true;
    if (no_splice_[i]) return false;
    int fd = streams_[i]->NativeHandle();
    int dup_fd = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0 || !SameStreamSocket(dup_fd, *adapter::LowestLayer(streams_[i].get()))) {
      if (dup_fd >= 0) close(dup_fd);
      no_splice_[i] = true;
      return false;
    }
    int flags = fcntl(dup_fd, F_GETFL);
    if (flags < 0 || fcntl(dup_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      close(dup_fd);
      no_splice_[i] = true;
      return false;
    }
    descriptors_[i].emplace(strand_);
    boost::system::error_code ec;
    descriptors_[i]->assign(dup_fd, ec);
    if (ec) {
      close(dup_fd);
      descriptors_[i].reset();
      no_splice_[i] = true;
      return false;
    }
    return true;
  }

  asio::awaitable<void> HalfClose(int i) {
    half_closed_ = true;
    // A failure here shows up in the other direction, which still reads from this stream.
    (void)co_await streams_[i]->CloseWrite();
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
    streams_[0]->Close();
    streams_[1]->Close();
    for (auto& d : descriptors_) {
      // Closing ends a pending wait with "operation aborted"; its coroutine sees `closing_`.
      if (d) {
        boost::system::error_code ignored;
        d->close(ignored);
      }
    }
  }

  Strand strand_;
  CopyOptions options_;
  adapter::StreamPtr streams_[2];
  std::optional<asio::posix::stream_descriptor> descriptors_[2];
  bool no_splice_[2] = {false, false};
  bool closing_ = false;
  bool half_closed_ = false;
  Error first_error_;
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
  Strand strand = SerialExecutor(co_await asio::this_coro::executor);
  auto relay = std::make_shared<StreamRelay>(strand, std::move(a), std::move(b), options);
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
