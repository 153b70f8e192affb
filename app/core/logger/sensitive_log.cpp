#include "app/core/logger/sensitive_log.h"

#include <re2/re2.h>

#include <array>

#include "tarvex/common/base64/base64.h"

namespace app::core::logger {
namespace {

constexpr std::string_view kPayload = "[REDACTED sensitive payload]";
constexpr std::string_view kUrl = "[REDACTED URL]";
constexpr std::string_view kIdentifier = "[REDACTED identifier]";
constexpr std::string_view kFormatMarker = "FormatException:";
constexpr std::string_view kPemKeyEnd = "PRIVATE KEY-----";
constexpr size_t kMaxChars = 65536;
constexpr size_t kMinEncodedRun = 24;
constexpr int kDecodeRounds = 4;

// Share-link schemes (any scheme ending in one of them), credential headers, protocol type
// fields, secret-bearing keys, and any address that carries a user name and password.
constexpr char kContextPattern[] =
    "(?i)(vless|vmess|trojan|hysteria2?|hy2|shadowsocks|ss|ssr|tuic|ssh|socks|wg|wireguard|warp)"
    "://"
    "|\\b(authorization|proxy-authorization|cookie|set-cookie)[\"\\s]*[:=]"
    "|\\b(?:type|protocol)[\"\\s]*[:=][\"\\s]*(?:vless|vmess|trojan|hysteria2?|shadowsocks)\\b"
    "|\\b(outbounds|profile.?payload|config.?content|subscription|password|passwd|private.?key"
    "|public.?key|uuid|pbk|sid|sni|short.?id|client.?id|access.?token|api.?key|token|secret)\\b"
    "\\s*[\"\\s]*[:=]"
    "|\\b[a-z][a-z0-9+.-]*://[^\\s/?#@:]*:[^\\s/?#@]*@";
constexpr char kUrlPattern[] = "(?i)https?://[^\\s<>\"']+";
constexpr char kIdentifierPattern[] =
    "(?i)\\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\b";

RE2::Options PatternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Compiled once, on first use.
const RE2& ContextPattern() {
  static const RE2 re(kContextPattern, PatternOptions());
  return re;
}
const RE2& UrlPattern() {
  static const RE2 re(kUrlPattern, PatternOptions());
  return re;
}
const RE2& IdentifierPattern() {
  static const RE2 re(kIdentifierPattern, PatternOptions());
  return re;
}

bool IsSensitive(std::string_view s) {
  return RE2::PartialMatch(s, ContextPattern()) || s.find(kPemKeyEnd) != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool HexAt(std::string_view s, size_t i, size_t count) {
  if (i + count > s.size()) return false;
  for (size_t k = 0; k < count; ++k) {
    if (HexValue(s[i + k]) < 0) return false;
  }
  return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// Length in UTF-16 code units, the unit in which the size limit is given.
size_t CharCount(std::string_view s) {
  size_t count = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++count;
    if ((c & 0xF8) == 0xF0) ++count;
  }
  return count;
}

// Escapes of control characters stay as they are, so that a decoded text shown in the log never
// holds a line break or terminal sequence that the logged text did not hold as one.
bool IsControl(uint32_t code) { return code < 0x20 || code == 0x7F; }

// A percent-encoded URI component, decoded as UTF-8 ("+" stays). When that fails, each "%"
// with two hexadecimal digits becomes the one character of that code instead.
std::string PercentDecode(std::string_view s) {
  std::string strict;
  strict.reserve(s.size());
  bool ok = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      strict += s[i];
    } else if (HexAt(s, i + 1, 2)) {
      const int code = HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]);
      if (IsControl(code)) {
        strict.append(s.substr(i, 3));
      } else {
        strict += static_cast<char>(code);
      }
      i += 2;
    } else {
      ok = false;
      break;
    }
  }
  if (ok && IsValidUtf8(strict)) return strict;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && HexAt(s, i + 1, 2)) {
      const auto code = static_cast<uint32_t>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      if (IsControl(code)) {
        out.append(s.substr(i, 3));
      } else {
        AppendUtf8(out, code);
      }
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

uint32_t Hex4(std::string_view s, size_t i) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(HexValue(s[i + k]));
  return v;
}

// "\uXXXX" becomes its character (a surrogate pair written as two escapes joins into one;
// a lone surrogate becomes U+FFFD; control characters stay escaped), then "\"" becomes a double
// quote.
std::string UnescapeJson(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'u' && HexAt(s, i + 2, 4) &&
        !IsControl(Hex4(s, i + 2))) {
      uint32_t unit = Hex4(s, i + 2);
      i += 5;
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 < s.size() && s[i + 1] == '\\' &&
          s[i + 2] == 'u' && HexAt(s, i + 3, 4)) {
        uint32_t low = Hex4(s, i + 3);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 6;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
      AppendUtf8(out, unit);
    } else {
      out += s[i];
    }
  }
  std::string result;
  result.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '"') {
      result += '"';
      ++i;
    } else {
      result += out[i];
    }
  }
  return result;
}

bool IsEncodedChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '_' || c == '-';
}

// Length of a run of encoded characters at `i` when it is at least 4 long, followed by at most
// two "="; 0 otherwise.
size_t RunAt(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && IsEncodedChar(s[j])) ++j;
  if (j - i < 4) return 0;
  for (int pad = 0; pad < 2 && j < s.size() && s[j] == '='; ++pad) ++j;
  return j - i;
}

// Whether a base64 candidate (white space removed) decodes to strict UTF-8 holding a secret or
// an address.
bool EncodedCandidateIsSensitive(std::string candidate) {
  for (char& c : candidate) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (candidate.size() % 4 != 0) candidate += '=';
  auto decoded = tarvex::common::base64::Decode(candidate, tarvex::common::base64::kStd);
  if (!decoded.ok() || !IsValidUtf8(*decoded)) return false;
  return RE2::PartialMatch(*decoded, ContextPattern()) ||
         RE2::PartialMatch(*decoded, UrlPattern());
}

// Every match of the encoded pattern, runs of base64 characters that may go on over line
// breaks followed by blanks, left to right; true at the first that hides a secret.
bool HidesEncodedSecret(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (!IsEncodedChar(s[i])) {
      ++i;
      continue;
    }
    size_t run = RunAt(s, i);
    if (run == 0) {
      // A run shorter than four: no match starts inside it.
      while (i < s.size() && IsEncodedChar(s[i])) ++i;
      continue;
    }
    std::string candidate(s.substr(i, run));
    size_t j = i + run;
    for (;;) {
      size_t k = j;
      if (k < s.size() && s[k] == '\r') ++k;
      if (k >= s.size() || s[k] != '\n') break;
      ++k;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
      size_t next = RunAt(s, k);
      if (next == 0) break;
      candidate.append(s.substr(k, next));
      j = k + next;
    }
    if (candidate.size() >= kMinEncodedRun && EncodedCandidateIsSensitive(std::move(candidate))) {
      return true;
    }
    i = j;
  }
  return false;
}

}  // namespace

std::string SensitiveLog::Text(const FormatException& error) {
  return "FormatException: input omitted (offset " +
         (error.offset ? std::to_string(*error.offset) : std::string("unknown")) + ")";
}

std::string SensitiveLog::Text(const tarvex::Error& error) { return Text(error.message()); }

std::string SensitiveLog::OfError(const ErrorValue& error) {
  return std::visit([](const auto& e) { return Text(e); }, error);
}

std::string SensitiveLog::Text(std::string_view t) {
  if (t.find(kFormatMarker) != std::string_view::npos) return "FormatException: input omitted";
  if (t.size() > kMaxChars && CharCount(t) > kMaxChars) return std::string(kPayload);

  std::string s(t);
  bool checked = false;
  for (int round = 0; round < kDecodeRounds; ++round) {
    if (IsSensitive(s)) return std::string(kPayload);
    if (s.find('%') == std::string::npos && s.find('\\') == std::string::npos) {
      // Decoding would change nothing, so the remaining rounds would repeat this one.
      checked = true;
      break;
    }
    std::string next = UnescapeJson(PercentDecode(s));
    if (next == s) {
      checked = true;
      break;
    }
    s = std::move(next);
  }
  if (!checked && IsSensitive(s)) return std::string(kPayload);
  if (HidesEncodedSecret(s)) return std::string(kPayload);
  if (RE2::PartialMatch(s, UrlPattern())) {
    RE2::GlobalReplace(&s, UrlPattern(), std::string(kUrl));
    return s;
  }
  return std::string(t);
}

std::string SensitiveLog::UiText(std::string_view text) {
  std::string s = Text(text);
  RE2::GlobalReplace(&s, IdentifierPattern(), std::string(kIdentifier));
  return s;
}

}  // namespace app::core::logger
