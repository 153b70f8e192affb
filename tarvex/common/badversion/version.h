#pragma once

// Version texts: a lenient parser for the engine's own release names and a strict Semantic
// Versioning check.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::common::badversion {

// The pieces of a version text; every piece not found is zero or empty.
struct ParsedVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string commit;                 // "abcdef0" in "1.9.4-abcdef0"
  std::string prerelease_identifier;  // "beta" in "1.11.0-beta.3"
  int64_t prerelease_number = 0;      // 3 in "1.11.0-beta.3", 12 in "1.10.0-alpha12"

  bool operator==(const ParsedVersion&) const = default;
};

// Never fails. One leading "v" is dropped. After the first "-" comes an identifier (up to a
// second "-"): "<name>.<number>[.…]", "alpha<number>", "beta<number>", or else a commit.
// Major, minor and patch are the first three "."-separated pieces before the "-". A piece that
// is not a decimal integer reads as 0.
ParsedVersion Parse(std::string_view text);

// Whether `text` is a valid Semantic Versioning 2.0.0 version (MAJOR.MINOR.PATCH, optional
// "-" pre-release and "+" build metadata, no leading zeros in numeric parts), optionally
// preceded by one "v".
bool IsValidSemver(std::string_view text);

}  // namespace tarvex::common::badversion
