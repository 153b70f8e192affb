#pragma once

// The Shadowsocks protocol: methods by name, each making the client side of the stream and
// packet encodings.
//
// Methods:
//   - "none": the request address, then the raw stream; packets are the address and payload.
//   - AEAD: "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
//     "xchacha20-ietf-poly1305". Key from the password (the legacy MD5 derivation), per-salt
//     subkeys by HKDF-SHA1, streams as length and payload chunks of at most 0x3FFF bytes.
//   - 2022: "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
//     "2022-blake3-chacha20-poly1305". The password is the base64 pre-shared key of the
//     method's key size; for the AES methods it may be a list "iPSK:...:uPSK" whose leading keys
//     make identity headers for relays. Subkeys by BLAKE3 key derivation; requests carry a
//     timestamp and padding; the server's response header (timestamp, request salt) is checked.
//   - stream ciphers: "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
//     "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20"; an IV, then the
//     encrypted stream. These have no integrity protection.
//
// A method object is immutable and may be shared by any number of connections on any threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"

namespace tarvex::outbound::shadowsocks {

class Method {
 public:
  virtual ~Method() = default;

  virtual const std::string& Name() const = 0;

  // The early stream connection over `conn` (an open connection to the server, owned by the
  // result): the request naming `destination` goes out together with the first write (a
  // write of no bytes sends the request alone), and the stream is encrypted and decrypted after
  // it. Until the first write the connection reports `NeedHandshake` (adapter::EarlyConn); a read
  // before it waits for the server, which waits for the request. Reads fail with
  // `ErrAuthentication()` for a forged or corrupt stream, "unexpected EOF" for one cut inside a
  // record, and the 2022 response checks' texts ("bad header type", "bad timestamp",
  // "bad request salt").
  virtual adapter::StreamPtr DialEarlyConn(adapter::StreamPtr conn, Destination destination) = 0;

  // The packet connection over `conn`, a datagram stream to the server (one write one
  // datagram, one read one datagram), owned by the result. Every packet names its own
  // destination; reads report the source the server names. Datagrams that fail to decrypt or
  // parse are dropped.
  virtual adapter::PacketConnPtr DialPacketConn(adapter::StreamPtr conn) = 0;
};

using MethodPtr = std::shared_ptr<Method>;

// The accepted method names, in the order listed above.
const std::vector<std::string>& MethodNames();

// Creates the method `name` for `password`. Failures: "unknown method: " and the name; for the
// 2022 methods "missing psk", "decode psk: " and the base64 error, "bad key length: " with the
// expected and actual sizes, and "identity headers require an AES method". `ctx` supplies the
// clock of the 2022 timestamps (the engine's time service when it has one).
Result<MethodPtr> CreateMethod(const Context& ctx, std::string_view name,
                               std::string_view password);

}  // namespace tarvex::outbound::shadowsocks
