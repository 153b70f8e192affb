/*
 * Carries the datagrams of one QUIC connection over one of two transports behind the same
 * interface. The engine variant awaits one read or write at a time on a shared packet connection
 * and filters senders itself; the socket variant moves batches with non-blocking system calls and
 * awaits readiness when the kernel has nothing to give or no room. A receive loops until it has a
 * datagram to report or fails, and a send returns after the last datagram or at the first fatal
 * error. Both coroutines may be suspended when `Close` runs, so the socket variant looks at the
 * socket's state again after each wait.
 */
#include "tarvex/common/quic/internal/packet_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/socket_addr.h"

namespace tarvex::common::quic::internal {
namespace {

bool SameSource(const Destination& remote, const Destination& from) {
  if (!remote.IsIP()) return true;
  return from.port == remote.port && from.addr.Unmap() == remote.addr.Unmap();
}

class EnginePacketIO final : public PacketIO {
 public:
  EnginePacketIO(adapter::PacketConnPtr conn, Destination remote)
      : conn_(std::move(conn)), remote_(std::move(remote)) {}
  ~EnginePacketIO() override { conn_->Close(); }

  asio::awaitable<Status> Receive(std::vector<std::vector<uint8_t>>& bufs,
                                  std::vector<size_t>& sizes) override {
    sizes.clear();
    for (;;) {
      // Only the first buffer is used, so a successful call reports exactly one size.
      auto read = co_await conn_->ReadFrom(bufs[0]);
      if (!read.ok()) co_return read.error();
      // A datagram from elsewhere is dropped by reading again into the same buffer; the caller
      // never learns of it.
      if (!SameSource(remote_, read->second)) continue;
      sizes.push_back(read->first);
      co_return Ok();
    }
  }

  asio::awaitable<Status> Send(const std::vector<std::span<const uint8_t>>& packets) override {
    for (const auto& packet : packets) {
      Status sent = co_await conn_->WriteTo(packet, remote_);
      if (!sent.ok()) co_return sent;
    }
    co_return Ok();
  }

  void Close() override { conn_->Close(); }
  Destination LocalAddr() const override { return conn_->LocalAddr(); }
  Destination RemoteAddr() const override { return remote_; }

 private:
  adapter::PacketConnPtr conn_;
  Destination remote_;
};

class SocketPacketIO final : public PacketIO {
 public:
  SocketPacketIO(asio::ip::udp::socket socket, Destination local, Destination remote)
      : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)) {}

  asio::awaitable<Status> Receive(std::vector<std::vector<uint8_t>>& bufs,
                                  std::vector<size_t>& sizes) override {
    sizes.clear();
    // The headers point into `iovs`, which points into the caller's buffers. All of them must stay
    // in place until the call returns, also while the coroutine is suspended below.
    mmsghdr msgs[kBatch] = {};
    iovec iovs[kBatch];
    for (size_t i = 0; i < kBatch; ++i) {
      iovs[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      // Checked on every round because `Close` may have run during the wait, and the native handle
      // of a closed socket is not usable.
      if (!socket_.is_open()) co_return adapter::ErrClosed();
      int n = recvmmsg(socket_.native_handle(), msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        for (int i = 0; i < n; ++i) {
          // A truncated datagram cannot be a whole QUIC packet.
          if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
          sizes.push_back(msgs[i].msg_len);
        }
        if (!sizes.empty()) co_return Ok();
        continue;
      }
      // A connected socket reports ICMP errors (port unreachable) on reads: the next read
      // may well succeed, so they are not fatal here; the QUIC timers decide.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED &&
          errno != EINTR) {
        co_return Error::FromCode(std::error_code(errno, std::system_category()));
      }
      // Reached when the read would block, was interrupted or reported a refused port. `as_tuple`
      // hands the wait's error back as a value instead of throwing it.
      auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
      // `Close` aborts a pending wait. The closed socket tells that case from a real failure, so
      // the caller gets ErrClosed() and not an aborted operation.
      if (ec) co_return socket_.is_open() ? Error::FromCode(ec) : adapter::ErrClosed();
    }
  }

  asio::awaitable<Status> Send(const std::vector<std::span<const uint8_t>>& packets) override {
    size_t done = 0;
    while (done < packets.size()) {
      if (!socket_.is_open()) co_return adapter::ErrClosed();
      mmsghdr msgs[kBatch] = {};
      iovec iovs[kBatch];
      // 20 packets go out as a batch of 16 and one of 4.
      size_t count = std::min(kBatch, packets.size() - done);
      for (size_t i = 0; i < count; ++i) {
        const auto& p = packets[done + i];
        // `iovec` has no const form; sending only reads the bytes.
        iovs[i] = {const_cast<uint8_t*>(p.data()), p.size()};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = sendmmsg(socket_.native_handle(), msgs, count, MSG_DONTWAIT);
      if (n > 0) {
        // The kernel may take fewer than `count`. With 16 offered and 10 taken, the next round
        // starts at the eleventh, which keeps the order.
        done += n;
        continue;
      }
      if (errno == ECONNREFUSED || errno == EINTR) {
        // An ICMP error of an earlier datagram; this one was not sent, try it again.
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return Error::FromCode(std::error_code(errno, std::system_category()));
      }
      auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_write,
                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return socket_.is_open() ? Error::FromCode(ec) : adapter::ErrClosed();
    }
    co_return Ok();
  }

  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  Destination LocalAddr() const override { return local_; }
  Destination RemoteAddr() const override { return remote_; }

 private:
  asio::ip::udp::socket socket_;
  Destination local_;
  Destination remote_;
};

}  // namespace

std::unique_ptr<PacketIO> NewEnginePacketIO(adapter::PacketConnPtr conn, Destination remote) {
  return std::make_unique<EnginePacketIO>(std::move(conn), std::move(remote));
}

Result<std::unique_ptr<PacketIO>> NewSocketPacketIO(const adapter::Executor& executor,
                                                    const Destination& remote) {
  TVX_ASSIGN_OR_RETURN(asio::ip::udp::endpoint endpoint, adapter::ToUdpEndpoint(remote));
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel delivers datagrams
  // from that address only and the batches need no address per message.
  if (!ec) socket.connect(endpoint, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return Error::FromCode(ec);
  // Asked after the connect, which is what picks the local address and port. The answer is stored,
  // so `LocalAddr` still works once the socket is closed.
  auto local = socket.local_endpoint(ec);
  if (ec) return Error::FromCode(ec);
  return std::unique_ptr<PacketIO>(
      std::make_unique<SocketPacketIO>(std::move(socket), adapter::FromEndpoint(local), remote));
}

}  // namespace tarvex::common::quic::internal
