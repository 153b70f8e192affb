#pragma once

// The PROXY protocol header (versions 1 and 2) as bytes: parsing the start of a connection and
// writing a header. No I/O here; the listener in listener.h drives these over a connection.
//
// Version 1 is one text line of at most 107 bytes: "PROXY TCP4|TCP6|UNKNOWN ..." ending in
// CRLF. Version 2 starts with a 12-byte signature, then version/command, family/transport and a
// 16-bit length of the address block (addresses, then optional TLVs, which are skipped).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::common::proxyproto {

// The longest version 1 line, CRLF included.
inline constexpr size_t kMaxV1Length = 107;
// The fixed part of a version 2 header.
inline constexpr size_t kV2FixedLength = 16;

struct Header {
  int version = 0;  // 1 or 2
  // True when the header names the connection's real endpoints rather than a proxied client:
  // version 1 "UNKNOWN", version 2 LOCAL, or a version 2 family other than IPv4 and IPv6.
  // `source` and `destination` are then empty.
  bool local = false;
  // "tcp" or "udp" for version 2 PROXY headers of IPv4/IPv6; "tcp" for version 1.
  std::string network;
  // The client and the address it connected to, IPv4-mapped IPv6 unmapped.
  Destination source;
  Destination destination;
  // Bytes the header takes at the start of the connection.
  size_t length = 0;
};

enum class ParseStatus {
  kNeedMore,  // the bytes so far are the start of a possible header; read more
  kNoHeader,  // the connection does not start with a PROXY header
  kHeader,    // `header` is set
  kInvalid,   // a PROXY header that cannot be used; `error` says why
};

struct ParseResult {
  ParseStatus status = ParseStatus::kNeedMore;
  Header header;
  Error error;
};

// Looks at the first bytes of a connection (`data` holds every byte received so far). Never
// reads past `data`; needs at most kMaxV1Length bytes for version 1 and kV2FixedLength plus
// the header's own length (at most 65535) for version 2.
ParseResult Parse(std::span<const uint8_t> data);

// The header's bytes. A local header gives "PROXY UNKNOWN\r\n" (version 1) or LOCAL (version 2).
// A proxied header needs two addresses (zones are dropped); when one is IPv4 and the other
// IPv6, both are written as IPv6 with the IPv4 one mapped.
Result<std::vector<uint8_t>> Format(const Header& header);

}  // namespace tarvex::common::proxyproto
