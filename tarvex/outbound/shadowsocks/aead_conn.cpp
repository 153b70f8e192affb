// The AEAD stream of the legacy AEAD and the 2022 methods.
//
// Client to server: salt, [identity headers], then
//   legacy: chunks of (sealed 2-byte length, sealed payload), the first payload starting with
//           the request address;
//   2022:   the sealed fixed header (type 0, timestamp, length of the variable header), the
//           sealed variable header (address, padding length, padding, first payload), then
//           chunks as above.
// Server to client: salt, then (2022 only) the sealed response header (type 1, timestamp,
// request salt, length of the first payload) and that payload, then chunks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/binary.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/co_return.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/socksaddr/socksaddr.h"
#include "tarvex/outbound/shadowsocks/blake3.h"
#include "tarvex/outbound/shadowsocks/internal/conns.h"

namespace tarvex::outbound::shadowsocks::internal {

namespace asio = boost::asio;

std::vector<uint8_t> AEADSpec::Subkey(std::span<const uint8_t> salt) const {
  if (!v2022) return HKDFSubkey(key, salt);
  std::vector<uint8_t> material(key);
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<uint8_t> out(key_size);
  Blake3DeriveKey("shadowsocks 2022 session subkey", material, out);
  return out;
}

asio::awaitable<Status> EarlyConnBase::CloseWrite() {
  if (!request_sent_.load(std::memory_order_relaxed)) {
    TVX_CO_RETURN_IF_ERROR(co_await Write({}));
  }
  co_return co_await lower_->CloseWrite();
}

namespace {

constexpr size_t kLegacyMaxPayload = 0x3FFF;
constexpr size_t k2022MaxPayload = 0xFFFF;
// The ciphertext read buffer: a largest 2022 record with its length record and the response
// header fit, and legacy reads take about four records at once.
constexpr size_t kReadBuffer = k2022MaxPayload + 2 * kTagSize + 2 + 128;
// Writes are sent in batches of about this many bytes.
constexpr size_t kWriteBatch = 64 * 1024;

// Receive batching on a kernel socket (see `Fill`). Reads of at least kBulkRead bytes in a row
// show a peer that sends in bulk; the next read then waits for a batch of up to kBulkLowWater
// bytes, but for no longer than kBulkWait once fewer have come. A wait cut short halves the
// batch, and one that filled doubles it again; after a peer too slow to fill even the smallest
// batch in time, the next kSlowReads reads do not wait for batches, twice as many after each
// further such try up to kMaxSlowReads (a cut-short wait costs more than it saves). A wait for the
// rest of a record of at least kRecordLowWater bytes asks for all of it.
constexpr size_t kBulkRead = 16 * 1024;
constexpr int kBulkReads = 2;
constexpr int kSlowReads = 32;
constexpr int kMaxSlowReads = 1024;
constexpr size_t kBulkLowWater = 48 * 1024;
constexpr size_t kMinBatch = 24 * 1024;
constexpr auto kBulkWait = std::chrono::milliseconds(1);
constexpr size_t kRecordLowWater = 4096;

constexpr uint8_t kHeaderTypeClient = 0;
constexpr uint8_t kHeaderTypeServer = 1;

class AEADConn final : public EarlyConnBase {
 public:
  AEADConn(std::shared_ptr<const AEADSpec> spec, adapter::StreamPtr conn, Destination destination)
      : EarlyConnBase(std::move(conn)),
        spec_(std::move(spec)),
        destination_(std::move(destination)),
        max_payload_(spec_->v2022 ? k2022MaxPayload : kLegacyMaxPayload),
        w_nonce_(AEADNonceSize(spec_->kind)),
        r_nonce_(AEADNonceSize(spec_->kind)),
        tcp_(std::dynamic_pointer_cast<adapter::TcpStream>(lower_)) {}

  // Stream implementation.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed()) co_return adapter::ErrClosed();
    if (buf.empty()) co_return size_t{0};
    if (sticky_) co_return sticky_;
    for (;;) {
      if (p_begin_ < p_end_) {
        size_t n = std::min(buf.size(), p_end_ - p_begin_);
        std::memcpy(buf.data(), rbuf_.data() + p_begin_, n);
        p_begin_ += n;
        co_return n;
      }
      switch (state_) {
        case ReadState::kSalt: {
          if (rbuf_.empty()) {
            // Room for several records per read from the connection (and for the largest
            // record with the headers in front of the first one).
            rbuf_ = common::GetBuffer(kReadBuffer);
          }
          TVX_CO_RETURN_IF_ERROR(co_await Fill(spec_->key_size, /*boundary=*/true));
          auto salt = std::span<const uint8_t>(rbuf_.data() + r_begin_, spec_->key_size);
          r_cipher_ = NewAEAD(spec_->kind, spec_->Subkey(salt));
          r_begin_ += spec_->key_size;
          state_ = spec_->v2022 ? ReadState::kResponseHeader : ReadState::kLength;
          break;
        }
        case ReadState::kResponseHeader: {
          size_t size = 1 + 8 + spec_->key_size + 2;
          TVX_CO_RETURN_IF_ERROR(co_await Fill(size + kTagSize, /*boundary=*/false));
          uint8_t* p = rbuf_.data() + r_begin_;
          TVX_CO_RETURN_IF_ERROR(OpenInPlace(p, size + kTagSize));
          r_begin_ += size + kTagSize;
          TVX_CO_RETURN_IF_ERROR(CheckResponseHeader(p));
          payload_size_ = size_t{p[size - 2]} << 8 | p[size - 1];
          state_ = ReadState::kPayload;
          break;
        }
        case ReadState::kLength: {
          TVX_CO_RETURN_IF_ERROR(co_await Fill(2 + kTagSize, /*boundary=*/true));
          uint8_t* p = rbuf_.data() + r_begin_;
          TVX_CO_RETURN_IF_ERROR(OpenInPlace(p, 2 + kTagSize));
          r_begin_ += 2 + kTagSize;
          payload_size_ = size_t{p[0]} << 8 | p[1];
          if (payload_size_ > max_payload_) co_return Error::New("invalid chunk length");
          state_ = ReadState::kPayload;
          break;
        }
        case ReadState::kPayload: {
          size_t sealed = payload_size_ + kTagSize;
          TVX_CO_RETURN_IF_ERROR(co_await Fill(sealed, /*boundary=*/false));
          uint8_t* p = rbuf_.data() + r_begin_;
          state_ = ReadState::kLength;
          if (buf.size() >= payload_size_) {
            // The common case: straight into the caller's buffer, followed by whatever whole
            // records are buffered already and fit, so that one read carries as much as it can.
            if (!r_cipher_->Open(r_nonce_.data(), std::span(p, sealed), buf.data())) {
              co_return ErrAuthentication();
            }
            r_nonce_.Increment();
            r_begin_ += sealed;
            size_t total = payload_size_ + DrainBuffered(buf.subspan(payload_size_));
            if (total == 0) break;
            co_return total;
          }
          TVX_CO_RETURN_IF_ERROR(OpenInPlace(p, sealed));
          p_begin_ = r_begin_;
          p_end_ = r_begin_ + payload_size_;
          r_begin_ += sealed;
          break;
        }
      }
    }
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    if (closed()) co_return adapter::ErrClosed();
    wbuf_.clear();
    if (!request_sent_.load(std::memory_order_relaxed)) {
      TVX_CO_ASSIGN_OR_RETURN(buf, BuildRequest(buf));
    }
    while (!buf.empty()) {
      size_t n = std::min(buf.size(), max_payload_);
      size_t at = wbuf_.size();
      wbuf_.resize(at + 2 + kTagSize + n + kTagSize);
      uint8_t* p = wbuf_.data() + at;
      common::StoreBig16(p, n);
      SealInPlace(p, 2);
      w_cipher_->Seal(w_nonce_.data(), buf.first(n), p + 2 + kTagSize);
      w_nonce_.Increment();
      buf = buf.subspan(n);
      if (wbuf_.size() >= kWriteBatch) {
        TVX_CO_RETURN_IF_ERROR(co_await lower_->Write(wbuf_));
        wbuf_.clear();
      }
    }
    if (!wbuf_.empty()) TVX_CO_RETURN_IF_ERROR(co_await lower_->Write(wbuf_));
    co_return Ok();
  }

 private:
  enum class ReadState { kSalt, kResponseHeader, kLength, kPayload };

  void SealInPlace(uint8_t* p, size_t n) {
    w_cipher_->Seal(w_nonce_.data(), std::span<const uint8_t>(p, n), p);
    w_nonce_.Increment();
  }

  Status OpenInPlace(uint8_t* p, size_t sealed) {
    if (!r_cipher_->Open(r_nonce_.data(), std::span<const uint8_t>(p, sealed), p)) {
      return ErrAuthentication();
    }
    r_nonce_.Increment();
    return Ok();
  }

  // Decrypts buffered whole records into `out` while they fit; returns the bytes written. A
  // length record is consumed even when its payload does not fit or has not arrived (the state
  // then waits for that payload). A failure is kept for the next read, since bytes of this
  // one may already have been delivered.
  size_t DrainBuffered(std::span<uint8_t> out) {
    size_t written = 0;
    while (state_ == ReadState::kLength && r_end_ - r_begin_ >= 2 + kTagSize) {
      uint8_t* p = rbuf_.data() + r_begin_;
      if (auto st = OpenInPlace(p, 2 + kTagSize); !st.ok()) {
        sticky_ = st.error();
        return written;
      }
      r_begin_ += 2 + kTagSize;
      payload_size_ = size_t{p[0]} << 8 | p[1];
      if (payload_size_ > max_payload_) {
        sticky_ = Error::New("invalid chunk length");
        return written;
      }
      state_ = ReadState::kPayload;
      size_t sealed = payload_size_ + kTagSize;
      if (r_end_ - r_begin_ < sealed || out.size() - written < payload_size_) break;
      if (!r_cipher_->Open(r_nonce_.data(), std::span(rbuf_.data() + r_begin_, sealed),
                           out.data() + written)) {
        sticky_ = ErrAuthentication();
        return written;
      }
      r_nonce_.Increment();
      r_begin_ += sealed;
      written += payload_size_;
      state_ = ReadState::kLength;
    }
    return written;
  }

  Status CheckResponseHeader(const uint8_t* p) {
    if (p[0] != kHeaderTypeServer) return ErrBadHeaderType();
    int64_t ts = static_cast<int64_t>(common::LoadBig64(p + 1));
    if (std::abs(spec_->now() - ts) > kMaxTimeDifference) return ErrBadTimestamp();
    if (!request_sent_.load(std::memory_order_acquire) ||
        std::memcmp(p + 9, request_salt_.data(), spec_->key_size) != 0) {
      return ErrBadRequestSalt();
    }
    return Ok();
  }

  // Puts the salt, the identity headers and the request into `wbuf_` and returns what of
  // `payload` is left for chunks.
  Result<std::span<const uint8_t>> BuildRequest(std::span<const uint8_t> payload) {
    std::vector<uint8_t> salt(spec_->key_size);
    RandomBytes(salt);
    w_cipher_ = NewAEAD(spec_->kind, spec_->Subkey(salt));
    wbuf_.insert(wbuf_.end(), salt.begin(), salt.end());
    size_t addr_size = common::socksaddr::Size(destination_);
    std::vector<uint8_t> addr(addr_size);
    TVX_RETURN_IF_ERROR(common::socksaddr::Write(addr.data(), destination_));

    if (!spec_->v2022) {
      // The address leads the first chunk, which this call's payload fills up.
      size_t first = std::min(payload.size(), max_payload_ - addr_size);
      addr.insert(addr.end(), payload.begin(), payload.begin() + static_cast<ptrdiff_t>(first));
      size_t at = wbuf_.size();
      wbuf_.resize(at + 2 + kTagSize + addr.size() + kTagSize);
      uint8_t* p = wbuf_.data() + at;
      common::StoreBig16(p, addr.size());
      SealInPlace(p, 2);
      w_cipher_->Seal(w_nonce_.data(), addr, p + 2 + kTagSize);
      w_nonce_.Increment();
      payload = payload.subspan(first);
    } else {
      AppendIdentityHeaders(salt);
      size_t padding = 0;
      if (payload.empty()) padding = 1 + RandomBelow(kMaxPadding);
      size_t first = std::min(payload.size(), k2022MaxPayload - addr_size - 2 - padding);
      size_t var_size = addr_size + 2 + padding + first;
      size_t at = wbuf_.size();
      wbuf_.resize(at + 11 + kTagSize + var_size + kTagSize);
      uint8_t* p = wbuf_.data() + at;
      p[0] = kHeaderTypeClient;
      common::StoreBig64(p + 1, static_cast<uint64_t>(spec_->now()));
      common::StoreBig16(p + 9, var_size);
      SealInPlace(p, 11);
      uint8_t* v = p + 11 + kTagSize;
      std::memcpy(v, addr.data(), addr_size);
      common::StoreBig16(v + addr_size, padding);
      std::memset(v + addr_size + 2, 0, padding);
      if (padding > 0) RandomBytes(std::span(v + addr_size + 2, padding));
      if (first > 0) std::memcpy(v + addr_size + 2 + padding, payload.data(), first);
      SealInPlace(v, var_size);
      payload = payload.subspan(first);
    }
    request_salt_ = std::move(salt);
    request_sent_.store(true, std::memory_order_release);
    return payload;
  }

  void AppendIdentityHeaders(std::span<const uint8_t> salt) {
    const auto& ids = spec_->identity_keys;
    for (size_t i = 0; i < ids.size(); ++i) {
      const auto& next = i + 1 < ids.size() ? ids[i + 1] : spec_->key;
      uint8_t hash[16];
      Blake3Hash(next, hash);
      std::vector<uint8_t> material(ids[i]);
      material.insert(material.end(), salt.begin(), salt.end());
      std::vector<uint8_t> subkey(spec_->key_size);
      Blake3DeriveKey("shadowsocks 2022 identity subkey", material, subkey);
      uint8_t block[16];
      AESBlock(subkey).Encrypt(hash, block);
      wbuf_.insert(wbuf_.end(), block, block + 16);
    }
  }

  static size_t RandomBelow(size_t n) {
    uint32_t r;
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof(r)));
    return r % n;
  }

  // Makes at least `n` ciphertext bytes available at `r_begin_`. An end of stream with nothing
  // buffered at a record boundary is a clean end.
  //
  // From a kernel socket, reads come in batches: a peer that sends small pieces (a server
  // writes one record at a time) would otherwise wake every read for each piece, and every
  // relayed write carry one record, and those wake-ups cost more CPU than the decryption. The
  // socket's low-water mark asks for the rest of a large record at once, and while the peer
  // sends in bulk for a buffer's worth; since a peer may stop short of that, a timer lowers
  // the mark again after kBulkWait, which wakes the read with what has come.
  asio::awaitable<Status> Fill(size_t n, bool boundary) {
    if (r_end_ - r_begin_ >= n) co_return Ok();
    if (r_begin_ == r_end_) {
      r_begin_ = r_end_ = 0;
    } else if (r_begin_ + n > rbuf_.size() || (tcp_ && rbuf_.size() - r_end_ < batch_)) {
      // Room for the record, or for a batch after the partial record at the end.
      std::memmove(rbuf_.data(), rbuf_.data() + r_begin_, r_end_ - r_begin_);
      r_end_ -= r_begin_;
      r_begin_ = 0;
    }
    while (r_end_ - r_begin_ < n) {
      bool timed = false;
      if (tcp_) {
        auto waited = co_await AwaitBatch(n - (r_end_ - r_begin_), timed);
        if (!waited.ok()) {
          if (timed) batch_timer_->cancel();
          co_return waited.error();
        }
      }
      auto got = co_await lower_->ReadSome(rbuf_.span().subspan(r_end_));
      if (timed) {
        batch_timer_->cancel();
        // The timer lowered the mark when the batch did not fill in time.
        if (!lowered_->load(std::memory_order_acquire)) {
          batch_ = std::min(batch_ * 2, kBulkLowWater);
          slow_backoff_ = kSlowReads;
        } else if (batch_ > kMinBatch) {
          batch_ = std::max(batch_ / 2, kMinBatch);
        } else {
          slow_reads_ = slow_backoff_;
          slow_backoff_ = std::min(slow_backoff_ * 2, kMaxSlowReads);
        }
      }
      if (!got.ok()) {
        if (got.error().Is(adapter::ErrEOF()) && !(boundary && r_end_ == r_begin_)) {
          co_return common::ErrUnexpectedEOF();
        }
        co_return got.error();
      }
      r_end_ += *got;
      if (*got >= kBulkRead) {
        ++large_reads_;
      } else {
        large_reads_ = 0;
      }
      if (slow_reads_ > 0) --slow_reads_;
    }
    co_return Ok();
  }

  // Sets the low-water mark for a read that needs `missing` more bytes, and when the socket
  // holds some but fewer than that, waits for the mark (a read would return the few at once).
  // `timed` is set when the bulk timer was started; the caller stops it after the read.
  asio::awaitable<Status> AwaitBatch(size_t missing, bool& timed) {
    // `Fill` keeps room for the record: missing <= room.
    size_t room = rbuf_.size() - r_end_;
    size_t mark = 1;
    if (large_reads_ >= kBulkReads && slow_reads_ == 0) {
      mark = std::max(missing, std::min(room, batch_));
    } else if (missing >= kRecordLowWater) {
      mark = missing;
    }
    SetLowWater(static_cast<int>(mark));
    if (mark <= 1) co_return Ok();
    size_t ready = tcp_->ReadableBytes();
    if (ready >= mark) co_return Ok();
    if (mark > missing) {
      // More than the record needs: the peer may stop short of it.
      if (!batch_timer_) batch_timer_.emplace(co_await asio::this_coro::executor);
      batch_timer_->expires_after(kBulkWait);
      batch_timer_->async_wait(
          [tcp = tcp_, lowered = lowered_](const boost::system::error_code& ec) {
            if (ec) return;
            lowered->store(true, std::memory_order_release);
            tcp->SetReadLowWater(1);
          });
      timed = true;
    }
    // With nothing there, the read itself waits for the mark.
    if (ready == 0) co_return Ok();
    co_return co_await tcp_->WaitReadable();
  }

  // The kernel's mark is never above `low_water_`: only this reader raises it, and the timer
  // only lowers it (and says so), so a mark asked for again after the timer is set again.
  void SetLowWater(int mark) {
    bool lowered = lowered_->exchange(false, std::memory_order_acq_rel);
    if (mark == low_water_ && !lowered) return;
    if (mark == 1 && lowered) {
      low_water_ = 1;
      return;
    }
    tcp_->SetReadLowWater(mark);
    low_water_ = mark;
  }

  const std::shared_ptr<const AEADSpec> spec_;
  const Destination destination_;
  const size_t max_payload_;

  // Writer side; `request_salt_` is written before `request_sent_` is set.
  std::unique_ptr<AEADCipher> w_cipher_;
  Nonce w_nonce_;
  std::vector<uint8_t> wbuf_;
  std::vector<uint8_t> request_salt_;

  // Reader side.
  ReadState state_ = ReadState::kSalt;
  std::unique_ptr<AEADCipher> r_cipher_;
  Nonce r_nonce_;
  common::PooledBuffer rbuf_;
  size_t r_begin_ = 0, r_end_ = 0;  // buffered ciphertext
  size_t p_begin_ = 0, p_end_ = 0;  // decrypted, not yet delivered
  size_t payload_size_ = 0;
  Error sticky_;  // a failure found after bytes were delivered

  // Receive batching, when the connection below is a kernel socket (reader side).
  const std::shared_ptr<adapter::TcpStream> tcp_;
  int large_reads_ = 0;            // reads of at least kBulkRead in a row
  int slow_reads_ = 0;             // reads left before the next batch after a slow one
  int slow_backoff_ = kSlowReads;  // the next such pause
  size_t batch_ = kBulkLowWater;
  int low_water_ = 1;  // the mark last set
  std::shared_ptr<std::atomic<bool>> lowered_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<asio::steady_timer> batch_timer_;
};

}  // namespace

adapter::StreamPtr NewAEADConn(std::shared_ptr<const AEADSpec> spec, adapter::StreamPtr conn,
                               Destination destination) {
  return std::make_shared<AEADConn>(std::move(spec), std::move(conn), std::move(destination));
}

}  // namespace tarvex::outbound::shadowsocks::internal
