/*
 * Pins down how ProfileParser turns subscription text, response headers and user overrides into
 * profile entities, and how hosts are classed as loopback or link-local. Tables of inputs and
 * expected results drive these checks, each failure message carrying the input so that the row can
 * be found. Remote builds an entity whose headers are already populated, and Parsed or ParseFails
 * sends it through ProfileParser::parse. The helpers that parse relies on, such as populateHeaders
 * and parseSubscriptionInfo, are also called directly, so a broken rule shows up close to its
 * source.
 */
#include "app/features/profile/data/profile_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/testing/files_test_support.h"

namespace app::features::profile::data {
namespace {

using model::Headers;
using model::LocalProfileEntity;
using model::ProfileEntity;
using model::RemoteProfileEntity;
using model::UserOverride;
using settings::model::Json;
using tarvex::testing::TempDir;
using tarvex::testing::WriteText;

// The headers go straight into populated_headers, bypassing populateHeaders, so a test must write
// keys in lower case and values as they would look after that step.
RemoteProfileEntity Remote(std::string url, Headers headers = {},
                           std::optional<UserOverride> user = std::nullopt) {
  RemoteProfileEntity p;
  p.id = "id";
  p.active = true;
  p.url = std::move(url);
  p.populated_headers = std::move(headers);
  p.user_override = std::move(user);
  return p;
}

// A failed parse is recorded with ADD_FAILURE, since the ASSERT macros need a void function, and
// an empty remote entity is returned so the caller can go on. A caller that expects a
// LocalProfileEntity would then throw from std::get.
ProfileEntity Parsed(ProfileEntity profile, const QString& path = "") {
  auto result = ProfileParser::parse(std::move(profile), path);
  if (auto* failure = std::get_if<ProfileFailure>(&result)) {
    ADD_FAILURE() << failure->ToString();
    return RemoteProfileEntity();
  }
  return std::get<ProfileEntity>(result);
}

// Only a failure of kind kUnexpected counts. A success and a failure of another kind both give
// false, so the expectation fails in either case.
bool ParseFails(ProfileEntity profile) {
  auto result = ProfileParser::parse(std::move(profile), "");
  auto* failure = std::get_if<ProfileFailure>(&result);
  return failure && failure->kind == ProfileFailure::Kind::kUnexpected;
}

// Anything that is not strict base64 of UTF-8 text comes back unchanged instead of as an error.
// For example "/w==" is well-formed base64, but its single byte 0xFF can't occur in UTF-8, so the
// input itself is returned.
TEST(SafeDecodeBase64Test, DecodesOnlyStrictBase64OfUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"TmFtZQ==", "Name"},
      {"TmFtZQ", "TmFtZQ"},          // padding required
      {"TmFt\nZQ==", "TmFt\nZQ=="},  // no line breaks
      {"TmF=tZQ=", "TmF=tZQ="},      // padding only at the end
      {"/w==", "/w=="},              // not UTF-8
      {"2LPZhNin2YU=", "\u0633\u0644\u0627\u0645"},
      {"vless://x", "vless://x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfileParser::safeDecodeBase64(c.in), c.out) << c.in;
}

TEST(PopulateHeadersTest, BodyLinesUnderResponseHeadersKeptForTheEightKeys) {
  // The title from the response beats the one in the body, and x-other is dropped because its key
  // is not a kept one. The empty support-url still hides the body's link and is then dropped
  // itself, so neither value appears in the result.
  ResponseHeaders remote = {{"profile-title", std::string("Response")},
                            {"x-other", std::string("1")},
                            {"support-url", std::string("")}};
  auto headers = ProfileParser::populateHeaders(
      "#profile-title: Other\n//Profile-Update-Interval : 12\n#unknown: 1\n#support-url: "
      "https://a.example\n",
      &remote);
  EXPECT_EQ(std::get<Headers>(headers),
            (Headers{{"profile-title", "Response"}, {"profile-update-interval", "12"}}));

  // With no response headers the body alone counts. The key is lower-cased, the spaces around the
  // colon go, and the carriage return does not end up in the value.
  auto alone = ProfileParser::populateHeaders("// Profile-Title : Other\r\nss://x", nullptr);
  EXPECT_EQ(std::get<Headers>(alone), (Headers{{"profile-title", "Other"}}));

  // The eleventh line is not read; a repeated response header is no single value.
  std::string body;
  for (int i = 0; i < 10; ++i) body += "ss://x\n";
  body += "#profile-title: Late\n";
  ResponseHeaders repeated = {{"profile-title", std::vector<std::string>{"A", "B"}}};
  // One empty map proves both rules: reading too far would give "Late", and accepting the repeated
  // header would give "A" or "B".
  EXPECT_TRUE(std::get<Headers>(ProfileParser::populateHeaders(body, &repeated)).empty());

  // A base64 body is decoded first; a byte-order mark does not hide the first line.
  auto decoded = ProfileParser::populateHeaders("I3Byb2ZpbGUtdGl0bGU6IE5hbWUKc3M6Ly94", nullptr);
  EXPECT_EQ(std::get<Headers>(decoded), (Headers{{"profile-title", "Name"}}));
  // The '#' ends the last hex escape. A letter from a to f in that place would be read as part of
  // the escape.
  auto bom = ProfileParser::populateHeaders("\xEF\xBB\xBF#profile-title: Bom", nullptr);
  EXPECT_EQ(std::get<Headers>(bom), (Headers{{"profile-title", "Bom"}}));
  // A key with nothing or only spaces after the colon yields no entry, rather than an entry with
  // an empty value.
  auto empty = ProfileParser::populateHeaders("#profile-title:\n#enable-warp: \n", nullptr);
  EXPECT_TRUE(std::get<Headers>(empty).empty());
}

// The rows fix the order of name sources: the user's name beats the title header, a title or a
// content-disposition file name beats the URL, and the URL's fragment beats its last path segment.
// Known extensions are cut from the path segment, twice for "a.json.txt", but ".v2" stays, and so
// does the extension in content-disposition. A title of spaces counts as absent, which gives "x".
TEST(ProfileParserParseTest, NameChain) {
  struct Case {
    std::string url;
    Headers headers;
    std::optional<std::string> user_name;
    std::string name;
  } cases[] = {
      {"https://a.example/config.yaml?x=1", {}, {}, "config"},
      {"https://a.example/sub#Work", {}, {}, "Work"},
      {"https://a.example/sub#DE%20Frankfurt", {}, {}, "DE%20Frankfurt"},
      {"https://a.example/", {}, {}, "Remote Profile"},
      {"https://a.example/list.txt", {}, {}, "list"},
      {"https://a.example/a.json.txt", {}, {}, "a"},
      {"https://a.example/v1.2.yml", {}, {}, "v1.2"},
      {"https://a.example/sub.v2", {}, {}, "sub.v2"},
      {"https://a.example/x", {{"profile-title", "base64:TmFtZQ=="}}, {}, "Name"},
      {"https://a.example/x", {{"profile-title", "  Title  "}}, {}, "Title"},
      {"https://a.example/x", {{"profile-title", "   "}}, {}, "x"},
      {"https://a.example/x",
       {{"content-disposition", "attachment; filename=\"file.yaml\""}},
       {},
       "file.yaml"},
      {"https://a.example/x", {{"profile-title", "Title"}}, "Mine", "Mine"},
  };
  for (const auto& c : cases) {
    std::optional<UserOverride> user;
    // The override stays unset unless the row names a user name, so the other rows also cover a
    // profile without any override.
    if (c.user_name) {
      user = UserOverride();
      user->name = c.user_name;
    }
    auto profile = Parsed(Remote(c.url, c.headers, user));
    EXPECT_EQ(model::NameOf(profile), c.name) << c.url;
  }
  // After the "base64:" prefix a bad payload fails the whole parse, unlike safeDecodeBase64, which
  // hands back its input. The first payload lacks padding and the second is not UTF-8.
  EXPECT_TRUE(ParseFails(Remote("https://a.example/x", {{"profile-title", "base64:TmFtZQ"}})));
  EXPECT_TRUE(ParseFails(Remote("https://a.example/x", {{"profile-title", "base64:/w=="}})));
  EXPECT_TRUE(ParseFails(Remote("http://a b/")));

  TempDir dir;
  // For a local profile the name comes from the content. The first link's fragment wins over
  // "Other" and is percent-decoded, whereas a fragment in a remote profile's URL is kept as
  // written.
  WriteText(dir.File("local.txt"), "vless://u@h:1?a=b#DE%20Frankfurt\nss://x#Other\n");
  LocalProfileEntity local;
  local.id = "l";
  local.populated_headers = Headers();
  auto named = Parsed(local, QString::fromStdString(dir.File("local.txt")));
  EXPECT_EQ(model::NameOf(named), "DE Frankfurt");
  // Even without any header the override must be set and hold some text.
  EXPECT_FALSE(std::get<LocalProfileEntity>(named).profile_override->empty());
}

// Lines are tried in order until one gives a name, so text that is no URL and the https link are
// passed over. Schemes match in any letter case. The vless link is named by its decoded fragment,
// but the vmess row ignores "Label" and gives the protocol's name.
TEST(ProfileParserParseTest, ProtocolNames) {
  struct Case {
    std::string content, name;
  } cases[] = {
      {"x\n[Interface]\nPrivateKey = k", "WireGuard"},
      {"vless://u@h:1#DE%20Frankfurt", "DE Frankfurt"},
      {"vmess://abc#Label", "VMess"},
      {"not a url\nTROJAN://p@h:1", "Trojan"},
      {"hy2://h:1\r\nss://x", "Hysteria2"},
      {"https://a.example/#Web\nwg://h:1", "WireGuard"},
      {"{\"outbounds\": []}", "Unknown"},
      {"", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfileParser::protocol(c.content), c.name) << c.content;
}

TEST(ProfileParserParseTest, SubscriptionUsage) {
  // A zero total or expire does not come back as zero but as a fixed large figure.
  auto info = ProfileParser::parseSubscriptionInfo("upload=1; download=2; total=0; expire=0");
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->upload, 1);
  EXPECT_EQ((*info)->download, 2);
  EXPECT_EQ((*info)->total, 920233720369);
  EXPECT_EQ((*info)->expire.toSecsSinceEpoch(), 92233720368);

  // Fractions are cut off, so 1.9 becomes 1, and exponents are understood: 3e9 becomes 3000000000,
  // which needs more than 32 bits.
  auto reals =
      ProfileParser::parseSubscriptionInfo("upload=1.9; download=2; total=3e9; expire=1700000000");
  ASSERT_TRUE(reals.ok() && reals->has_value());
  EXPECT_EQ((*reals)->upload, 1);
  EXPECT_EQ((*reals)->total, 3000000000);
  EXPECT_EQ((*reals)->expire.toSecsSinceEpoch(), 1700000000);

  // A total that is no number is treated like zero, and an empty expire does not spoil the rest.
  // The space after each semicolon is optional.
  auto words = ProfileParser::parseSubscriptionInfo("upload=1;download=2;total=x;expire=");
  ASSERT_TRUE(words.ok() && words->has_value());
  EXPECT_EQ((*words)->total, 920233720369);

  // These inputs are well-formed but unusable, so the result is ok and empty. In the last one the
  // second upload replaces the first, and "y" is no number.
  for (const char* none : {"upload=1; download=2", "upload=x; download=2; total=1; expire=1",
                           "upload=1; download=2; total=3; upload=y; expire=4"}) {
    auto result = ProfileParser::parseSubscriptionInfo(none);
    ASSERT_TRUE(result.ok()) << none;
    EXPECT_FALSE(result->has_value()) << none;
  }
  // A part without "=" is an error, including the empty part after a trailing semicolon. An expire
  // more than 8640000000000 seconds from zero in either direction is an error too, while the limit
  // itself is accepted further down.
  for (const char* bad : {"upload=1; download=2; total=3; expire=4;", "upload",
                          "upload=1; download=2; total=3; expire=8640000000001",
                          "upload=1; download=2; total=3; expire=-8640000000001"}) {
    EXPECT_FALSE(ProfileParser::parseSubscriptionInfo(bad).ok()) << bad;
  }
  EXPECT_TRUE(
      ProfileParser::parseSubscriptionInfo("upload=1; download=2; total=3; expire=8640000000000")
          .ok());

  // Provider links come with usage figures only, and only when they are URLs.
  auto profile = Parsed(Remote(
      "https://a.example/x", {{"subscription-userinfo", "upload=1; download=2; total=3; expire=4"},
                              {"support-url", "https://help.example/x"},
                              {"profile-web-page-url", "not a url"}}));
  const auto& sub = std::get<RemoteProfileEntity>(profile).sub_info;
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->support_url, "https://help.example/x");
  EXPECT_EQ(sub->web_page_url, std::nullopt);
  // An error from parseSubscriptionInfo fails the whole profile; the usage figures are not just
  // left out.
  EXPECT_TRUE(
      ParseFails(Remote("https://a.example/x",
                        {{"subscription-userinfo", "upload=1; download=2; total=3; expire=4;"}})));
}

// The user's hours beat the header unless they are 0, so 12 with 0 gives 12 and 12 with 3 gives 3.
// Disabling automatic updates removes the options altogether, whatever the two values say.
TEST(ProfileParserParseTest, IntervalAndOverride) {
  struct Case {
    std::optional<std::string> header;
    std::optional<int64_t> user_hours;
    bool disabled;
    std::optional<int64_t> hours;  // none: no options
  } cases[] = {
      {"12", 0, false, 12},
      {"12", 3, false, 3},
      {"12", 3, true, std::nullopt},
      {std::nullopt, std::nullopt, false, std::nullopt},
      {" 5 ", std::nullopt, false, 5},
  };
  for (const auto& c : cases) {
    Headers headers;
    if (c.header) headers["profile-update-interval"] = *c.header;
    UserOverride user;
    user.update_interval = c.user_hours;
    user.is_auto_update_disable = c.disabled;
    auto profile = Parsed(Remote("https://a.example/x", headers, user));
    const auto& options = std::get<RemoteProfileEntity>(profile).options;
    if (!c.hours) {
      EXPECT_FALSE(options.has_value());
    } else {
      ASSERT_TRUE(options.has_value());
      EXPECT_EQ(options->update_interval, std::chrono::hours(*c.hours));
    }
  }
  // The last value is the largest int64, so fitting the type is not enough to be accepted.
  for (const char* bad : {"1.5", "x", "9223372036854775807"}) {
    EXPECT_TRUE(ParseFails(Remote("https://a.example/x", {{"profile-update-interval", bad}})))
        << bad;
  }

  // The deduced return type is a value, so the string is copied out before the local profile is
  // destroyed. The dereference needs parse to have set an override.
  auto override_of = [](Headers headers, std::optional<UserOverride> user = std::nullopt) {
    auto profile = Parsed(Remote("https://a.example/x", std::move(headers), std::move(user)));
    return *std::get<RemoteProfileEntity>(profile).profile_override;
  };
  // Only lower-case "true" switches a feature on; "TRUE" leaves the override an empty object.
  EXPECT_EQ(override_of({{"enable-warp", "TRUE"}}), "{}");
  // One enable-warp header fills both the warp and the warp2 section. The comparison is on text,
  // so the order of the keys matters as well.
  EXPECT_EQ(
      override_of({{"enable-warp", "true"}, {"enable-fragment", "true"}}),
      R"({"warp":{"enable":true,"mode":"warp_over_proxy"},)"
      R"("warp2":{"enable":true,"mode":"warp_over_proxy"},"tls-tricks":{"enable-fragment":true}})");
  UserOverride fragment;
  fragment.enable_fragment = true;
  EXPECT_EQ(override_of({}, fragment), R"({"tls-tricks":{"enable-fragment":true}})");
}

TEST(ProfileParserParseTest, OverrideMergeUsesTheSettingsMerge) {
  // Objects merge key by key, so port keeps its 0 while enable changes. Lists are replaced whole:
  // [1,2] with [3] gives [3].
  Json options = Json::parse(R"({"warp":{"enable":false,"port":0},"list":[1,2]})");
  auto merged =
      ProfileParser::applyProfileOverride(options, R"({"warp":{"enable":true},"list":[3]})");
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->dump(), R"({"warp":{"enable":true,"port":0},"list":[3]})");
  // An empty array counts as no changes, but an array with content is refused.
  EXPECT_EQ(ProfileParser::applyProfileOverride(options, "[]")->dump(), options.dump());
  EXPECT_FALSE(ProfileParser::applyProfileOverride(options, R"([{"a":1}])").ok());
}

TEST(LocalHostTest, LoopbackAndLinkLocalAddresses) {
  struct Case {
    const char* host;
    bool loopback, link_local;
  } cases[] = {
      {"127.0.0.1", true, false},
      {"127.8.0.1", true, false},
      {"localhost", true, false},
      {"LOCALHOST", true, false},
      {"a.localhost", true, false},
      {"::1", true, false},
      {"[::1]", true, false},
      {"0.0.0.0", true, false},
      {"::", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"169.254.169.254", false, true},
      {"fe80::1", false, true},
      {"::ffff:169.254.1.1", false, true},
      {"example.com", false, false},
      {"10.0.0.1", false, false},
      {"2001:db8::1", false, false},
      {"127.example", false, false},
      // Address literals in the forms the system's resolver (and so the download) reads.
      {"127.1", true, false},
      {"0x7f.1", true, false},
      {"2130706433", true, false},
      {"169.254.1", false, true},
      {"fe80::1%eth0", false, true},
      {"[fe80::1%25eth0]", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
    EXPECT_EQ(IsLinkLocalHost(c.host), c.link_local) << c.host;
  }
}

}  // namespace
}  // namespace app::features::profile::data
