/*
 * Replays data that was read ahead of time, or swaps one peer address for another, by wrapping a
 * connection and passing the rest down to it. The two replaying wrappers serve reads from their
 * own storage until it is empty, then set an atomic flag and read from the lower layer. Their
 * storage has no lock and belongs to a single reader; the atomic flags carry state to other
 * threads.
 */
#include "tarvex/adapter/buffered.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include "tarvex/adapter/passthrough.h"

namespace tarvex::adapter {

namespace {

class BufferedStream final : public PassthroughStream {
 public:
  BufferedStream(StreamPtr inner, std::vector<uint8_t> prefix)
      : PassthroughStream(std::move(inner)), prefix_(std::move(prefix)) {}

  // Stream implementation.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    // Buffered bytes are served without asking the lower stream, so without this check a read
    // after Close would still succeed.
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
    if (!drained_.load(std::memory_order_relaxed)) {
      // One read does not mix buffered and fresh bytes: a prefix of 10 with a buffer of 8 gives 8,
      // then 2, and the third read goes to the lower stream.
      size_t n = std::min(buf.size(), prefix_.size() - offset_);
      std::copy_n(prefix_.begin() + static_cast<ptrdiff_t>(offset_), n, buf.begin());
      offset_ += n;
      if (offset_ == prefix_.size()) {
        // The swap frees the memory, which clear would not do.
        std::vector<uint8_t>().swap(prefix_);
        drained_.store(true, std::memory_order_release);
      }
      co_return n;
    }
    co_return co_await lower_->ReadSome(buf);
  }

  void Close() override {
    closed_.store(true, std::memory_order_release);
    lower_->Close();
  }
  int NativeHandle() const override {
    return drained_.load(std::memory_order_acquire) ? lower_->NativeHandle() : -1;
  }

 private:
  std::vector<uint8_t> prefix_;  // reader only
  size_t offset_ = 0;            // reader only
  std::atomic<bool> drained_{false};
  std::atomic<bool> closed_{false};
};

class BufferedPacketConn final : public PassthroughPacketConn {
 public:
  // Expects at least one packet, which NewBufferedPacketConn ensures: drained_ is set when the
  // last packet is taken, so an empty list would leave NativeHandle at -1 for good.
  BufferedPacketConn(PacketConnPtr inner, std::vector<BufferedPacket> packets)
      : PassthroughPacketConn(std::move(inner)),
        packets_(std::make_move_iterator(packets.begin()), std::make_move_iterator(packets.end())) {
  }

  // PacketConn implementation.
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
    if (!packets_.empty()) {
      BufferedPacket p = std::move(packets_.front());
      packets_.pop_front();
      // Whatever does not fit the buffer is dropped with p; the next read starts at the next
      // packet.
      size_t n = std::min(buf.size(), p.data.size());
      std::copy_n(p.data.begin(), n, buf.begin());
      if (packets_.empty()) drained_.store(true, std::memory_order_release);
      co_return std::pair<size_t, Destination>(n, std::move(p.destination));
    }
    co_return co_await lower_->ReadFrom(buf);
  }

  void Close() override {
    closed_.store(true, std::memory_order_release);
    lower_->Close();
  }
  int NativeHandle() const override {
    return drained_.load(std::memory_order_acquire) ? lower_->NativeHandle() : -1;
  }

 private:
  std::deque<BufferedPacket> packets_;  // reader only
  std::atomic<bool> drained_{false};
  std::atomic<bool> closed_{false};
};

bool SameAddress(const Destination& a, const Destination& b) {
  return a.port == b.port && a.fqdn == b.fqdn && a.addr.Unmap() == b.addr.Unmap();
}

class NATPacketConn final : public OpaquePacketConn {
 public:
  NATPacketConn(PacketConnPtr inner, Destination origin, Destination destination)
      : OpaquePacketConn(std::move(inner)),
        origin_(std::move(origin)),
        destination_(std::move(destination)) {}

  // PacketConn implementation.
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto r = co_await lower_->ReadFrom(buf);
    if (r.ok() && SameAddress(r->second, origin_)) r->second = destination_;
    co_return r;
  }

  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    // The reverse of the mapping in ReadFrom. Other addresses pass unchanged, so a packet written
    // to origin_ directly also arrives there.
    if (SameAddress(dest, destination_)) co_return co_await lower_->WriteTo(packet, origin_);
    co_return co_await lower_->WriteTo(packet, dest);
  }

 private:
  const Destination origin_;
  const Destination destination_;
};

}  // namespace

StreamPtr NewBufferedStream(StreamPtr inner, std::vector<uint8_t> prefix) {
  if (prefix.empty()) return inner;
  return std::make_shared<BufferedStream>(std::move(inner), std::move(prefix));
}

PacketConnPtr NewBufferedPacketConn(PacketConnPtr inner, std::vector<BufferedPacket> packets) {
  if (packets.empty()) return inner;
  return std::make_shared<BufferedPacketConn>(std::move(inner), std::move(packets));
}

PacketConnPtr NewNATPacketConn(PacketConnPtr inner, Destination origin, Destination destination) {
  return std::make_shared<NATPacketConn>(std::move(inner), std::move(origin),
                                         std::move(destination));
}

}  // namespace tarvex::adapter
