#include "core/v2/sensitivelog/text.h"

#include <random>
#include <string>
#include <vector>

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "core/v2/sensitivelog/stdlog.h"

namespace core::v2::sensitivelog {
namespace {

const std::string kPayload(kRedactedPayload);

std::string Base64(std::string_view in) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(TextTest, RedactsOrPasses) {
  const std::string link = "vless://0d6a9c1e-1111-2222-3333-444455556666@example.com:443?security=tls";
  const std::string encoded_link = Base64(link);
  std::string indented = "sub:\n";
  for (size_t i = 0; i < encoded_link.size(); i += 20) {
    indented += (i ? "\n    " : "  ") + encoded_link.substr(i, 20);
  }
  const std::vector<Case> cases = {
      {"share link", "failed to parse " + link, kPayload},
      {"key word", "password: hunter2", kPayload},
      {"capital key word", "UUID: 1234", kPayload},
      {"escaped scheme", "link vless%3A%2F%2Fexample.com", kPayload},
      {"doubly escaped scheme", "link vless%253A%252F%252Fexample.com", kPayload},
      {"unicode-escaped key", R"({\u0022password\u0022: 1})", kPayload},
      {"header", "Authorization = Basic abc", kPayload},
      {"protocol key", R"({"type": "vmess", "x": 1})", kPayload},
      {"private key", "-----BEGIN PRIVATE KEY-----\nMIIE", kPayload},
      {"url", "see http://a/b ok", "see [REDACTED URL] ok"},
      {"two urls", "GET https://sub.example/x?page=1&a HTTPS://B/c", "GET [REDACTED URL] [REDACTED URL]"},
      {"escaped blank", "a%20b", "a b"},
      {"lone percent", "100%", "100%"},
      {"malformed escape elsewhere", "50% of %41 and %e9", "50% of A and \xc3\xa9"},
      {"utf-8 bytes", "caf%C3%A9", "caf\xc3\xa9"},
      {"escaped quote", R"(say \"hi\")", R"(say "hi")"},
      {"lone surrogate", R"(x\ud800y)", "x\xef\xbf\xbdy"},
      // Escapes that stand for control characters stay as written: no forged lines.
      {"escaped line break", "user%0aINFO forged", "user%0aINFO forged"},
      {"escaped escape", R"(name\u001b[2J)", R"(name\u001b[2J)"},
      {"c1 control", "x%9b y %", "x%9b y %"},
      {"base64 link", "body " + encoded_link, kPayload},
      {"base64 url", "body " + Base64("see https://example.com/sub/abcdef"), kPayload},
      {"indented base64", indented, kPayload},
      {"plain words", "connection to 192.0.2.1:443 closed", "connection to 192.0.2.1:443 closed"},
      {"invalid utf-8", "bad \xff\xfe bytes", "bad \xff\xfe bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.in), c.out) << c.name;
  }
}

TEST(TextTest, Base64RunsUnder24CharactersAreNotDecoded) {
  // Both runs decode to a share-link scheme; only the one of 24 characters is looked at.
  std::string encoded = Base64("ss://abcdefghijklmn");
  std::string run24 = encoded.substr(0, 24);
  std::string run23 = encoded.substr(0, 23);
  EXPECT_EQ(Text("x " + run24), kPayload);
  EXPECT_EQ(Text("x " + run23), "x " + run23);
  std::string plain = Base64("just some harmless text!!");
  EXPECT_EQ(Text(plain), plain);
}

// The hand-written run scanner finds exactly what the expression finds, leftmost first and
// without overlap, on texts made of the characters that matter to it.
TEST(TextTest, Base64RunsAreThoseOfTheExpression) {
  RE2 expression(R"(([A-Za-z0-9+/_-]{4,}={0,2}(?:\r?\n[ \t]*[A-Za-z0-9+/_-]{4,}={0,2})*))");
  ASSERT_TRUE(expression.ok());
  const std::string alphabet = "aZ9+/_-=\r\n \t.:%";
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 40, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    std::vector<std::string_view> want;
    re2::StringPiece rest(text);
    re2::StringPiece run;
    while (RE2::FindAndConsume(&rest, expression, &run)) want.emplace_back(run.data(), run.size());
    auto got = internal::Base64Runs(text);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].data(), want[i].data()) << text;
      ASSERT_EQ(got[i].size(), want[i].size()) << text;
    }
  }
}

TEST(TextTest, SizeLimit) {
  EXPECT_EQ(Text(std::string(kMaxText + 1, ' ')), kPayload);
  std::string spaces(kMaxText, ' ');
  EXPECT_EQ(Text(spaces), spaces);
  // 64 KiB of escapes and garbage finish (linear) and do not crash.
  std::string escapes;
  while (escapes.size() + 6 <= kMaxText) escapes += "\\ud83d";
  EXPECT_FALSE(Text(escapes).empty());
  std::string percents;
  while (percents.size() + 3 <= kMaxText) percents += "%25";
  // "%25" decodes to "%", which starts no escape on the next pass.
  EXPECT_EQ(Text(percents), std::string(percents.size() / 3, '%'));
}

TEST(TextTest, WriterKeepsTheLineBreakAndReportsTheChunkLength) {
  std::string written;
  Writer writer([&](std::string_view t) {
    written.append(t);
    return tarvex::Ok();
  });
  std::string chunk = "got vless://u@h:1 from a\n";
  chunk.resize(29, 'x');
  chunk += '\n';
  ASSERT_EQ(chunk.size(), 30u);
  auto n = writer.Write(chunk);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 30u);
  EXPECT_EQ(written, kPayload + "\n");

  Writer failing([](std::string_view) { return tarvex::Error::New("disk full"); });
  auto failed = failing.Write("hello\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk full");
}

TEST(TextTest, StandardLogPrefixesTheTimeAndFilters) {
  std::vector<std::string> lines;
  SetStdLogDestination([&](std::string_view t) {
    lines.emplace_back(t);
    return tarvex::Ok();
  });
  StdLog("listening on http://127.0.0.1:1/x");
  StdLog("secret: abc\n");
  SetStdLogDestination(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // "YYYY/MM/DD HH:MM:SS " then the filtered text.
  ASSERT_GE(lines[0].size(), 20u);
  EXPECT_EQ(lines[0][4], '/');
  EXPECT_EQ(lines[0][13], ':');
  EXPECT_EQ(lines[0].substr(20), "listening on [REDACTED URL]\n");
  EXPECT_EQ(lines[1], kPayload + "\n");
}

}  // namespace
}  // namespace core::v2::sensitivelog
