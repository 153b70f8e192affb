#pragma once

// A strict parser of the TLS ClientHello (RFC 8446 §4.1.2) carried in one handshake record,
// and a comparison of two parsed hellos. It reads only what fingerprinting needs: the legacy
// version, cipher suites, extension types, supported groups, point formats, supported
// versions, signature schemes and the server name. GREASE values (RFC 8701) are kept as sent.
//
// Every length is checked and the first failure ends parsing. Failure texts are one of
// "content type not matching", "handshake type not matching", "SNI type not supported",
// "length check N failed" (N from 1 to 20) and "version check N failed" (N 1 or 2); the
// check numbers identify the exact check that failed.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarvex/common/error.h"

namespace tarvex::common::ja3 {

struct ClientHello {
  uint16_t legacy_version = 0;
  std::vector<uint16_t> cipher_suites;       // wire order
  std::vector<uint16_t> extension_types;     // every extension's type, wire order
  std::vector<uint16_t> supported_groups;    // extension 10
  std::vector<uint8_t> point_formats;        // extension 11
  std::vector<uint16_t> supported_versions;  // extension 43
  std::vector<uint16_t> signature_schemes;   // extension 13
  std::string server_name;                   // extension 0, first host name

  // Parses one TLS record (5-byte header, then a ClientHello handshake message) into this
  // value, which should be fresh. Bytes after the record are ignored. On failure the value
  // may hold `legacy_version` and `cipher_suites` but no extension field.
  Status ParseSegment(std::span<const uint8_t> record);
  // The inner stages: a handshake message (type, 24-bit length, body), then the extension
  // block that follows the compression methods.
  Status ParseHandshake(std::span<const uint8_t> message);
  Status ParseExtensions(std::span<const uint8_t> block);

  // True when legacy version, cipher suites, extension types, supported groups, point
  // formats and signature schemes are equal. With `ignore_extension_order` the other hello's
  // extension types are sorted before they are compared with this hello's list, which must
  // then be in ascending order already. Supported versions and server name are not compared.
  bool Equals(const ClientHello& other, bool ignore_extension_order) const;

  // A copy of `extension_types` in ascending order.
  std::vector<uint16_t> SortedExtensions() const;
};

// Parses `record` into a fresh `*hello`; on failure `*hello` keeps what was parsed before it.
Status Compute(std::span<const uint8_t> record, ClientHello* hello);

}  // namespace tarvex::common::ja3
