#pragma once

// The bounded file of the engine's URL-test diagnostic records, for field diagnosis. Off unless
// the environment variable QUARNVPN_URLTEST_DIAGNOSTICS is exactly "1" at a start; then every
// record the engine hands to its sink is appended as one line to
// "<working folder>/logs/urltest-diagnostics.jsonl" (folder 0700, file 0600).
//
// A record longer than 16384 bytes or not valid JSON is dropped, and the file never grows past
// 1 MiB: a record whose line would pass that size is dropped. The file is only appended to; a
// file removed meanwhile is made again by the next start only. The path is checked on the file
// that was opened (no link is followed, and anything but a regular file is refused), so a path
// swapped for a link between two records never leads the sink to another file.
//
// Thread safety: the sink serialises its appends with a lock of its own.

#include <cstddef>
#include <string>

#include "tarvex/common/error.h"

namespace core::v2::qcore {

inline constexpr char kURLTestDiagnosticsVariable[] = "QUARNVPN_URLTEST_DIAGNOSTICS";
inline constexpr char kURLTestDiagnosticsFile[] = "urltest-diagnostics.jsonl";
inline constexpr size_t kMaxDiagnosticRecord = 16384;
inline constexpr size_t kMaxDiagnosticFile = 1048576;

// Installs the sink on `folder` (made when missing) with the engine's level text, or removes it
// when the variable is not "1". Failures leave the previous sink installed: "URLTest diagnostic
// directory unavailable", "URLTest diagnostic path is not a regular file", "URLTest diagnostic
// sink unavailable", "URLTest diagnostic sink close failed".
tarvex::Status ConfigureURLTestDiagnostics(const std::string& folder, const std::string& level);

}  // namespace core::v2::qcore
