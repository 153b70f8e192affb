#include "tarvex/adapter/buffered.h"

#include <algorithm>
#include <atomic>
#include <deque>

namespace tarvex::adapter {

namespace {

class BufferedStream final : public Stream {
 public:
  BufferedStream(StreamPtr inner, std::vector<uint8_t> prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  // Stream implementation.
  Executor GetExecutor() override { return inner_->GetExecutor(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
    if (!drained_.load(std::memory_order_relaxed)) {
      size_t n = std::min(buf.size(), prefix_.size() - offset_);
      std::copy_n(prefix_.begin() + static_cast<ptrdiff_t>(offset_), n, buf.begin());
      offset_ += n;
      if (offset_ == prefix_.size()) {
        std::vector<uint8_t>().swap(prefix_);
        drained_.store(true, std::memory_order_release);
      }
      co_return n;
    }
    co_return co_await inner_->ReadSome(buf);
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    co_return co_await inner_->Write(buf);
  }
  asio::awaitable<Status> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
  void Close() override {
    closed_.store(true, std::memory_order_release);
    inner_->Close();
  }
  Destination LocalAddr() const override { return inner_->LocalAddr(); }
  Destination RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool SetReadDeadline(Deadline deadline) override { return inner_->SetReadDeadline(deadline); }
  Stream* Lower() override { return inner_.get(); }
  int NativeHandle() const override {
    return drained_.load(std::memory_order_acquire) ? inner_->NativeHandle() : -1;
  }
  void AddSplicedBytes(size_t read, size_t written) override {
    inner_->AddSplicedBytes(read, written);
  }

 private:
  StreamPtr inner_;
  std::vector<uint8_t> prefix_;  // reader only
  size_t offset_ = 0;            // reader only
  std::atomic<bool> drained_{false};
  std::atomic<bool> closed_{false};
};

class BufferedPacketConn final : public PacketConn {
 public:
  BufferedPacketConn(PacketConnPtr inner, std::vector<BufferedPacket> packets)
      : inner_(std::move(inner)),
        packets_(std::make_move_iterator(packets.begin()), std::make_move_iterator(packets.end())) {
  }

  // PacketConn implementation.
  Executor GetExecutor() override { return inner_->GetExecutor(); }

  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    if (closed_.load(std::memory_order_acquire)) co_return ErrClosed();
    if (!packets_.empty()) {
      BufferedPacket p = std::move(packets_.front());
      packets_.pop_front();
      size_t n = std::min(buf.size(), p.data.size());
      std::copy_n(p.data.begin(), n, buf.begin());
      if (packets_.empty()) drained_.store(true, std::memory_order_release);
      co_return std::pair<size_t, Destination>(n, std::move(p.destination));
    }
    co_return co_await inner_->ReadFrom(buf);
  }

  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    co_return co_await inner_->WriteTo(packet, dest);
  }
  void Close() override {
    closed_.store(true, std::memory_order_release);
    inner_->Close();
  }
  Destination LocalAddr() const override { return inner_->LocalAddr(); }
  bool SetReadDeadline(Deadline deadline) override { return inner_->SetReadDeadline(deadline); }
  PacketConn* Lower() override { return inner_.get(); }
  int NativeHandle() const override {
    return drained_.load(std::memory_order_acquire) ? inner_->NativeHandle() : -1;
  }

 private:
  PacketConnPtr inner_;
  std::deque<BufferedPacket> packets_;  // reader only
  std::atomic<bool> drained_{false};
  std::atomic<bool> closed_{false};
};

bool SameAddress(const Destination& a, const Destination& b) {
  return a.port == b.port && a.fqdn == b.fqdn && a.addr.Unmap() == b.addr.Unmap();
}

class NATPacketConn final : public PacketConn {
 public:
  NATPacketConn(PacketConnPtr inner, Destination origin, Destination destination)
      : inner_(std::move(inner)),
        origin_(std::move(origin)),
        destination_(std::move(destination)) {}

  // PacketConn implementation.
  Executor GetExecutor() override { return inner_->GetExecutor(); }

  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    if (r.ok() && SameAddress(r->second, origin_)) r->second = destination_;
    co_return r;
  }

  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    if (SameAddress(dest, destination_)) co_return co_await inner_->WriteTo(packet, origin_);
    co_return co_await inner_->WriteTo(packet, dest);
  }
  void Close() override { inner_->Close(); }
  Destination LocalAddr() const override { return inner_->LocalAddr(); }
  bool SetReadDeadline(Deadline deadline) override { return inner_->SetReadDeadline(deadline); }
  PacketConn* Lower() override { return inner_.get(); }

 private:
  PacketConnPtr inner_;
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
