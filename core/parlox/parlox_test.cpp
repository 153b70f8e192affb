#include "core/parlox/parlox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/parlox/internal/convert_test_support.h"
#include "core/parlox/url.h"
#include "tarvex/common/base64/base64.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/options.h"

namespace core::parlox {
namespace {

using tarvex::option::Json;
using testing::Convert;
using testing::One;
using testing::Outbounds;
using testing::Str;
using testing::Tags;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// The line loop.

TEST(Ray2TarvexTest, NumbersTagsOverTheWholeTextAndSkipsFailures) {
  auto c = Convert(
      "vless://u@h.example:1?type=ws#A\n"
      "vless://secret-uuid-1234@h.example:2?type=kcp#B\n"
      "vless://u@h.example:2?type=ws#A\n"
      "vless://u@h.example:3\n");
  EXPECT_EQ(Tags(Outbounds(c)),
            (std::vector<std::string>{"A \u00a7 0", "A \u00a7 1", "vless \u00a7 2"}));
  EXPECT_EQ(Count(c.stderr_text, "Error in"), 1u) << c.stderr_text;
  EXPECT_NE(c.stderr_text.find("[REDACTED sensitive payload]"), std::string::npos);
  EXPECT_EQ(c.stderr_text.find("secret-uuid-1234"), std::string::npos) << c.stderr_text;
}

TEST(Ray2TarvexTest, LineEndsAndWholeTextBase64GiveTheSameOutput) {
  const std::string lf =
      "# "
      "comment\nss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#S\n\nvless://u@h:1?security=tls&sni=a#V\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = Convert(lf);
  auto b = Convert(crlf);
  auto c = Convert(tarvex::common::base64::Encode(crlf));
  ASSERT_TRUE(a.json.ok());
  EXPECT_EQ(Outbounds(a).size(), 2u);
  ASSERT_TRUE(b.json.ok() && c.json.ok());
  EXPECT_EQ(*a.json, *b.json);
  EXPECT_EQ(*a.json, *c.json);
}

TEST(Ray2TarvexTest, TextsWithoutLinksFail) {
  struct Case {
    std::string text;
    std::string error_part;  // on standard error
  };
  const Case cases[] = {
      {"", ""},
      {"# vless://u@h:1#A\n// trojan://p@h:1\n\n  \nabc\n", ""},
      {"VLESS://u@h:1#A", "Not supported config type"},
      {"foo://u@h:1#A", "Not supported config type"},
      {"no scheme here at all", "Error in Parsing:"},
  };
  for (const auto& c : cases) {
    auto r = Convert(c.text);
    ASSERT_FALSE(r.json.ok()) << c.text;
    EXPECT_EQ(r.json.error().message(), "No outbounds found");
    if (c.error_part.empty()) {
      EXPECT_EQ(r.stderr_text, "") << c.text;
    } else {
      EXPECT_NE(r.stderr_text.find(c.error_part), std::string::npos) << r.stderr_text;
    }
  }
}

TEST(Ray2TarvexTest, ChainsDetourThroughThePreviousConvertedLink) {
  struct Case {
    std::string line;
    std::vector<std::string> detours;  // per converted outbound
  };
  const Case cases[] = {
      {"vless://u@h:1#A&&detour=vless://u@h:2#B&&detour=trojan://p@h:3#C",
       {"<absent>", "A \u00a7 0", "B \u00a7 1"}},
      {"vless://u@h:1#A&&detour=vless://u@h:2?type=kcp#B&&detour=trojan://p@h:3#C",
       {"<absent>", "A \u00a7 0"}},
      {"vless://u@h:1#A&&detour=socks://h:1080#S&&detour=vless://u@h:3#C",
       {"<absent>", "<absent>", "S \u00a7 1"}},
  };
  for (const auto& c : cases) {
    Json list = Outbounds(Convert(c.line + "\nvless://u@h:9#Z"));
    ASSERT_EQ(list.size(), c.detours.size() + 1) << c.line;
    for (size_t i = 0; i < c.detours.size(); ++i) {
      EXPECT_EQ(Str(list[i], {"detour"}), c.detours[i]) << c.line << " #" << i;
    }
    // The next line starts a chain of its own.
    EXPECT_EQ(Str(list.back(), {"detour"}), "<absent>");
  }
}

TEST(Ray2TarvexTest, WarpMapCarriesTheChain) {
  Json list = Outbounds(Convert("vless://u@h:1#A&&detour=warp://key@1.1.1.1:2408#W"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["type"], "custom");
  EXPECT_EQ(list[1]["tag"], "W \u00a7 1");
  EXPECT_EQ(Str(list[1], {"warp", "detour"}), "A \u00a7 0");
  EXPECT_EQ(list[1]["warp"]["port"], 2408);
  EXPECT_EQ(Str(One("warp://key@1.1.1.1:2408"), {"tag"}), "WARP \u00a7 0");
}

TEST(Ray2TarvexTest, ChoosesTheXrayFormPerLink) {
  struct Case {
    std::string link;
    bool use_xray;
    std::string type;
  };
  const std::string vmess_xhttp =
      "vmess://" +
      tarvex::common::base64::Encode(R"({"add":"h","port":443,"id":"u","net":"xhttp","ps":"X"})");
  const Case cases[] = {
      {"vless://u@h:1?type=ws", false, "vless"},
      {"vless://u@h:1?type=ws&core=xray", false, "xray"},
      {"vless://u@h:1?type=xhttp", false, "xray"},
      {"vless://u@h:1?type=ws", true, "xray"},
      // Without a network the xray form fails and the engine's own form takes the link.
      {"vless://u@h:1", true, "vless"},
      {"xvless://u@h:1?type=ws", false, "xray"},
      {"svless://u@h:1?type=ws", true, "vless"},
      {vmess_xhttp, false, "xray"},
      {"direct://?frg=1,2,3", false, "direct"},
      {"direct://?frg=1,2,3", true, "xray"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Str(One(c.link, c.use_xray), {"type"}), c.type) << c.link;
  }
  auto bad = Convert("xvless://u@h:1#N");
  EXPECT_FALSE(bad.json.ok());
  EXPECT_NE(bad.stderr_text.find("unknown transport type: \n"), std::string::npos)
      << bad.stderr_text;
}

TEST(Ray2TarvexTest, FaultsBecomeErrorsWithABoundedTrace) {
  auto c = Convert("xdirect://h?frg=1,2#F\nvless://u@h:1#A");
  EXPECT_EQ(Tags(Outbounds(c)), (std::vector<std::string>{"A \u00a7 0"}));
  size_t at = c.stderr_text.find("Error in Parsing:");
  ASSERT_NE(at, std::string::npos) << c.stderr_text;
  size_t trace = c.stderr_text.find("Stack trace:", at);
  ASSERT_NE(trace, std::string::npos);
  EXPECT_LE(c.stderr_text.size() - trace, 1024u + 64u);
}

// ---------------------------------------------------------------------------------------------
// The link parser.

TEST(ParseUrlTest, Parts) {
  struct Case {
    std::string link;
    uint16_t default_port;
    std::string username, password, hostname;
    uint16_t port;
    std::string name;
  };
  const std::string ss_user = tarvex::common::base64::Encode("aes-128-gcm:p@ss:w", {});
  const Case cases[] = {
      {"ss://" + ss_user + "@1.2.3.4:8388#N", 443, "aes-128-gcm", "p@ss:w", "1.2.3.4", 8388, "N"},
      // vless user parts stay as written even when they decode.
      {"vless://" + ss_user + "@h:1", 443, ss_user, "", "h", 1, ""},
      {"socks://us%20er:pa%3Ass@[::1]:1080#My%20|%20Serv\u00e9r one", 0, "us er", "pa:ss", "::1",
       1080, "My | Serv\u00e9r one"},
      {"TROJAN://pw@h.example:70000", 443, "pw", "", "h.example", 443, ""},
      {"trojan://pw@h.example", 443, "pw", "", "h.example", 443, ""},
      {"trojan://pw@h.example:99999999999999999999999", 443, "pw", "", "h.example", 443, ""},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.link, c.default_port);
    ASSERT_TRUE(url.ok()) << c.link << ": " << url.error().message();
    EXPECT_EQ(url->username, c.username) << c.link;
    EXPECT_EQ(url->password, c.password) << c.link;
    EXPECT_EQ(url->hostname, c.hostname) << c.link;
    EXPECT_EQ(url->port, c.port) << c.link;
    EXPECT_EQ(url->name, c.name) << c.link;
  }
  EXPECT_EQ(ParseUrl("TROJAN://pw@h:1", 0)->scheme, "trojan");
  EXPECT_FALSE(ParseUrl("trojan://pw@h:12a", 443).ok());
  EXPECT_FALSE(ParseUrl("://pw@h:1", 443).ok());
}

TEST(ParseUrlTest, QueryKeysAreNormalisedAndBadPairsDropped) {
  auto url = ParseUrl(
      "vless://u@h:1?allow_Insecure=1&alpn=h2&alpn=http%2F1.1&bad=%zz&semi=a;b&sp=a+b%20c"
      "&empty=&flag&Path=%2Fx",
      443);
  ASSERT_TRUE(url.ok());
  const Params expected = {{"allowinsecure", "1"}, {"alpn", "h2,http/1.1"},
                           {"sp", "a b c"},        {"empty", ""},
                           {"flag", ""},           {"path", "/x"}};
  EXPECT_EQ(url->params, expected);
}

TEST(DecodeBase64FaultTolerantTest, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"aGVsbG8", true, "hello"},       // padding added
      {"  aGVsbG8=\n", true, "hello"},  // trimmed
      {"P-8_", true, "?\xef?"},         // URL-safe alphabet
      {"aGVs\nbG8=", false, ""},        // the line break counts when padding
      {"vless://u@h", false, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64FaultTolerant(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (r.ok() && c.ok) EXPECT_EQ(*r, c.out) << c.in;
  }
}

}  // namespace
}  // namespace core::parlox
