#include "app/features/profile/add/link_parser/link_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace app::features::profile::add::link_parser {
namespace {

struct LinkCase {
  std::string text;
  std::optional<ProfileLink> link;  // none: no link
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.text; }

class ParseTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ParseTest, FindsTheSubscription) {
  const auto& c = GetParam();
  const auto found = LinkParser::parse(QString::fromStdString(c.text));
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->has_value(), c.link.has_value());
  if (c.link) {
    EXPECT_EQ((*found)->name, c.link->name);
    EXPECT_EQ((*found)->url, c.link->url);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, ParseTest,
    ::testing::Values(
        // Plain subscription URLs keep their fragment; `name` names them.
        LinkCase{"https://sub.example.com/s?name=Work", ProfileLink{"Work",
                 "https://sub.example.com/s?name=Work"}},
        LinkCase{"  https://sub.example.com/s#frag  ", ProfileLink{"",
                 "https://sub.example.com/s#frag"}},
        LinkCase{"http://sub.example.com/s?name=My+Sub%21", ProfileLink{"My Sub!",
                 "http://sub.example.com/s?name=My+Sub%21"}},
        LinkCase{"ftp://files.example.org/list", ProfileLink{"", "ftp://files.example.org/list"}},
        // A "+" written as %2B stays a plus.
        LinkCase{"https://sub.example.com/s?name=A%2BB", ProfileLink{"A+B",
                 "https://sub.example.com/s?name=A%2BB"}},
        // The app's own import link: path and fragment, or `url` and `name`.
        LinkCase{"quarnvpn://import/https://sub.example.com/x#Office",
                 ProfileLink{"Office", "https://sub.example.com/x"}},
        LinkCase{"quarnvpn://import/https://sub.example.com/x?token=1&b=2#My%20Office",
                 ProfileLink{"My%20Office", "https://sub.example.com/x?token=1&b=2"}},
        LinkCase{"quarnvpn://?url=https%3A%2F%2Fsub.example.com%2Fs%3Ft%3D1&name=My+Sub",
                 ProfileLink{"My Sub", "https://sub.example.com/s?t=1"}},
        LinkCase{"QUARNVPN://install-sub?url=https%3A%2F%2Fh.example.com%2Fa",
                 ProfileLink{"", "https://h.example.com/a"}},
        // Other clients' import links carry the subscription only as `url`.
        LinkCase{"clash://install-config?url=https%3A%2F%2Fh.example.com%2Fc",
                 ProfileLink{"", "https://h.example.com/c"}},
        LinkCase{"v2rayng://install-sub?url=https%3A%2F%2Fh.example.com%2Fv&name=V+N",
                 ProfileLink{"V N", "https://h.example.com/v"}},
        LinkCase{"tarvex://import-remote-profile?url=https%3A%2F%2Fh.example.com%2Ft",
                 ProfileLink{"", "https://h.example.com/t"}},
        LinkCase{"clash://install-config", std::nullopt},
        LinkCase{"clashmeta://install-config?name=x", std::nullopt},
        // Share links, other schemes and texts without an authority are no subscriptions.
        LinkCase{"vless://2d3b@host.example.com:443?security=tls#node", std::nullopt},
        LinkCase{"ss://YWVzLTI1Ni1nY206cGFzcw@host.example.com:8388#n", std::nullopt},
        LinkCase{"quarnvpn:import/https://sub.example.com/x", std::nullopt},
        LinkCase{"mailto:someone@example.com", std::nullopt},
        LinkCase{"https://localhost/sub", std::nullopt},
        LinkCase{"not a url", std::nullopt},
        LinkCase{"", std::nullopt},
        LinkCase{"dmxlc3M6Ly9ob3N0", std::nullopt}));

TEST(LinkParserTest, AnImportLinkWithoutPathOrUrlFails) {
  for (const char* text : {"quarnvpn://import", "quarnvpn://import#Name", "quarnvpn://"}) {
    const auto found = LinkParser::parse(QString::fromLatin1(text));
    EXPECT_FALSE(found.ok()) << text;
  }
}

TEST(LinkParserTest, SimpleTakesOnlyUrlsWithHosts) {
  EXPECT_TRUE(LinkParser::simple("https://sub.example.com/s").has_value());
  EXPECT_FALSE(LinkParser::simple("quarnvpn://import/https://sub.example.com/x").has_value());
  const auto deep = LinkParser::deep("https://sub.example.com/s?url=https%3A%2F%2Fo.example.com");
  ASSERT_TRUE(deep.ok());
  EXPECT_FALSE(deep->has_value());
}

TEST(LinkParserTest, ShareLinkCarriesTheNameAsFragment) {
  struct Case {
    QString url, name, link;
  };
  const std::vector<Case> cases = {
      {"https://sub.example.com/s?t=1", "Office", "https://sub.example.com/s?t=1#Office"},
      {"https://sub.example.com:8443/s", "My Sub", "https://sub.example.com:8443/s#My%20Sub"},
      {"https://user:secret@sub.example.com/s#old", "N", "https://sub.example.com/s#N"},
      {"http://sub.example.com/a%20b", "", "http://sub.example.com/a%20b#"},
      {"not a url", "x", ""},
      {"", "x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinkParser::generateSubShareLink(c.url, c.name), c.link) << c.url.toStdString();
  }
}

TEST(LinkParserTest, ShareLinkReadsBackAsTheSubscription) {
  const QString link = LinkParser::generateSubShareLink("https://sub.example.com/s?t=1&name=x",
                                                        "Work Sub");
  const auto found = LinkParser::parse(link);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->url, link);
  EXPECT_EQ((*found)->name, "x");
}

}  // namespace
}  // namespace app::features::profile::add::link_parser
