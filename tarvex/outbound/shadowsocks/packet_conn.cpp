// The packet encodings of every method. Each datagram to the server is encoded whole, and each
// datagram from it decoded whole; a datagram that fails to decode is dropped, since any host
// can send one.
//
//   none:    address, payload
//   stream:  IV, encrypted (address, payload)
//   AEAD:    salt, sealed (address, payload) with the salt's subkey and a zero nonce
//   2022 AES: AES-encrypted header (session ID, packet ID), identity headers, body sealed with
//             the session's subkey and nonce = header bytes 4..15; the body is type, timestamp,
//             [the client's session ID from the server], padding length, padding, address,
//             payload
//   2022 ChaCha: 24-byte nonce, XChaCha20-Poly1305 sealed (session ID, packet ID, the body)

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tarvex/common/binary.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/co_return.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/socksaddr/socksaddr.h"
#include "tarvex/outbound/shadowsocks/blake3.h"
#include "tarvex/outbound/shadowsocks/internal/conns.h"

namespace tarvex::outbound::shadowsocks::internal {

namespace asio = boost::asio;

namespace {

// Wraps a datagram stream to the server as a packet connection, with one subclass per family of
// methods. WriteTo has the subclass's Encode build a whole datagram in wbuf_ and sends it in one
// write; ReadFrom reads into rbuf_, has Decode open the datagram in place, and copies the payload
// out. The stream and AEAD classes keep no state between datagrams, as each brings its own IV or
// salt. The 2022 class does: a session ID and packet counter for sending, a cached cipher and
// replay windows for receiving. The buffers are unlocked, so at most one reader and one writer may
// run at a time.
constexpr size_t kMaxDatagram = 65535;

// The payload is a view into the decoded buffer and lasts only until the next read refills it.
struct Decoded {
  std::span<const uint8_t> payload;
  Destination source;
};

// Parse also yields the number of bytes the address took: after a 7-byte address in 20 bytes of
// plaintext, the payload is the last 13.
Result<Decoded> SplitAddress(std::span<const uint8_t> plain) {
  TVX_ASSIGN_OR_RETURN(auto addr, common::socksaddr::Parse(plain));
  return Decoded{plain.subspan(addr.second), std::move(addr.first)};
}

// Shared plumbing: the datagram stream below, a receive buffer, and the encode/decode hooks.
class PacketConnBase : public adapter::PacketConn {
 public:
  explicit PacketConnBase(adapter::StreamPtr lower) : lower_(std::move(lower)) {}

  // PacketConn implementation.
  adapter::Executor GetExecutor() override { return lower_->GetExecutor(); }

  // Loops until a datagram decodes, so a stray one never surfaces as an error; a failure of the
  // lower stream does.
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    if (closed_.load(std::memory_order_acquire)) co_return adapter::ErrClosed();
    // Taken on the first read, so a connection that only sends holds no receive buffer.
    if (rbuf_.empty()) rbuf_ = common::GetBuffer(kMaxDatagram + 1);
    for (;;) {
      auto n = co_await lower_->ReadSome(rbuf_.span());
      if (!n.ok()) co_return n.error();
      auto decoded = Decode(rbuf_.span().first(*n));
      if (!decoded.ok()) continue;
      // A payload larger than buf is cut and its rest lost, as the next call starts on a new
      // datagram.
      size_t len = std::min(buf.size(), decoded->payload.size());
      std::memmove(buf.data(), decoded->payload.data(), len);
      co_return std::pair<size_t, Destination>(len, std::move(decoded->source));
    }
  }

  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    if (closed_.load(std::memory_order_acquire)) co_return adapter::ErrClosed();
    // The write below can suspend while it still needs wbuf_, so a second WriteTo must not start
    // before the first has finished.
    wbuf_.clear();
    TVX_CO_RETURN_IF_ERROR(Encode(packet, dest, wbuf_));
    co_return co_await lower_->Write(wbuf_);
  }

  void Close() override {
    closed_.store(true, std::memory_order_release);
    lower_->Close();
  }
  Destination LocalAddr() const override { return lower_->LocalAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return lower_->SetReadDeadline(deadline);
  }

  // Decodes one datagram in place (reader side only).
  virtual Result<Decoded> Decode(std::span<uint8_t> datagram) = 0;
  // Encodes one datagram into `out` (writer side only).
  virtual Status Encode(std::span<const uint8_t> payload, const Destination& dest,
                        std::vector<uint8_t>& out) = 0;

 private:
  const adapter::StreamPtr lower_;
  std::atomic<bool> closed_{false};
  common::PooledBuffer rbuf_;  // reader only
  std::vector<uint8_t> wbuf_;  // writer only
};

Status AppendAddress(std::vector<uint8_t>& out, const Destination& dest) {
  return common::socksaddr::Append(out, dest);
}

// A null spec_ selects the none method: no IV and no cipher.
class StreamPacketConn final : public PacketConnBase {
 public:
  StreamPacketConn(std::shared_ptr<const StreamSpec> spec, adapter::StreamPtr lower)
      : PacketConnBase(std::move(lower)), spec_(std::move(spec)) {}

  Result<Decoded> Decode(std::span<uint8_t> d) override {
    if (!spec_) return SplitAddress(d);
    size_t iv_size = StreamIVSize(spec_->kind);
    if (d.size() < iv_size) return ErrBadPacket();
    auto cipher = NewStreamCipher(spec_->kind, spec_->key, d.first(iv_size), false);
    auto body = d.subspan(iv_size);
    cipher->Apply(body, body.data());
    return SplitAddress(body);
  }

  Status Encode(std::span<const uint8_t> payload, const Destination& dest,
                std::vector<uint8_t>& out) override {
    size_t iv_size = spec_ ? StreamIVSize(spec_->kind) : 0;
    out.resize(iv_size);
    // At this point out holds just the IV, so exactly that is randomized; after the appends this
    // call would overwrite the address and payload too.
    RandomBytes(out);
    TVX_RETURN_IF_ERROR(AppendAddress(out, dest));
    out.insert(out.end(), payload.begin(), payload.end());
    if (spec_) {
      auto cipher = NewStreamCipher(spec_->kind, spec_->key, std::span(out).first(iv_size), true);
      cipher->Apply(std::span(out).subspan(iv_size), out.data() + iv_size);
    }
    return Ok();
  }

 private:
  const std::shared_ptr<const StreamSpec> spec_;
};

// The nonce is always zero, which relies on each datagram having a fresh random salt and so its
// own subkey.
class AEADPacketConn final : public PacketConnBase {
 public:
  AEADPacketConn(std::shared_ptr<const AEADSpec> spec, adapter::StreamPtr lower)
      : PacketConnBase(std::move(lower)), spec_(std::move(spec)) {}

  Result<Decoded> Decode(std::span<uint8_t> d) override {
    size_t salt = spec_->key_size;
    if (d.size() < salt + kTagSize) return ErrBadPacket();
    auto cipher = NewAEAD(spec_->kind, spec_->Subkey(d.first(salt)));
    Nonce zero(AEADNonceSize(spec_->kind));
    auto body = d.subspan(salt);
    // Opens in place; the tag remains in the last kTagSize bytes and is cut off before the address
    // is parsed.
    if (!cipher->Open(zero.data(), body, body.data())) return ErrAuthentication();
    return SplitAddress(body.first(body.size() - kTagSize));
  }

  Status Encode(std::span<const uint8_t> payload, const Destination& dest,
                std::vector<uint8_t>& out) override {
    size_t salt = spec_->key_size;
    out.resize(salt);
    RandomBytes(out);
    TVX_RETURN_IF_ERROR(AppendAddress(out, dest));
    out.insert(out.end(), payload.begin(), payload.end());
    // Room for the tag is added before spans into out are taken, because resize may move the
    // bytes. The plaintext span then stops short of that room.
    out.resize(out.size() + kTagSize);
    auto cipher = NewAEAD(spec_->kind, spec_->Subkey(std::span(out).first(salt)));
    Nonce zero(AEADNonceSize(spec_->kind));
    auto plain = std::span<const uint8_t>(out).subspan(salt, out.size() - salt - kTagSize);
    cipher->Seal(zero.data(), plain, out.data() + salt);
    return Ok();
  }

 private:
  const std::shared_ptr<const AEADSpec> spec_;
};

// A sliding window over packet IDs: each ID is accepted once, and IDs more than 64 below the
// highest seen are refused.
class ReplayWindow {
 public:
  // Bit k of bits_ stands for the ID last_ - k. If 10 comes first, 13 shifts the bits by 3, giving
  // binary 1001. Then 11 is 2 back, its bit is clear and it is accepted; a second 10 is 3 back,
  // its bit is set and it is refused.
  bool Accept(uint64_t id) {
    if (!started_) {
      started_ = true;
      last_ = id;
      bits_ = 1;
      return true;
    }
    if (id > last_) {
      uint64_t shift = id - last_;
      // Shifting a 64-bit value by 64 or more is undefined, and after such a jump no older ID is
      // left in the window anyway.
      bits_ = shift >= 64 ? 1 : (bits_ << shift) | 1;
      last_ = id;
      return true;
    }
    uint64_t back = last_ - id;
    // Distances 0 to 63 are tracked: with 100 the highest, 37 can still be accepted but 36 is
    // refused. The range test must come first, as it guards the shift.
    if (back >= 64 || (bits_ >> back & 1) != 0) return false;
    bits_ |= uint64_t{1} << back;
    return true;
  }

 private:
  bool started_ = false;
  uint64_t last_ = 0;
  uint64_t bits_ = 0;
};

class Packet2022Conn final : public PacketConnBase {
 public:
  Packet2022Conn(std::shared_ptr<const AEADSpec> spec, adapter::StreamPtr lower)
      : PacketConnBase(std::move(lower)),
        spec_(std::move(spec)),
        chacha_(spec_->kind == AEADKind::kChaCha20Poly1305) {
    // Must precede SessionKey below, which derives the sending key from this ID.
    RandomBytes(session_id_);
    if (chacha_) {
      chacha_cipher_ = NewAEAD(AEADKind::kXChaCha20Poly1305, spec_->key);
    } else {
      session_cipher_ = NewAEAD(spec_->kind, SessionKey(session_id_));
      // Outgoing headers use the first key of the chain, incoming ones the last, spec_->key.
      // Without identity keys the two are the same.
      header_out_ = std::make_unique<AESBlock>(
          spec_->identity_keys.empty() ? spec_->key : spec_->identity_keys.front());
      header_in_ = std::make_unique<AESBlock>(spec_->key);
      // Each identity header is encrypted with its own key and carries the hash of the next. With
      // two identity keys, the first block holds the second key's hash and the second block holds
      // the hash of spec_->key.
      for (size_t i = 0; i < spec_->identity_keys.size(); ++i) {
        const auto& next =
            i + 1 < spec_->identity_keys.size() ? spec_->identity_keys[i + 1] : spec_->key;
        std::array<uint8_t, 16> hash;
        Blake3Hash(next, hash);
        identity_.push_back({std::make_unique<AESBlock>(spec_->identity_keys[i]), hash});
      }
    }
  }

  Status Encode(std::span<const uint8_t> payload, const Destination& dest,
                std::vector<uint8_t>& out) override {
    // The ID is used up even if encoding fails below: a gap is harmless, while a reused ID would
    // repeat an AES nonce.
    uint64_t packet_id = next_packet_id_++;
    // Two identity keys make an AES prefix of 16 + 32 = 48 bytes, filled in only after the body is
    // sealed.
    size_t prefix = chacha_ ? 24 : 16 + 16 * identity_.size();
    out.resize(prefix);
    uint8_t header[16];
    std::memcpy(header, session_id_, 8);
    common::StoreBig64(header + 8, packet_id);
    if (chacha_) {
      RandomBytes(std::span(out).first(24));
      // ChaCha seals the session and packet IDs with the body, so they open its plaintext.
      out.insert(out.end(), header, header + 16);
    }
    out.push_back(0);  // the client's header type
    out.resize(out.size() + 8);
    common::StoreBig64(out.data() + out.size() - 8, static_cast<uint64_t>(spec_->now()));
    out.insert(out.end(), {0, 0});  // no padding
    TVX_RETURN_IF_ERROR(AppendAddress(out, dest));
    out.insert(out.end(), payload.begin(), payload.end());
    size_t body = chacha_ ? 24 : prefix;
    auto plain = std::span<const uint8_t>(out).subspan(body);
    size_t plain_size = plain.size();
    out.resize(out.size() + kTagSize);
    // Taken again because the resize may have moved the buffer; plain_size keeps the tag's room
    // out of the plaintext.
    plain = std::span<const uint8_t>(out).subspan(body, plain_size);
    if (chacha_) {
      chacha_cipher_->Seal(out.data(), plain, out.data() + body);
      return Ok();
    }
    // The nonce is the last 4 bytes of the session ID and the 8 of the packet ID, read from the
    // header before encryption.
    session_cipher_->Seal(header + 4, plain, out.data() + body);
    for (size_t i = 0; i < identity_.size(); ++i) {
      uint8_t block[16];
      // Mixing in the header makes the block change with each packet although the hash is fixed.
      for (int k = 0; k < 16; ++k) block[k] = identity_[i].hash[k] ^ header[k];
      identity_[i].cipher->Encrypt(block, out.data() + 16 + 16 * i);
    }
    header_out_->Encrypt(header, out.data());
    return Ok();
  }

  Result<Decoded> Decode(std::span<uint8_t> d) override {
    std::span<uint8_t> plain;
    uint8_t header[16];
    if (chacha_) {
      if (d.size() < 24 + 16 + kTagSize) return ErrBadPacket();
      if (!chacha_cipher_->Open(d.data(), d.subspan(24), d.data() + 24)) {
        return ErrAuthentication();
      }
      std::memcpy(header, d.data() + 24, 16);
      plain = d.subspan(24 + 16, d.size() - 24 - 16 - kTagSize);
    } else {
      if (d.size() < 16 + kTagSize) return ErrBadPacket();
      // The header comes first, since its session ID selects the body's key and its bytes form the
      // nonce. Its contents are unproven until Open succeeds.
      header_in_->Decrypt(d.data(), header);
      AEADCipher* cipher = ServerSessionCipher(header);
      if (!cipher->Open(header + 4, d.subspan(16), d.data() + 16)) return ErrAuthentication();
      plain = d.subspan(16, d.size() - 16 - kTagSize);
    }
    // type, timestamp, client session ID, padding length
    if (plain.size() < 1 + 8 + 8 + 2) return ErrBadPacket();
    // The client sends type 0 and accepts only 1, so its own packets sent back to it are refused.
    if (plain[0] != 1) return ErrBadHeaderType();
    if (std::abs(spec_->now() - static_cast<int64_t>(common::LoadBig64(plain.data() + 1))) >
        kMaxTimeDifference) {
      return ErrBadTimestamp();
    }
    if (std::memcmp(plain.data() + 9, session_id_, 8) != 0) {
      return Error::New("bad client session id");
    }
    // Big-endian: bytes 1 and 4 mean 260 bytes of padding, so the address starts at offset 279.
    size_t padding = size_t{plain[17]} << 8 | plain[18];
    if (plain.size() < 19 + padding) return ErrBadPacket();
    // Runs after the checks above because accepting an ID spends it; a packet refused for its
    // timestamp leaves the windows unchanged.
    if (!AcceptPacketID(header)) return Error::New("packet replayed");
    return SplitAddress(plain.subspan(19 + padding));
  }

 private:
  struct Identity {
    std::unique_ptr<AESBlock> cipher;
    std::array<uint8_t, 16> hash;
  };

  std::vector<uint8_t> SessionKey(std::span<const uint8_t> session_id) const {
    std::vector<uint8_t> material(spec_->key);
    material.insert(material.end(), session_id.begin(), session_id.end());
    std::vector<uint8_t> out(spec_->key_size);
    Blake3DeriveKey("shadowsocks 2022 session subkey", material, out);
    return out;
  }

  AEADCipher* ServerSessionCipher(const uint8_t* header) {
    // Only the latest session's cipher is cached, so a key is derived when the session changes and
    // not for every packet. The null test covers the first packet, before cipher_session_ holds a
    // real ID.
    if (!server_cipher_ || std::memcmp(cipher_session_, header, 8) != 0) {
      server_cipher_ = NewAEAD(spec_->kind, SessionKey(std::span(header, 8)));
      std::memcpy(cipher_session_, header, 8);
    }
    return server_cipher_.get();
  }

  // Called for authenticated packets only, so forged ones cannot touch the windows. The server
  // may change its session; the window of the previous one is kept so that its packets cannot
  // be replayed after the change.
  bool AcceptPacketID(const uint8_t* header) {
    Session* slot = nullptr;
    for (auto& s : sessions_) {
      if (s.used && std::memcmp(s.id, header, 8) == 0) slot = &s;
    }
    if (slot == nullptr) {
      // A new session takes the slot used least recently. The first goes to slot 0 with serial 1;
      // for the second, 1 < 0 is false, so it takes slot 1; a third replaces whichever serial is
      // lower.
      slot = !sessions_[0].used || sessions_[0].serial < sessions_[1].serial ? &sessions_[0]
                                                                             : &sessions_[1];
      *slot = Session();
      slot->used = true;
      std::memcpy(slot->id, header, 8);
    }
    slot->serial = ++serial_;
    return slot->window.Accept(common::LoadBig64(header + 8));
  }

  const std::shared_ptr<const AEADSpec> spec_;
  const bool chacha_;
  uint8_t session_id_[8];
  std::unique_ptr<AEADCipher> chacha_cipher_;  // ChaCha: the key is the PSK itself

  // Writer side.
  uint64_t next_packet_id_ = 0;
  std::unique_ptr<AEADCipher> session_cipher_;
  std::unique_ptr<AESBlock> header_out_;
  std::vector<Identity> identity_;

  // Reader side.
  std::unique_ptr<AESBlock> header_in_;
  struct Session {
    bool used = false;
    uint8_t id[8] = {};
    uint64_t serial = 0;
    ReplayWindow window;
  };
  std::unique_ptr<AEADCipher> server_cipher_;
  uint8_t cipher_session_[8] = {};
  Session sessions_[2];
  uint64_t serial_ = 0;
};

}  // namespace

adapter::PacketConnPtr NewAEADPacketConn(std::shared_ptr<const AEADSpec> spec,
                                         adapter::StreamPtr conn) {
  return std::make_shared<AEADPacketConn>(std::move(spec), std::move(conn));
}

adapter::PacketConnPtr New2022PacketConn(std::shared_ptr<const AEADSpec> spec,
                                         adapter::StreamPtr conn) {
  return std::make_shared<Packet2022Conn>(std::move(spec), std::move(conn));
}

// A null spec is valid here and means the none method; the other two factories need a real one.
adapter::PacketConnPtr NewStreamCipherPacketConn(std::shared_ptr<const StreamSpec> spec,
                                                 adapter::StreamPtr conn) {
  return std::make_shared<StreamPacketConn>(std::move(spec), std::move(conn));
}

}  // namespace tarvex::outbound::shadowsocks::internal
