#include "app/core/logger/sensitive_log.h"

#include <gtest/gtest.h>

#include <string>

#include "tarvex/common/base64/base64.h"

namespace app::core::logger {
namespace {

constexpr char kPayload[] = "[REDACTED sensitive payload]";

struct TextCase {
  const char* name;
  std::string input;
  std::string text;     // SensitiveLog::Text
  std::string ui_text;  // SensitiveLog::UiText; empty: the same as `text`
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

std::string Base64(std::string_view s) { return tarvex::common::base64::Encode(s); }

std::vector<TextCase> Cases() {
  return {
      {"plain", "connected in 12ms", "connected in 12ms", ""},
      {"empty", "", "", ""},
      {"vless_link", "import vless://id@host:443?type=ws#x", kPayload, ""},
      {"vless_upper_case", "VLESS://abc", kPayload, ""},
      {"scheme_suffix", "xvmess://abc", kPayload, ""},
      {"vless_percent_encoded", "link vless%3A%2F%2Fid%40host", kPayload, ""},
      {"vless_twice_percent_encoded", "link vless%253A%252F%252Fhost", kPayload, ""},
      {"vless_unicode_escaped", "link vless\\u003a//host", kPayload, ""},
      {"socks_link", "socks://user:pass@h:1080", kPayload, ""},
      {"any_scheme_with_password", "ftp://user:pass@files.example/a", kPayload, ""},
      {"wireguard_link", "wg://key@h:51820", kPayload, ""},
      {"password_equals", "Password = hunter2", kPayload, ""},
      {"password_colon", "the password  : x", kPayload, ""},
      {"password_json", "{\"password\": \"x\"}", kPayload, ""},
      {"password_escaped_json", "{\\\"password\\\":1}", kPayload, ""},
      {"passwords_plural", "passwords=3", "passwords=3", ""},
      {"password_without_sign", "password reset", "password reset", ""},
      {"authorization_header", "Authorization: Basic eA==", kPayload, ""},
      {"type_field", "\"type\": \"vmess\"", kPayload, ""},
      {"type_other", "type: direct", "type: direct", ""},
      {"private_key_dash", "private-key=abc", kPayload, ""},
      {"pem_key", "-----END PRIVATE KEY-----", kPayload, ""},
      {"https_url", "fetch https://a.example/p failed", "fetch [REDACTED URL] failed", ""},
      {"two_urls", "http://a.example and HTTPS://b.example/x?y",
       "[REDACTED URL] and [REDACTED URL]", ""},
      {"url_in_quotes", "url \"https://a.example/p\" bad", "url \"[REDACTED URL]\" bad", ""},
      {"url_percent_encoded_is_decoded", "get https%3A%2F%2Fa.example%2Fp%20x",
       "get [REDACTED URL] x", ""},
      {"escapes_without_url_unchanged", "100%25 done\\u0021", "100%25 done\\u0021", ""},
      {"malformed_escape_fallback", "50% of vless%3a//x", kPayload, ""},
      {"malformed_utf8_escape_fallback", "%ff%fe http://h", "\xc3\xbf\xc3\xbe [REDACTED URL]", ""},
      {"control_escapes_stay_escaped", "GET http://a.example/x%0a%1b[31m\\u000a done",
       "GET [REDACTED URL] done", ""},
      {"control_escape_beside_url", "url %0A http://a.example", "url %0A [REDACTED URL]", ""},
      {"base64_url", "body " + Base64("see https://sub.example/p"), kPayload, ""},
      {"base64_link_url_safe_unpadded",
       "body " + tarvex::common::base64::Encode("vless://abcdefghijklmnop",
                                                tarvex::common::base64::kRawUrl),
       kPayload, ""},
      {"base64_over_lines", "body " + Base64("trojan://pw@host:443#name").substr(0, 16) + "\n  " +
                                Base64("trojan://pw@host:443#name").substr(16),
       kPayload, ""},
      {"base64_short_run_left_alone", "x " + Base64("ss://a"), "x " + Base64("ss://a"), ""},
      {"base64_harmless", "id " + Base64("just some harmless words here"),
       "id " + Base64("just some harmless words here"), ""},
      {"base64_not_utf8_skipped", "blob " + Base64("\xff\xfe\xfd http://x.example/abcdef"),
       "blob " + Base64("\xff\xfe\xfd http://x.example/abcdef"), ""},
      {"format_exception_text", "oops FormatException: Unexpected character vless://x",
       "FormatException: input omitted", ""},
      {"too_long", std::string(65537, 'a'), kPayload, ""},
      {"longest_kept", std::string(65536, 'a'), std::string(65536, 'a'), ""},
      {"uuid", "profile 3f2504e0-4f89-11d3-9a0c-0305e82c3301 updated",
       "profile 3f2504e0-4f89-11d3-9a0c-0305e82c3301 updated",
       "profile [REDACTED identifier] updated"},
      {"uuid_upper_case", "id 3F2504E0-4F89-11D3-9A0C-0305E82C3301",
       "id 3F2504E0-4F89-11D3-9A0C-0305E82C3301", "id [REDACTED identifier]"},
      {"uuid_inside_word_kept", "x3f2504e0-4f89-11d3-9a0c-0305e82c3301",
       "x3f2504e0-4f89-11d3-9a0c-0305e82c3301", ""},
  };
}

class SensitiveLogTest : public testing::TestWithParam<TextCase> {};

TEST_P(SensitiveLogTest, RedactsText) {
  const TextCase& c = GetParam();
  EXPECT_EQ(SensitiveLog::Text(c.input), c.text);
  EXPECT_EQ(SensitiveLog::UiText(c.input), c.ui_text.empty() ? c.text : c.ui_text);
}

INSTANTIATE_TEST_SUITE_P(redact, SensitiveLogTest, testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
  const char* name;
  ErrorValue error;
  std::string text;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SensitiveLogErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(SensitiveLogErrorTest, RedactsErrors) {
  EXPECT_EQ(SensitiveLog::OfError(GetParam().error), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    redact, SensitiveLogErrorTest,
    testing::Values(
        ErrorCase{"format_error_offset", FormatException{"Unexpected character vless://x", 3},
                  "FormatException: input omitted (offset 3)"},
        ErrorCase{"format_error_no_offset", FormatException{"bad", std::nullopt},
                  "FormatException: input omitted (offset unknown)"},
        ErrorCase{"error_value", tarvex::Error::New("dial https://h.example: refused"),
                  "dial [REDACTED URL] refused"},
        ErrorCase{"error_text", std::string("token=abc"), kPayload}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app::core::logger
