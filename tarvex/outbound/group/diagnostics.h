#pragma once

// The diagnostics record of one URL-test probe: a compact JSON object with its keys in
// ascending byte order, handed to the process-wide sink and logged after "QUARN_CHECK ".
// Probe URLs appear in clear only for the well-known connectivity-check hosts and paths;
// every other URL is replaced by the SHA-256 digest of its text.
//
// Thread safety: the sink state is read under a shared lock and replaced under an exclusive
// one; the sink is called outside the lock, from many tasks at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarvex/common/error.h"

namespace tarvex::outbound::group {

using DiagnosticSink = std::function<void(std::string_view record)>;

// Replaces the sink (none with an empty function) and the level text every record carries.
void SetURLTestDiagnosticSink(DiagnosticSink sink, std::string logger_level);

// `text` as a JSON string: quotes, backslash and control characters escaped, "<", ">", "&",
// U+2028 and U+2029 as \u escapes, invalid UTF-8 as \ufffd.
std::string JsonQuote(std::string_view text);

// Lower-case hexadecimal SHA-256 of `text`.
std::string Sha256Hex(std::string_view text);

// The target description of a probe URL text, as a JSON object: {"host","path","scheme"} for an
// allow-listed host with an allowed path and no user information, query or fragment;
// {"redacted":true,"ref":digest} otherwise (an empty link included).
std::string DescribeTarget(std::string_view link);

// "none" / "zero_delay" without an error; otherwise "timeout", "canceled", "refused", "dns",
// "tls_trust" or "native_error".
std::string ClassifyProbeError(const Error& error, uint16_t delay);

struct ProbeRecord {
  std::string link;  // as the caller gave it
  std::chrono::system_clock::time_point at;
  uint16_t delay_ms = 0;
  std::string effective_logger_level;
  int64_t effective_timeout_ms = 0;
  int64_t elapsed_ms = 0;
  std::string error_code;
  std::string outbound_kind;
  std::string key;  // the history key
  struct Previous {
    std::chrono::system_clock::time_point at;
    uint16_t delay_ms = 0;
  };
  std::optional<Previous> previous_history;
  bool result = false;
  uint16_t stored_delay_ms = 0;
  int64_t timeout_ms = 0;
};

// The record's bytes.
std::string SerializeRecord(const ProbeRecord& record);

namespace internal {
// Takes the sink and the level text at once, under the shared lock.
std::pair<DiagnosticSink, std::string> DiagnosticState();
}  // namespace internal

}  // namespace tarvex::outbound::group
