// The application's log redaction (SensitiveLog::Text and UiText) takes any text from anywhere:
// log messages, errors, stack traces, the core's log lines. It must not crash, must finish in
// time linear in its input (texts over 65,536 characters are not scanned at all), and must never
// hand back a control character that the input did not hold as one.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/core/logger/sensitive_log.h"

namespace {

constexpr std::string_view kPayload = "[REDACTED sensitive payload]";
constexpr std::string_view kUrl = "[REDACTED URL]";
constexpr std::string_view kFormat = "FormatException: input omitted";

// How many of each control character a text holds (0x7f counted in the last slot).
std::array<size_t, 33> Controls(std::string_view text) {
  std::array<size_t, 33> counts{};
  for (unsigned char c : text) {
    if (c < 0x20) ++counts[c];
    if (c == 0x7f) ++counts[32];
  }
  return counts;
}

void Check(std::string_view in, const std::string& out) {
  const auto before = Controls(in);
  const auto after = Controls(out);
  for (size_t i = 0; i < before.size(); ++i) {
    if (after[i] > before[i]) std::abort();
  }
  // Decoding only shrinks a text; only URL marks can make it longer than the longest fixed text.
  size_t marks = 0;
  for (size_t at = out.find(kUrl); at != std::string::npos; at = out.find(kUrl, at + 1)) ++marks;
  if (out.size() > std::max({in.size(), kPayload.size(), kFormat.size()}) + marks * kUrl.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in, app::core::logger::SensitiveLog::Text(in));
  Check(in, app::core::logger::SensitiveLog::UiText(in));
  return 0;
}
