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
constexpr const char* kBase64Run =
    R"(([A-Za-z0-9+/_-]{4,}={0,2}(?:\r?\n[ \t]*[A-Za-z0-9+/_-]{4,}={0,2})*))";
constexpr std::string_view kPrivateKeyPhrase = "PRIVATE KEY-----";

struct Patterns {
  RE2 secret{kSecretContext, Options()};
  RE2 url{kUrl, Options()};
  RE2 base64_run{kBase64Run, Options()};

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

  re2::StringPiece rest(s);
  re2::StringPiece run;
  while (RE2::FindAndConsume(&rest, patterns().base64_run, &run)) {
    if (Base64RunHidesSecret(std::string_view(run.data(), run.size()))) {
      return std::string(kRedactedPayload);
    }
  }
  RE2::GlobalReplace(&s, patterns().url, std::string(kRedactedUrl));
  return s;
}

tarvex::Result<size_t> Writer::Write(std::string_view p) {
  std::string t = Text(p);
  if (!p.empty() && p.back() == '\n' && (t.empty() || t.back() != '\n')) t += '\n';
  if (auto status = destination_(t); !status.ok()) return status.error();
  return p.size();
}

}  // namespace core::v2::sensitivelog
