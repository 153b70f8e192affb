#pragma once

// An in-memory TUN device for the stack tests (the test writes the packets the device reads
// and reads the packets the stack wrote), and a handler that records what it is handed.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "nimbat/stack.h"
#include "tarvex/common/errors.h"

namespace nimbat::testing {

// A plain device: `Feed` queues a packet for `Read`, `Written` takes what was written.
class MemoryTun : public virtual Tun {
 public:
  tarvex::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return tarvex::Status();
  }
  tarvex::Result<size_t> Read(std::span<uint8_t> buffer) override {
    std::unique_lock lock(mu_);
    ++readers_;
    cv_.wait(lock, [&] { return closed_ || !in_.empty(); });
    --readers_;
    cv_.notify_all();
    // A failure of its own: the device's reader may still be leaving when the test ends.
    if (closed_) return tarvex::Error::New("device closed");
    auto packet = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(buffer.size(), packet.size());
    std::copy_n(packet.begin(), n, buffer.begin());
    return n;
  }
  tarvex::Result<size_t> Write(std::span<const uint8_t> packet) override {
    std::span<const uint8_t> pieces[1] = {packet};
    if (auto s = WriteVectorised(pieces); !s.ok()) return s.error();
    return packet.size();
  }
  tarvex::Status WriteVectorised(PacketPieces packet) override {
    std::vector<uint8_t> bytes;
    for (auto piece : packet) bytes.insert(bytes.end(), piece.begin(), piece.end());
    std::lock_guard lock(mu_);
    out_.push_back(std::move(bytes));
    cv_.notify_all();
    return tarvex::Status();
  }

  // After `Close`: waits until no reader is blocked in `Read` any more.
  void WaitReadersGone() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return readers_ == 0; });
  }

  void Feed(std::vector<uint8_t> packet) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(packet));
    cv_.notify_all();
  }
  // The next packet written to the device (waiting for it), or nothing once `wait` passes.
  std::optional<std::vector<uint8_t>> Written(
      std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !out_.empty(); })) return std::nullopt;
    auto packet = std::move(out_.front());
    out_.pop_front();
    return packet;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_;
  std::deque<std::vector<uint8_t>> out_;
  bool closed_ = false;
  int readers_ = 0;
};

// The same device offering a link endpoint to the user-space stack.
class MemoryGVisorTun final : public MemoryTun,
                              public GVisorTun,
                              public std::enable_shared_from_this<MemoryGVisorTun> {
 public:
  explicit MemoryGVisorTun(uint32_t mtu = 1500) : mtu_(mtu) {}
  tarvex::Result<std::shared_ptr<LinkEndpoint>> NewEndpoint() override {
    return NewTunEndpoint(shared_from_this(), mtu_);
  }

 private:
  uint32_t mtu_;
};

// Records every hand-over; what it does with a connection is the test's.
class RecordingHandler final : public Handler {
 public:
  using StreamFunc = std::function<boost::asio::awaitable<tarvex::Status>(
      tarvex::adapter::StreamPtr, tarvex::adapter::ConnectionMetadata)>;
  using PacketFunc = std::function<boost::asio::awaitable<tarvex::Status>(
      tarvex::Context, tarvex::adapter::PacketConnPtr, tarvex::adapter::ConnectionMetadata)>;

  StreamFunc on_stream;
  PacketFunc on_packet;

  boost::asio::awaitable<tarvex::Status> NewConnection(
      tarvex::Context, tarvex::adapter::StreamPtr conn,
      tarvex::adapter::ConnectionMetadata metadata) override {
    Record(streams_, metadata);
    tarvex::Status s = co_await on_stream(std::move(conn), std::move(metadata));
    {
      std::lock_guard lock(mu_);
      ++streams_ended_;
      cv_.notify_all();
    }
    co_return s;
  }
  void NewError(const tarvex::Context&, const tarvex::Error& error) override {
    std::lock_guard lock(mu_);
    errors_.push_back(error);
    cv_.notify_all();
  }
  boost::asio::awaitable<tarvex::Status> NewPacketConnection(
      tarvex::Context ctx, tarvex::adapter::PacketConnPtr conn,
      tarvex::adapter::ConnectionMetadata metadata) override {
    Record(packets_, metadata);
    tarvex::Status s = co_await on_packet(std::move(ctx), std::move(conn), metadata);
    {
      std::lock_guard lock(mu_);
      ++packets_ended_;
      cv_.notify_all();
    }
    co_return s;
  }

  // Waits until `pred` holds over the records (under the lock); false when it never does.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), pred);
  }
  // Wakes `WaitFor` to look again after a change the handler does not see.
  void Poke() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  std::vector<tarvex::adapter::ConnectionMetadata> streams_;
  std::vector<tarvex::adapter::ConnectionMetadata> packets_;
  std::vector<tarvex::Error> errors_;
  int packets_ended_ = 0;
  int streams_ended_ = 0;

  // Waits until every connection handed over has been given back.
  bool WaitAllEnded() {
    return WaitFor([&] {
      return packets_ended_ == static_cast<int>(packets_.size()) &&
             streams_ended_ == static_cast<int>(streams_.size());
    });
  }

 private:
  void Record(std::vector<tarvex::adapter::ConnectionMetadata>& list,
              const tarvex::adapter::ConnectionMetadata& metadata) {
    std::lock_guard lock(mu_);
    list.push_back(metadata);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace nimbat::testing
