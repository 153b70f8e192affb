#pragma once

// DNS numbers: record types, classes, response codes and EDNS0 option codes, with their
// mnemonics.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex::dns::message {

// Record types (the ones this package gives typed data, plus a few that callers test for).
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeSVCB = 64;
inline constexpr uint16_t kTypeHTTPS = 65;
inline constexpr uint16_t kTypeANY = 255;

// Classes.
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kClassCH = 3;
inline constexpr uint16_t kClassHS = 4;
inline constexpr uint16_t kClassNONE = 254;
inline constexpr uint16_t kClassANY = 255;

// Opcodes.
inline constexpr uint8_t kOpcodeQuery = 0;

// Response codes. Codes above 15 need an OPT record to carry their upper eight bits.
inline constexpr uint16_t kRcodeSuccess = 0;
inline constexpr uint16_t kRcodeFormatError = 1;
inline constexpr uint16_t kRcodeServerFailure = 2;
inline constexpr uint16_t kRcodeNameError = 3;
inline constexpr uint16_t kRcodeNotImplemented = 4;
inline constexpr uint16_t kRcodeRefused = 5;
inline constexpr uint16_t kRcodeMax = 0x0FFF;

// EDNS0 option codes.
inline constexpr uint16_t kEdnsClientSubnet = 8;

// SVCB/HTTPS parameter keys.
inline constexpr uint16_t kSvcMandatory = 0;
inline constexpr uint16_t kSvcAlpn = 1;
inline constexpr uint16_t kSvcNoDefaultAlpn = 2;
inline constexpr uint16_t kSvcPort = 3;
inline constexpr uint16_t kSvcIPv4Hint = 4;
inline constexpr uint16_t kSvcEch = 5;
inline constexpr uint16_t kSvcIPv6Hint = 6;

// The standard mnemonic of a record type ("A", "AAAA", "HTTPS", "NSAP-PTR"), or "" when the
// type has none.
std::string_view TypeName(uint16_t type);
// The mnemonic, or "TYPE" followed by the decimal number for a type without one.
std::string TypeToString(uint16_t type);
// The type whose mnemonic is exactly `name` (upper case, as TypeName gives it).
std::optional<uint16_t> TypeFromName(std::string_view name);

// "IN", "CH", "HS", "NONE", "ANY", else "CLASS" followed by the decimal number.
std::string ClassToString(uint16_t dns_class);

// "success", "format error", "server failure", "name error", "not implemented", "refused" for
// codes 0 to 5; "response code " followed by the decimal number for any other.
std::string RcodeText(uint16_t rcode);

// The failure that stands for a response code. For codes 0 to 5 every call returns the same
// failure, so `err.Is(RcodeError(kRcodeNameError))` recognises a "name error" however deeply
// it was wrapped; other codes give a fresh failure with the text of RcodeText.
Error RcodeError(uint16_t rcode);
// The response code of a failure made by RcodeError for codes 0 to 5 (at any depth of
// wrapping), or none.
std::optional<uint16_t> RcodeOfError(const Error& err);

}  // namespace tarvex::dns::message
