#pragma once

// The connection classes behind the methods (package-internal).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/outbound/shadowsocks/cipher.h"

namespace tarvex::outbound::shadowsocks::internal {

// Seconds since the Unix epoch.
using Clock = std::function<int64_t()>;

// The 2022 replay and clock limits.
inline constexpr int64_t kMaxTimeDifference = 30;
inline constexpr size_t kMaxPadding = 900;

struct AEADSpec {
  AEADKind kind;
  // Key and salt size.
  size_t key_size = 0;
  // The master key (for 2022 the user's pre-shared key).
  std::vector<uint8_t> key;
  bool v2022 = false;
  // 2022 identity keys before the user's key, in order.
  std::vector<std::vector<uint8_t>> identity_keys;
  Clock now;

  // The session subkey for `salt` (HKDF-SHA1, or BLAKE3 for 2022).
  std::vector<uint8_t> Subkey(std::span<const uint8_t> salt) const;
};

adapter::StreamPtr NewAEADConn(std::shared_ptr<const AEADSpec> spec, adapter::StreamPtr conn,
                               Destination destination);
adapter::PacketConnPtr NewAEADPacketConn(std::shared_ptr<const AEADSpec> spec,
                                         adapter::StreamPtr conn);
adapter::PacketConnPtr New2022PacketConn(std::shared_ptr<const AEADSpec> spec,
                                         adapter::StreamPtr conn);

struct StreamSpec {
  StreamKind kind;
  std::vector<uint8_t> key;
};

// `spec` null: the "none" method.
adapter::StreamPtr NewStreamCipherConn(std::shared_ptr<const StreamSpec> spec,
                                       adapter::StreamPtr conn, Destination destination);
adapter::PacketConnPtr NewStreamCipherPacketConn(std::shared_ptr<const StreamSpec> spec,
                                                 adapter::StreamPtr conn);

// What the client streams share: the connection below (owned), the closed flag, the request
// flag of the early-connection trait, and the operations that pass straight down.
class EarlyConnBase : public adapter::OpaqueStream, public adapter::EarlyConn {
 public:
  explicit EarlyConnBase(adapter::StreamPtr lower) : OpaqueStream(std::move(lower)) {}

  // Stream implementation (part).
  // The server must learn the destination even when nothing was sent.
  boost::asio::awaitable<Status> CloseWrite() override;
  void Close() override {
    closed_.store(true, std::memory_order_release);
    lower_->Close();
  }

  // EarlyConn implementation.
  bool NeedHandshake() const override { return !request_sent_.load(std::memory_order_acquire); }

 protected:
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  std::atomic<bool> request_sent_{false};

 private:
  std::atomic<bool> closed_{false};
};

// AEAD nonces: little-endian counters.
class Nonce {
 public:
  explicit Nonce(size_t size = 12) : size_(size) {}
  const uint8_t* data() const { return bytes_; }
  void Increment() {
    for (size_t i = 0; i < size_; ++i) {
      if (++bytes_[i] != 0) break;
    }
  }
  void Reset() {
    for (auto& b : bytes_) b = 0;
  }

 private:
  uint8_t bytes_[24] = {};
  size_t size_;
};

}  // namespace tarvex::outbound::shadowsocks::internal
