#include "core/v2/sensitivelog/text.h"

#include <re2/re2.h>

#include <cstdint>

#include "tarvex/common/base64/base64.h"

namespace core::v2::sensitivelog {
namespace {

// Share-link schemes, credential headers, a protocol key naming a proxy protocol, and the
// secret-bearing keys, each followed by ":" or "=".
constexpr const char* kSecretContext =
    R"((?i)(vless|vmess|trojan|hysteria2?|hy2|shadowsocks|ss|ssr)://)"
    R"(|\b(authorization|proxy-authorization|cookie|set-cookie)["\s]*[:=])"
    R"(|\b(?:type|protocol)["\s]*[:=]["\s]*(?:vless|vmess|trojan|hysteria2?|shadowsocks)\b)"
    R"(|\b(outbounds|profile.?payload|config.?content|subscription|password|passwd|private.?key)"
    R"(|public.?key|uuid|pbk|sid|sni|short.?id|client.?id|access.?token|api.?key|token|secret))"
    R"(\b["\s]*[:=])";
constexpr const char* kUrl = R"((?i)https?://[^\s<>"']+)";
constexpr std::string_view kPrivateKeyPhrase = "PRIVATE KEY-----";

struct Patterns {
  RE2 secret{kSecretContext, Options()};
  RE2 url{kUrl, Options()};

  static RE2::Options Options() {
    RE2::Options options;
    options.set_log_errors(false);
    return options;
  }
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool IsSecret(std::string_view s) {
  return s.find(kPrivateKeyPhrase) != std::string_view::npos ||
         RE2::PartialMatch(s, patterns().secret);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHexEscapeAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0;
}

// C0 controls, DEL and C1 controls: what an escape may not be decoded into.
bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Percent escapes as a URL path segment decodes them (each %XX becomes that byte). When some
// percent sign starts no well-formed escape, only the well-formed ones are replaced, each by the
// character U+0000..U+00FF of its value.
std::string DecodePercent(std::string_view s) {
  bool well_formed = true;
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (!IsHexEscapeAt(s, i)) {
      well_formed = false;
      break;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && IsHexEscapeAt(s, i)) {
      auto value = static_cast<uint32_t>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // As raw bytes only C0 controls and DEL are controls: 0x80..0x9f are UTF-8 continuation
      // bytes of ordinary characters.
      bool control = well_formed ? (value < 0x20 || value == 0x7f) : IsControl(value);
      if (control) {
        out.append(s.substr(i, 3));
      } else if (well_formed) {
        out += static_cast<char>(value);
      } else {
        AppendUtf8(out, value);
      }
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Each \uXXXX becomes the character a JSON string decodes it to (a lone surrogate U+FFFD), and
// a backslash before a double quote is dropped.
std::string DecodeEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 5 < s.size() && s[i + 1] == 'u' && HexValue(s[i + 2]) >= 0 &&
        HexValue(s[i + 3]) >= 0 && HexValue(s[i + 4]) >= 0 && HexValue(s[i + 5]) >= 0) {
      uint32_t cp = 0;
      for (int k = 2; k < 6; ++k) cp = cp * 16 + HexValue(s[i + k]);
      if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;
      if (IsControl(cp)) {
        out.append(s.substr(i, 6));
      } else {
        AppendUtf8(out, cp);
      }
      i += 5;
    } else {
      out += s[i];
    }
  }
  // Escaped quotes, replaced left to right without overlap.
  std::string unquoted;
  unquoted.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == '"') {
      unquoted += '"';
      ++i;
    } else {
      unquoted += out[i];
    }
  }
  return unquoted;
}

// Base64 runs, scanned by hand as the expression
//   [A-Za-z0-9+/_-]{4,}={0,2}(?:\r?\n[ \t]*[A-Za-z0-9+/_-]{4,}={0,2})*
// would find them, leftmost first and without overlap (the expression's submatch search per
// run cost more than everything else the filter does on a log line).
bool IsBase64Symbol(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '_' || c == '-';
}

// The end of one "[symbols]{4,}={0,2}" piece starting at `at`, or npos.
size_t PieceEnd(std::string_view s, size_t at) {
  size_t i = at;
  while (i < s.size() && IsBase64Symbol(s[i])) ++i;
  if (i - at < 4) return std::string_view::npos;
  for (int pad = 0; pad < 2 && i < s.size() && s[i] == '='; ++pad) ++i;
  return i;
}

// Calls `run` for every match in order; stops when it returns true (and returns true).
template <class F>
bool ForEachBase64Run(std::string_view s, F&& run) {
  size_t i = 0;
  while (i < s.size()) {
    if (!IsBase64Symbol(s[i])) {
      ++i;
      continue;
    }
    size_t end = PieceEnd(s, i);
    if (end == std::string_view::npos) {
      // Too short: no match starts anywhere inside these symbols.
      while (i < s.size() && IsBase64Symbol(s[i])) ++i;
      continue;
    }
    // Continuation lines: an optional CR, LF, blanks and tabs, then another piece.
    for (;;) {
      size_t j = end;
      if (j < s.size() && s[j] == '\r') ++j;
      if (j >= s.size() || s[j] != '\n') break;
      ++j;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      size_t next = PieceEnd(s, j);
      if (next == std::string_view::npos) break;
      end = next;
    }
    if (run(s.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

bool Base64RunHidesSecret(std::string_view run) {
  std::string compact;
  compact.reserve(run.size());
  for (char c : run) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  }
  if (compact.size() < 24) return false;
  namespace base64 = tarvex::common::base64;
  for (auto encoding : {base64::kStd, base64::kRawStd, base64::kUrl, base64::kRawUrl}) {
    auto decoded = base64::Decode(compact, encoding);
    if (decoded.ok() && (IsSecret(*decoded) || RE2::PartialMatch(*decoded, patterns().url))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Text(std::string_view input) {
  if (input.size() > kMaxText) return std::string(kRedactedPayload);
  std::string s(input);
  bool changed = true;
  for (int pass = 0; pass < 4 && changed; ++pass) {
    if (IsSecret(s)) return std::string(kRedactedPayload);
    // Nothing to decode: the remaining passes would see the same text.
    if (s.find('%') == std::string::npos && s.find('\\') == std::string::npos) {
      changed = false;
      break;
    }
    std::string next = DecodeEscapes(DecodePercent(s));
    changed = next != s;
    s = std::move(next);
  }
  // The text the last decoding pass produced has not been checked yet.
  if (changed && IsSecret(s)) return std::string(kRedactedPayload);

  if (ForEachBase64Run(s, Base64RunHidesSecret)) return std::string(kRedactedPayload);
  RE2::GlobalReplace(&s, patterns().url, std::string(kRedactedUrl));
  return s;
}

namespace internal {
std::vector<std::string_view> Base64Runs(std::string_view s) {
  std::vector<std::string_view> runs;
  ForEachBase64Run(s, [&](std::string_view run) {
    runs.push_back(run);
    return false;
  });
  return runs;
}
}  // namespace internal

tarvex::Result<size_t> Writer::Write(std::string_view p) {
  std::string t = Text(p);
  if (!p.empty() && p.back() == '\n' && (t.empty() || t.back() != '\n')) t += '\n';
  if (auto status = destination_(t); !status.ok()) return status.error();
  return p.size();
}

}  // namespace core::v2::sensitivelog
