#pragma once

// Value types of the options document, each with its JSON forms, and the integer-range helpers
// of the dialer, the TLS layer and the WireGuard outbound.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"
#include "tarvex/option/codec.h"

namespace tarvex::option {

// ---------------------------------------------------------------------------------------------
// Durations.

// Parses a duration text: an optional sign, then groups of a decimal number (fraction allowed)
// and a unit out of ns, us, µs, μs, ms, s, m, h, d; "0" alone needs no unit. Errors:
// `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"`,
// `time: unknown unit "<unit>" in duration "<text>"`.
Result<int64_t> ParseDuration(std::string_view text);
// The standard text: 0s, 300ms, 1.5µs, 7ns, 1.5s, 1h30m0s, 48h0m0s (days never written).
std::string FormatDuration(int64_t nanoseconds);
// The quoting of duration messages: printable ASCII as is (backslash before `"` and `\`), every
// other byte as \xNN.
std::string QuoteDurationText(std::string_view text);

// A signed count of nanoseconds; JSON: a duration text.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t nanoseconds() const { return ns_; }
  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns_); }
  std::string String() const { return FormatDuration(ns_); }

  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const { return Json(FormatDuration(ns_)); }
  bool IsEmpty() const { return ns_ == 0; }
  friend bool operator==(const Duration&, const Duration&) = default;

 private:
  int64_t ns_ = 0;
};

// `udp_timeout`: a whole number of seconds, or a duration text; written as a duration text.
class UDPTimeoutCompat : public Duration {
 public:
  using Duration::Duration;
  Status UnmarshalJSON(const Json& j, JsonPath& path);
};

// ---------------------------------------------------------------------------------------------
// Names and addresses.

// A domain strategy code 0-4: "" or "as_is", "prefer_ipv4", "prefer_ipv6", "ipv4_only",
// "ipv6_only". Left out when 0.
class DomainStrategy {
 public:
  enum Code : uint8_t {
    kAsIs = 0,
    kPreferIPv4 = 1,
    kPreferIPv6 = 2,
    kIPv4Only = 3,
    kIPv6Only = 4,
  };
  constexpr DomainStrategy() = default;
  constexpr DomainStrategy(Code code) : code_(code) {}  // NOLINT(google-explicit-constructor)
  static constexpr DomainStrategy FromCode(uint8_t code) {
    DomainStrategy s;
    s.code_ = code;
    return s;
  }
  constexpr uint8_t code() const { return code_; }

  // The written name; "unknown domain strategy: <code>" above 4.
  Result<std::string> Name() const;
  // "unknown domain strategy: <text>" for other texts.
  static Result<DomainStrategy> Parse(std::string_view text);

  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
  bool IsEmpty() const { return code_ == 0; }
  friend bool operator==(const DomainStrategy&, const DomainStrategy&) = default;

 private:
  uint8_t code_ = 0;
};

// "tcp", "udp", or both; JSON: one name or an array. Names are kept in order, joined by a line
// feed. "unknown network: <name>" for other names.
class NetworkList {
 public:
  NetworkList() = default;
  explicit NetworkList(std::string joined) : joined_(std::move(joined)) {}
  const std::string& joined() const { return joined_; }
  // The names; an empty list gives "tcp" and "udp".
  std::vector<std::string> Build() const;

  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
  bool IsEmpty() const { return joined_.empty(); }
  friend bool operator==(const NetworkList&, const NetworkList&) = default;

 private:
  std::string joined_;
};

// An IP address (IPv6 zone allowed); JSON: its text. Held as std::optional<ListenAddress> so
// that an absent one is left out.
class ListenAddress {
 public:
  ListenAddress() = default;
  explicit ListenAddress(IPAddr addr) : addr_(std::move(addr)) {}
  const IPAddr& addr() const { return addr_; }

  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const { return Json(addr_.ToString()); }
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;

 private:
  IPAddr addr_;
};
// The address, or 127.0.0.1 when absent.
IPAddr Build(const std::optional<ListenAddress>& listen);

// An address or prefix (`client_subnet`): read as a prefix, else as an address of full length
// (zone dropped); written as the bare address at full length, else address/length.
class AddrPrefix {
 public:
  AddrPrefix() = default;
  explicit AddrPrefix(IPPrefix prefix) : prefix_(std::move(prefix)) {}
  const IPPrefix& Build() const { return prefix_; }

  static Result<AddrPrefix> Parse(std::string_view text);
  std::string String() const;

  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const { return Json(String()); }
  friend bool operator==(const AddrPrefix&, const AddrPrefix&) = default;

 private:
  IPPrefix prefix_;
};

// An unsigned 32-bit integer literal as marks and user-ID ranges spell it: decimal, "0x", "0o",
// "0b" (either case), a leading "0" for octal, "_" between digits. Fails with the parse error
// naming the text ("invalid syntax", "value out of range").
Result<uint32_t> ParseUint32Literal(std::string_view text);

// A firewall mark: JSON number, or a text in integer-literal form (decimal, 0x, 0o, 0b, leading
// 0 for octal, "_" between digits); written "0x" + lower-case hexadecimal.
class FwMark {
 public:
  constexpr FwMark() = default;
  constexpr explicit FwMark(uint32_t value) : value_(value) {}
  constexpr uint32_t value() const { return value_; }

  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
  bool IsEmpty() const { return value_ == 0; }
  friend bool operator==(const FwMark&, const FwMark&) = default;

 private:
  uint32_t value_ = 0;
};

// A byte count: JSON number, or a size text read with base 1024 ("64 MB", "1.5 gb"); written
// as the size text with base 1024.
class MemoryBytes {
 public:
  constexpr MemoryBytes() = default;
  constexpr explicit MemoryBytes(uint64_t value) : value_(value) {}
  constexpr uint64_t value() const { return value_; }

  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
  bool IsEmpty() const { return value_ == 0; }
  friend bool operator==(const MemoryBytes&, const MemoryBytes&) = default;

 private:
  uint64_t value_ = 0;
};

// A DNS record type: JSON number or mnemonic ("AAAA"); written as the mnemonic when the type
// has one, else the number. "unknown DNS query type: <raw JSON>" otherwise.
class DNSQueryType {
 public:
  constexpr DNSQueryType() = default;
  constexpr explicit DNSQueryType(uint16_t value) : value_(value) {}
  constexpr uint16_t value() const { return value_; }
  // The mnemonic, else the decimal number.
  std::string String() const;

  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
  bool IsEmpty() const { return value_ == 0; }
  friend bool operator==(const DNSQueryType&, const DNSQueryType&) = default;

 private:
  uint16_t value_ = 0;
};
// The mnemonic of a record type, or "" when the registry has none; 0 for an unknown mnemonic.
std::string_view DNSTypeName(uint16_t type);
uint16_t DNSTypeFromName(std::string_view name);

// Header name -> one text or an array of texts; written with names sorted.
struct HTTPHeader {
  std::map<std::string, Listable<std::string>> values;

  // Names in canonical form ("content-type" -> "Content-Type"), values in list order.
  std::map<std::string, std::vector<std::string>> Build() const;

  Status UnmarshalJSON(const Json& j, JsonPath& path) { return ReadValue(j, values, path); }
  Result<Json> MarshalJSON() const { return WriteValue(values); }
  bool IsEmpty() const { return values.empty(); }
  friend bool operator==(const HTTPHeader&, const HTTPHeader&) = default;
};
// First letter and every letter after "-" upper case, the other letters lower case.
std::string CanonicalHeaderName(std::string_view name);

// `udp_over_tcp`: a boolean (sets `enabled`), or an object with `enabled` and `version`; written
// as the bare boolean when the version is 0 or 2, else as the object.
struct UDPOverTCPOptions {
  static constexpr uint8_t kCurrentVersion = 2;
  bool enabled = false;
  uint8_t version = 0;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled);
    v("version", version);
  }
  Status UnmarshalJSON(const Json& j, JsonPath& path);
  Result<Json> MarshalJSON() const;
  friend bool operator==(const UDPOverTCPOptions&, const UDPOverTCPOptions&) = default;
};

// ---------------------------------------------------------------------------------------------
// Integer ranges.

struct IntRange {
  uint64_t min = 0;
  uint64_t max = 0;
  friend bool operator==(const IntRange&, const IntRange&) = default;
};

// "a-b" -> (a, b); a text without exactly one "-" -> only its first part, twice. Errors:
// "error parsing string to integer: <parser message>", "invalid range: upper bound value (b)
// must be greater than or equal to lower bound value (a)".
Result<IntRange> Parse2IntRange(std::string_view text);
// Signed 32-bit variant: "Empty input" for an empty text; same messages otherwise.
Result<std::array<int32_t, 2>> ParseIntRange(std::string_view text);
// 0 when max is 0; min when min equals (or exceeds) max; else uniform in [min, max] from the
// system's cryptographic random source.
uint64_t UniformRand(const IntRange& range);
int64_t GetRandomIntFromRange(int64_t min, int64_t max);

// ---------------------------------------------------------------------------------------------

// Standard IP prefix text "address/length" (not masked, no zone).
template <>
struct JsonCodec<IPPrefix> {
  static Status Read(const Json& j, IPPrefix& out, JsonPath& path);
  static Result<Json> Write(const IPPrefix& prefix) { return Json(prefix.ToString()); }
  static bool IsEmpty(const IPPrefix& prefix) { return !prefix.IsValid(); }
};

}  // namespace tarvex::option
