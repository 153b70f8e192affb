#include "tarvex/common/humanize/humanize.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace tarvex::common::humanize {
namespace {

using Unit = std::pair<std::string_view, double>;

constexpr double kKi = 1024.0;
constexpr double kK = 1000.0;

constexpr std::array<Unit, 26> kDefaultUnits{{
    {"b", 1},
    {"", 1},
    {"kib", kKi},
    {"ki", kKi},
    {"kb", kK},
    {"k", kK},
    {"mib", kKi* kKi},
    {"mi", kKi* kKi},
    {"mb", kK* kK},
    {"m", kK* kK},
    {"gib", kKi* kKi* kKi},
    {"gi", kKi* kKi* kKi},
    {"gb", kK* kK* kK},
    {"g", kK* kK* kK},
    {"tib", kKi* kKi* kKi* kKi},
    {"ti", kKi* kKi* kKi* kKi},
    {"tb", kK* kK* kK* kK},
    {"t", kK* kK* kK* kK},
    {"pib", kKi* kKi* kKi* kKi* kKi},
    {"pi", kKi* kKi* kKi* kKi* kKi},
    {"pb", kK* kK* kK* kK* kK},
    {"p", kK* kK* kK* kK* kK},
    {"eib", kKi* kKi* kKi* kKi* kKi* kKi},
    {"ei", kKi* kKi* kKi* kKi* kKi* kKi},
    {"eb", kK* kK* kK* kK* kK* kK},
    {"e", kK* kK* kK* kK* kK* kK},
}};

constexpr std::array<Unit, 14> kMemoryUnits{{
    {"b", 1},
    {"", 1},
    {"kb", kKi},
    {"k", kKi},
    {"mb", kKi* kKi},
    {"m", kKi* kKi},
    {"gb", kKi* kKi* kKi},
    {"g", kKi* kKi* kKi},
    {"tb", kKi* kKi* kKi* kKi},
    {"t", kKi* kKi* kKi* kKi},
    {"pb", kKi* kKi* kKi* kKi* kKi},
    {"p", kKi* kKi* kKi* kKi* kKi},
    {"eb", kKi* kKi* kKi* kKi* kKi* kKi},
    {"e", kKi* kKi* kKi* kKi* kKi* kKi},
}};

constexpr std::array<const char*, 7> kLabels{"B", "kB", "MB", "GB", "TB", "PB", "EB"};

// 2^64: the first size that no longer fits.
constexpr double kLimit = 18446744073709551616.0;

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error NumberError(std::string_view number, const char* reason) {
  return Error::New("strconv.ParseFloat: parsing \"" + std::string(number) + "\": " + reason);
}

// A decimal number of digits with at most one "."; the sign, exponents and the like are never
// part of the number run.
Result<double> ParseNumber(const std::string& number) {
  size_t digits = 0;
  size_t dots = 0;
  for (char c : number) {
    if (c == '.') {
      ++dots;
    } else {
      ++digits;
    }
  }
  if (digits == 0 || dots > 1) return NumberError(number, "invalid syntax");
  double value = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Too large when a non-zero digit stands before the point; else too small, which reads as 0.
    for (char c : number) {
      if (c == '.') return 0.0;
      if (c != '0') return NumberError(number, "value out of range");
    }
    return 0.0;
  }
  if (ec != std::errc() || ptr != end) return NumberError(number, "invalid syntax");
  return value;
}

template <size_t N>
Result<uint64_t> Parse(std::string_view text, const std::array<Unit, N>& units) {
  size_t split = 0;
  std::string number;
  for (; split < text.size(); ++split) {
    char c = text[split];
    if (c == ',') continue;
    if ((c < '0' || c > '9') && c != '.') break;
    number.push_back(c);
  }
  TVX_ASSIGN_OR_RETURN(double value, ParseNumber(number));

  std::string_view rest = text.substr(split);
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
  std::string unit(rest);
  for (char& c : unit) c = Lower(c);

  for (const auto& [name, multiplier] : units) {
    if (name != unit) continue;
    value *= multiplier;
    if (value >= kLimit) return Error::New("too large: " + std::string(text));
    return static_cast<uint64_t>(value);
  }
  return Error::New("unhandled size name: " + unit);
}

}  // namespace

std::string MemoryBytes(uint64_t size) {
  char buf[64];
  if (size < 10) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(size));
    return buf;
  }
  // The largest power of 1024 not above the size, counted exactly rather than through
  // logarithms, so that exact powers never fall one label short.
  size_t e = 0;
  uint64_t power = 1;
  while (e + 1 < kLabels.size() && size / power >= 1024) {
    power *= 1024;
    ++e;
  }
  double v = std::floor(static_cast<double>(size) / static_cast<double>(power) * 10 + 0.5) / 10;
  // 16 EB is 2^64, one past the largest size; the top of the range shows the largest whole
  // count that still reads back ("15 EB") instead of rounding up to it.
  if (e + 1 == kLabels.size() && v >= 15.5) v = 15;
  std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, kLabels[e]);
  return buf;
}

Result<uint64_t> ParseBytes(std::string_view text) { return Parse(text, kDefaultUnits); }

Result<uint64_t> ParseMemoryBytes(std::string_view text) { return Parse(text, kMemoryUnits); }

}  // namespace tarvex::common::humanize
