/*
 * Turns a method name and a password into a shared object that wraps open server connections in
 * that method's encoding. CreateMethod looks the name up in one static table, whose family field
 * decides how the password becomes a key and which class is built; MethodNames reads the same
 * table. The classes hold no protocol logic: they pass the connection, with a key spec where there
 * is one, to factories in the internal namespace. A spec is filled completely before it is handed
 * over as a pointer to const, so later dials only read it.
 */
#include "tarvex/outbound/shadowsocks/method.h"

#include <chrono>
#include <optional>

#include "tarvex/common/tls/config.h"
#include "tarvex/option/bytes.h"
#include "tarvex/outbound/shadowsocks/internal/conns.h"

namespace tarvex::outbound::shadowsocks {

namespace {

using internal::AEADSpec;
using internal::StreamSpec;

// `aead` is read for kAEAD and k2022 and `stream` for kStream; in other rows their values have no
// effect.
struct MethodInfo {
  std::string name;
  enum Family { kNone, kAEAD, k2022, kStream } family;
  AEADKind aead = AEADKind::kAES128GCM;
  StreamKind stream = StreamKind::kAES128CTR;
};

const std::vector<MethodInfo>& Table() {
  // Row order is the order MethodNames reports. The table is built on first use and lives until
  // exit, so CreateMethod can keep a pointer to a row.
  static const std::vector<MethodInfo> table = {
      {"none", MethodInfo::kNone},
      {"aes-128-gcm", MethodInfo::kAEAD, AEADKind::kAES128GCM},
      {"aes-192-gcm", MethodInfo::kAEAD, AEADKind::kAES192GCM},
      {"aes-256-gcm", MethodInfo::kAEAD, AEADKind::kAES256GCM},
      {"chacha20-ietf-poly1305", MethodInfo::kAEAD, AEADKind::kChaCha20Poly1305},
      {"xchacha20-ietf-poly1305", MethodInfo::kAEAD, AEADKind::kXChaCha20Poly1305},
      {"2022-blake3-aes-128-gcm", MethodInfo::k2022, AEADKind::kAES128GCM},
      {"2022-blake3-aes-256-gcm", MethodInfo::k2022, AEADKind::kAES256GCM},
      {"2022-blake3-chacha20-poly1305", MethodInfo::k2022, AEADKind::kChaCha20Poly1305},
      {"aes-128-ctr", MethodInfo::kStream, {}, StreamKind::kAES128CTR},
      {"aes-192-ctr", MethodInfo::kStream, {}, StreamKind::kAES192CTR},
      {"aes-256-ctr", MethodInfo::kStream, {}, StreamKind::kAES256CTR},
      {"aes-128-cfb", MethodInfo::kStream, {}, StreamKind::kAES128CFB},
      {"aes-192-cfb", MethodInfo::kStream, {}, StreamKind::kAES192CFB},
      {"aes-256-cfb", MethodInfo::kStream, {}, StreamKind::kAES256CFB},
      {"rc4-md5", MethodInfo::kStream, {}, StreamKind::kRC4MD5},
      {"chacha20-ietf", MethodInfo::kStream, {}, StreamKind::kChaCha20IETF},
      {"xchacha20", MethodInfo::kStream, {}, StreamKind::kXChaCha20},
  };
  return table;
}

// Runs through the stream-cipher factories with a null spec in place of a key, so there is no key
// to store and the password is ignored.
class NoneMethod final : public Method {
 public:
  explicit NoneMethod(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const override { return name_; }
  adapter::StreamPtr DialEarlyConn(adapter::StreamPtr conn, Destination destination) override {
    return internal::NewStreamCipherConn(nullptr, std::move(conn), std::move(destination));
  }
  adapter::PacketConnPtr DialPacketConn(adapter::StreamPtr conn) override {
    return internal::NewStreamCipherPacketConn(nullptr, std::move(conn));
  }

 private:
  std::string name_;
};

class StreamMethod final : public Method {
 public:
  StreamMethod(std::string name, std::shared_ptr<const StreamSpec> spec)
      : name_(std::move(name)), spec_(std::move(spec)) {}
  const std::string& Name() const override { return name_; }
  adapter::StreamPtr DialEarlyConn(adapter::StreamPtr conn, Destination destination) override {
    return internal::NewStreamCipherConn(spec_, std::move(conn), std::move(destination));
  }
  adapter::PacketConnPtr DialPacketConn(adapter::StreamPtr conn) override {
    return internal::NewStreamCipherPacketConn(spec_, std::move(conn));
  }

 private:
  std::string name_;
  // Each dial passes a copy of this pointer, so a connection that keeps it holds the spec alive
  // after the method object is gone.
  std::shared_ptr<const StreamSpec> spec_;
};

class AEADMethod final : public Method {
 public:
  AEADMethod(std::string name, std::shared_ptr<const AEADSpec> spec)
      : name_(std::move(name)), spec_(std::move(spec)) {}
  const std::string& Name() const override { return name_; }
  adapter::StreamPtr DialEarlyConn(adapter::StreamPtr conn, Destination destination) override {
    return internal::NewAEADConn(spec_, std::move(conn), std::move(destination));
  }
  adapter::PacketConnPtr DialPacketConn(adapter::StreamPtr conn) override {
    // Packets have a factory for each layout, while both stream layouts share NewAEADConn and are
    // told apart by the spec's flag.
    if (spec_->v2022) return internal::New2022PacketConn(spec_, std::move(conn));
    return internal::NewAEADPacketConn(spec_, std::move(conn));
  }

 private:
  std::string name_;
  std::shared_ptr<const AEADSpec> spec_;
};

// Splits the password at colons and decodes each part in order; one bad part fails the whole list.
// Success means at least one key, which CreateMethod relies on when it takes the last.
Result<std::vector<std::vector<uint8_t>>> ParsePSKs(std::string_view password, size_t key_size) {
  if (password.empty()) return Error::New("missing psk");
  std::vector<std::vector<uint8_t>> keys;
  size_t start = 0;
  for (;;) {
    size_t colon = password.find(':', start);
    // For the last part `colon` is npos, and substr cuts the huge count at the end. "ab:cd" gives
    // start 0 and count 2, then start 3 and the rest, "cd".
    std::string_view part = password.substr(start, colon - start);
    auto key = option::DecodeBase64(part);
    if (!key.ok()) return Error::Wrap("decode psk", key.error());
    if (key->size() != key_size) {
      return Error::New("bad key length: expected " + std::to_string(key_size) + ", got " +
                        std::to_string(key->size()));
    }
    keys.push_back(std::move(*key));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return keys;
}

}  // namespace

const std::vector<std::string>& MethodNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& m : Table()) out.push_back(m.name);
    return out;
  }();
  return names;
}

Result<MethodPtr> CreateMethod(const Context& ctx, std::string_view name,
                               std::string_view password) {
  const MethodInfo* info = nullptr;
  // The match is exact and case-sensitive, so "AES-128-GCM" finds nothing.
  for (const auto& m : Table()) {
    if (m.name == name) info = &m;
  }
  if (info == nullptr) return Error::New("unknown method: " + std::string(name));

  switch (info->family) {
    case MethodInfo::kNone:
      return MethodPtr(std::make_shared<NoneMethod>(info->name));
    case MethodInfo::kStream: {
      auto spec = std::make_shared<StreamSpec>();
      spec->kind = info->stream;
      spec->key = PasswordToKey(password, StreamKeySize(info->stream));
      return MethodPtr(std::make_shared<StreamMethod>(info->name, std::move(spec)));
    }
    case MethodInfo::kAEAD:
    case MethodInfo::k2022: {
      auto spec = std::make_shared<AEADSpec>();
      spec->kind = info->aead;
      spec->key_size = AEADKeySize(info->aead);
      spec->v2022 = info->family == MethodInfo::k2022;
      // The context is captured by copy, so the clock outlives the caller's reference, and the
      // time is read at each call rather than once here.
      spec->now = [ctx] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        common::tls::NowFromContext(ctx).time_since_epoch())
                                        .count());
      };
      if (spec->v2022) {
        TVX_ASSIGN_OR_RETURN(auto keys, ParsePSKs(password, spec->key_size));
        // Checked while the list is still whole: a single key passes for ChaCha20, two or more
        // need AES.
        if (keys.size() > 1 && info->aead == AEADKind::kChaCha20Poly1305) {
          return Error::New("identity headers require an AES method");
        }
        // The last key is the user's. "A:B:C" leaves C as `key` and A, B as identity keys; the
        // move must come before pop_back destroys the element.
        spec->key = std::move(keys.back());
        keys.pop_back();
        spec->identity_keys = std::move(keys);
      } else {
        spec->key = PasswordToKey(password, spec->key_size);
      }
      return MethodPtr(std::make_shared<AEADMethod>(info->name, std::move(spec)));
    }
  }
  return Error::New("unknown method: " + std::string(name));
}

}  // namespace tarvex::outbound::shadowsocks
