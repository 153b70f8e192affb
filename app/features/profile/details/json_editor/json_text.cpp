/*
 * Turns text into JSON values and JSON values into text. DecodeStrict parses whole documents and
 * passes them through NormaliseIntegers, while ReadValueInput reads one field and falls back to
 * plain text instead of failing. On the way out, TextForm and AppendOneLine call each other to
 * give an unquoted form, and AppendLayout writes an indented form with quoted strings. The
 * functions share no mutable state, but ReadValueInput expects text that has already been through
 * Trim.
 */
#include "app/features/profile/details/json_editor/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace app::features::profile::details::json_editor {

namespace {

// With this handler dump writes U+FFFD for bytes that are not valid UTF-8; the library's default
// handler would throw.
constexpr auto kReplaceInvalid = Json::error_handler_t::replace;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// "1e-07" -> "1e-7", "1e+21" stays: the exponent loses its leading zeros, keeps its sign.
void TrimExponent(std::string& text) {
  const auto e = text.find('e');
  if (e == std::string::npos) return;
  std::size_t digits = e + 1;
  if (digits < text.size() && (text[digits] == '+' || text[digits] == '-')) ++digits;
  std::size_t first = digits;
  while (first + 1 < text.size() && text[first] == '0') ++first;
  text.erase(digits, first - digits);
}

std::string RealText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero is excluded by hand, since it is below 1e-6 yet must print as "0.0".
  const bool exponent = magnitude >= 1e21 || (magnitude != 0 && magnitude < 1e-6);
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (exponent) {
    TrimExponent(text);
  } else if (text.find('.') == std::string::npos) {
    // Marks the value as a real: 100.0 leaves to_chars as "100" and would read back as an integer.
    text += ".0";
  }
  return text;
}

std::string Quoted(const std::string& text) { return Json(text).dump(-1, ' ', false, kReplaceInvalid); }

void AppendOneLine(const Json& value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += name;
      out += ": ";
      AppendOneLine(member, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      AppendOneLine(element, out);
    }
    out += ']';
  } else {
    out += TextForm(value);
  }
}

// Differs from TextForm in quoting strings, so the text "443" stays distinct from the number 443.
void AppendScalarLayout(const Json& value, std::string& out) {
  if (value.is_string()) {
    out += Quoted(value.get_ref<const std::string&>());
  } else {
    out += TextForm(value);
  }
}

// Containers write their own indent, scalars do not, and the line break after a value is left to
// the caller. A member object at depth 1 therefore has three blanks after its colon: one from the
// member and two of its own.
void AppendLayout(const Json& value, std::size_t depth, bool last, std::string& out) {
  const std::string own(2 * depth, ' ');
  if (value.is_object() || value.is_array()) {
    const bool object = value.is_object();
    out += own;
    out += object ? "{\n" : "[\n";
    const std::size_t count = value.size();
    std::size_t index = 0;
    if (object) {
      for (const auto& [name, member] : value.items()) {
        ++index;
        out += own;
        out += "  ";
        out += Quoted(name);
        out += ": ";
        AppendLayout(member, depth + 1, index == count, out);
        out += '\n';
      }
    } else {
      for (const auto& element : value) {
        ++index;
        // Adding these blanks for containers too would indent them twice.
        if (!element.is_object() && !element.is_array()) {
          out += own;
          out += "  ";
        }
        AppendLayout(element, depth + 1, index == count, out);
        out += '\n';
      }
    }
    out += own;
    out += object ? '}' : ']';
  } else {
    AppendScalarLayout(value, out);
  }
  if (!last) out += ',';
}

// Whole text as an optionally signed decimal real: digits with an optional fraction (or a
// fraction alone), then an optional exponent.
bool IsDecimalReal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together, so "1." and ".5" pass while "." and
  // "+" do not.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && IsDigit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

// Turns the parser's unsigned integers into signed ones (reals where they do not fit), so that
// every integer of a document is a signed 64-bit value. Walks with a stack of its own.
void NormaliseIntegers(Json& document) {
  // The stored pointers stay valid because only scalars are overwritten, in place, and no
  // container grows or shrinks.
  std::vector<Json*> pending{&document};
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    if (value->is_number_unsigned()) {
      const auto number = value->get<std::uint64_t>();
      // A parsed 2 becomes a signed 2, while 18446744073709551615 exceeds the signed maximum and
      // becomes a double, rounded to 18446744073709551616.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        *value = static_cast<double>(number);
      } else {
        *value = static_cast<std::int64_t>(number);
      }
    } else if (value->is_structured()) {
      for (auto& child : *value) pending.push_back(&child);
    }
  }
}

}  // namespace

std::string TextForm(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return RealText(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "null";
    default: {
      std::string out;
      AppendOneLine(value, out);
      return out;
    }
  }
}

std::string OneLineText(const Json& value) {
  std::string out;
  AppendOneLine(value, out);
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

Json ReadValueInput(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes no "0x" prefix, hence begin + 2 below, but it does take a minus, so without
  // the sign test "0x-10" would become -16.
  if (text.size() > 2 && text[0] == '0' && text[1] == 'x' && text[2] != '-' && text[2] != '+') {
    std::int64_t number = 0;
    const auto [stop, ec] = std::from_chars(begin + 2, end, number, 16);
    if (ec == std::errc() && stop == end) return number;
    return std::string(text);
  }
  // This gate comes before the number parsing because from_chars would also accept "nan" and
  // "infinity". It also guarantees at least one digit, so reading *digits is valid.
  if (!IsDecimalReal(text)) return std::string(text);
  const char* digits = begin;
  if (*digits == '+') ++digits;
  // A point or an exponent makes a real even of a whole value: "1e3" gives 1000.0. Plain digits
  // that overflow, such as 9223372036854775808, fall through to the real below.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t number = 0;
    const auto [stop, ec] = std::from_chars(digits, end, number);
    if (ec == std::errc() && stop == end) return number;
  }
  double real = 0;
  const auto [stop, ec] = std::from_chars(digits, end, real);
  // "1e400" is out of range for a double and stays text.
  if (ec == std::errc() && stop == end && std::isfinite(real)) return real;
  return std::string(text);
}

std::string StringifyData(const Json& document) {
  std::string out;
  AppendLayout(document, 0, /*last=*/true, out);
  return out;
}

std::string CopyText(const Json& document) { return document.dump(1, ' ', false, kReplaceInvalid); }

tarvex::Result<Json> DecodeStrict(std::string_view text) {
  bool too_deep = false;
  Json::parser_callback_t limit = [&too_deep](int depth, Json::parse_event_t, Json&) {
    // The outermost container has depth 0, so 512 nested empty arrays peak at 511 and pass, while
    // one more reaches 512. The flag is never reset, so what follows is dropped instead of stored.
    if (depth >= static_cast<int>(kMaxDepth)) too_deep = true;
    return !too_deep;
  };
  Json document = Json::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/false,
                              /*ignore_comments=*/false);
  // Tested before is_discarded because the library can hand back null, not a discarded value, when
  // the callback drops the root.
  if (too_deep) return tarvex::Error::New("the document is nested too deeply");
  if (document.is_discarded()) return tarvex::Error::New("the text is not valid JSON");
  NormaliseIntegers(document);
  return document;
}

}  // namespace app::features::profile::details::json_editor
