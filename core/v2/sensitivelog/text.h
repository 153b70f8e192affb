#pragma once

// The sensitive-text filter. Errors and log lines of the core can carry share links with
// credentials, subscription bodies, configurations with keys, authorization headers and URLs
// that identify a subscription. `Text` either replaces a text whole by a redaction mark, or
// returns it with every http(s) URL replaced; `Writer` applies it to everything written
// through it.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"

namespace core::v2::sensitivelog {

inline constexpr std::string_view kRedactedPayload = "[REDACTED sensitive payload]";
inline constexpr std::string_view kRedactedUrl = "[REDACTED URL]";
// Longer texts are redacted whole without being looked at.
inline constexpr size_t kMaxText = 65536;

// Pure and safe from any thread; takes any bytes. A text that passes comes back decoded
// (percent escapes, \uXXXX escapes and escaped quotes), except that escapes standing for
// control characters stay as written, so outside text cannot forge line breaks or terminal
// sequences by escaping them.
std::string Text(std::string_view s);

// Filters each chunk before it reaches `destination`.
class Writer {
 public:
  using Destination = std::function<tarvex::Status(std::string_view)>;
  explicit Writer(Destination destination) : destination_(std::move(destination)) {}

  // Writes Text(p), keeping a final line break of `p`; returns p.size() on success (not the
  // filtered length), 0 and the destination's error on failure.
  tarvex::Result<size_t> Write(std::string_view p);

 private:
  Destination destination_;
};

namespace internal {
// The base64 runs of `s` that the filter probes, in order (for tests).
std::vector<std::string_view> Base64Runs(std::string_view s);
}  // namespace internal

}  // namespace core::v2::sensitivelog
