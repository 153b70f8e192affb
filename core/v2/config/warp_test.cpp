/*
 * Checks how WARP identities become WireGuard outbounds, first through the small parsing rules,
 * then through generating and patching single outbounds, and last through whole config builds. The
 * fixture gives each of its tests an empty working folder and build settings wired to a fake
 * account client, so nothing is registered over the network. Tests steer the fake through its
 * flags and read its counters to see whether an identity came from the options, from the stored
 * table or from a new registration. Results are compared as JSON, the form in which an outbound
 * leaves the build.
 */
#include "core/v2/config/warp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/v2/config/warp_test_support.h"
#include "core/v2/db/table.h"
#include "tarvex/testing/files_test_support.h"

namespace core::v2::config {
namespace {

using tarvex::option::Json;
using tarvex::option::Outbound;

struct WarpFixture : ::testing::Test {
  void SetUp() override {
    old_dir_ = std::filesystem::current_path();
    // Has to come before any build, because the table opens its store relative to the current
    // directory; otherwise credentials would land in the folder the test runner was started from
    // and be found again by a later run.
    std::filesystem::current_path(dir_.path());  // the credentials table lives in ./data
    settings_ = DefaultBuildSettings();
    // Replaces the default check so that the outcome does not depend on name resolution:
    // blocked.test is the one blocked host.
    settings_.is_blocked_domain = [](std::string_view host) { return host == "blocked.test"; };
    // The fake is shared between fixture and settings, so a flag that a test sets on client_ later
    // still affects calls made with settings_.
    settings_.warp_client = client_;
  }
  // Leaves the temporary folder before dir_ is destroyed, as members go away after TearDown has
  // run.
  void TearDown() override { std::filesystem::current_path(old_dir_); }

  Json Object(const Outbound& outbound) { return *outbound.MarshalJSON(); }
  // Uses EXPECT because gtest's fatal ASSERT macros work only in functions returning void.
  Outbound Read(std::string_view text) {
    Outbound outbound;
    auto tree = tarvex::option::ParseJson(text);
    EXPECT_TRUE(tree.ok());
    tarvex::option::JsonPath path;
    Status s = tarvex::option::ReadValue(*tree, outbound, path);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return outbound;
  }
  // A build of `profile` with `settings` laid over the defaults.
  tarvex::Result<Json> Build(std::string_view options_text, std::string_view profile) {
    // Each stage hands its error back instead of failing the test, so a caller can check the
    // message. The options start from the defaults on every call, so nothing written into them by
    // one build reaches the next.
    QuarnVPNOptions options = DefaultQuarnVPNOptions();
    Status applied = ApplyQuarnVPNOptionsJSON(&options, options_text);
    if (!applied.ok()) return applied.error();
    auto parsed = tarvex::option::ParseOptions(profile);
    if (!parsed.ok()) return parsed.error();
    TVX_ASSIGN_OR_RETURN(std::string text, BuildConfigJson(options, *parsed, settings_));
    return *tarvex::option::ParseJson(text);
  }
  static const Json& Tagged(const Json& list, std::string_view tag) {
    for (const Json& item : list)
      if (item.value("tag", "") == tag) return item;
    // Static because the function returns a reference, which must stay valid after the call when
    // no item matched. ADD_FAILURE marks the test failed but lets it run on.
    static const Json kNone;
    ADD_FAILURE() << "no outbound tagged " << tag;
    return kNone;
  }

  using Status = tarvex::Status;
  tarvex::testing::TempDir dir_;
  std::filesystem::path old_dir_;
  std::shared_ptr<testing::FakeWarpClient> client_ = std::make_shared<testing::FakeWarpClient>();
  BuildSettings settings_;
};

// The first three decoded bytes count, and anything shorter gives zeros. "AQIDBA==" decodes to 1,
// 2, 3, 4 and keeps 1, 2, 3, while "//8=" holds two bytes and yields 0, 0, 0. A bad character or
// missing padding after the first four characters does no harm, but "AQ*D" breaks inside the first
// three bytes and gives zeros.
TEST(WarpRulesTest, ReservedBytesFromTheClientId) {
  struct Case {
    std::string_view id;
    std::array<uint8_t, 3> bytes;
  } cases[] = {
      {"////", {255, 255, 255}}, {"//8=", {0, 0, 0}},       {"AQID", {1, 2, 3}},
      {"AQIDBA==", {1, 2, 3}},   {"AQIDBA*=", {1, 2, 3}},   {"AQ*D", {0, 0, 0}},
      {"", {0, 0, 0}},           {"AQIDBAU", {1, 2, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReservedBytes(c.id), c.bytes) << c.id;
}

// An id of 26 characters is itself the key. One of 29 characters gives its last 26 if the third
// character is an underscore; with 28 characters, or with "abc" in front, the key is empty.
TEST(WarpRulesTest, LicenceKeyOfTheIdentityId) {
  const std::string key26(26, 'k');
  const std::string long_id = "ab_" + std::string(26, 'z');
  struct Case {
    std::string id, key;
  } cases[] = {
      {key26, key26},           {long_id, std::string(26, 'z')},
      {"p1", ""},               {"ab_" + std::string(25, 'z'), ""},  // 28 characters
      {"abc" + std::string(26, 'z'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LicenceKeyOfId(c.id), c.key) << c.id;
}

TEST_F(WarpFixture, GeneratedOutboundAndItsDefaults) {
  WarpWireguardConfig config{"cHJpdmF0ZQ==", "172.16.0.2", "2606:4700::2", "cGVlcg==", "////"};
  // No server and port 0 leave the "auto4" placeholder in place, since generating does not pick an
  // endpoint. Fake packet ranges appear although none was passed, because the mode "m" is set.
  auto out = GenerateWarpTarvex("", 0, "", "", "", config, "m", settings_);
  ASSERT_TRUE(out.ok()) << out.error().message();
  Json o = Object(*out);
  EXPECT_EQ(o["type"], "wireguard");
  EXPECT_EQ(o["tag"], "WARP");
  EXPECT_EQ(o["server"], "auto4");
  EXPECT_EQ(o["mtu"], 1330);
  EXPECT_EQ(o["reserved"], "////");  // [255, 255, 255] as base64
  // The config holds bare addresses; generating adds the prefix lengths, /24 for IPv4 and /128 for
  // IPv6.
  EXPECT_EQ(o["local_address"], Json::parse(R"(["172.16.0.2/24","2606:4700::2/128"])"));
  EXPECT_EQ(o["fake_packets"], "1-3");
  EXPECT_EQ(o["fake_packets_size"], "10-30");
  EXPECT_EQ(o["fake_packets_delay"], "10-30");
  EXPECT_EQ(o["fake_packets_mode"], "m");

  // Same credentials with an empty mode: the fake packet fields are left out and a given server is
  // kept as it is.
  Json plain = Object(*GenerateWarpTarvex("1.2.3.4", 9, "", "", "", config, "", settings_));
  EXPECT_FALSE(plain.contains("fake_packets"));
  EXPECT_EQ(plain["server"], "1.2.3.4");

  // A config without credentials is an error, not an outbound with empty keys.
  EXPECT_FALSE(GenerateWarpTarvex("", 0, "", "", "", WarpWireguardConfig{}, "", settings_).ok());
}

TEST_F(WarpFixture, PlaceholdersAndEndpointsInAMainBuild) {
  QuarnVPNOptions options;
  // With credentials already in the options, patching uses them, which is why the registration
  // count is still 0 further down.
  options.warp.wireguard_config = {"cHJpdmF0ZQ==", "10.0.0.2", "fd00::2", "cGVlcg==", "AQID"};

  Outbound p1 = Read(R"({"type":"custom","tag":"W","warp":{"key":"p1","host":""}})");
  ASSERT_TRUE(PatchWarp(p1, &options, true, settings_).ok());
  Json o = Object(p1);
  EXPECT_EQ(o["type"], "wireguard");
  EXPECT_EQ(o["tag"], "W");
  EXPECT_EQ(o["server"], "192.0.2.7");
  EXPECT_EQ(o["server_port"], 2408);
  EXPECT_EQ(o["private_key"], "cHJpdmF0ZQ==");
  // Patching writes to the options too: the identity's key becomes the WARP id. This is why
  // PatchWarp takes a pointer to them.
  EXPECT_EQ(options.warp.id, "p1");
  EXPECT_EQ(client_->registrations, 0);

  // Behind a detour: MTU 1280 and no fake packets; a blocked server gets an endpoint, auto6 a
  // v6 one; a name that resolves stays.
  struct Case {
    std::string text;
    std::string server;
    // The 1280 shows up where the outbound brings no MTU of its own. The placeholder is generated
    // with 1330 and the third case states 1400, and both values stay.
    int mtu;
  } cases[] = {
      {R"({"type":"custom","tag":"W","warp":{"key":"p1","host":"auto6","port":7,"detour":"x"}})",
       "2001:db8::7", 1330},
      {R"({"type":"wireguard","tag":"W","server":"blocked.test","server_port":7,"detour":"x",
           "local_address":"10.0.0.2/32","private_key":"k","peer_public_key":"p",
           "fake_packets":"1-3"})",
       "192.0.2.7", 1280},
      {R"({"type":"wireguard","tag":"W","server":"ok.test","server_port":7,"detour":"x",
           "local_address":"10.0.0.2/32","private_key":"k","peer_public_key":"p","mtu":1400})",
       "ok.test", 1400},
  };
  for (const Case& c : cases) {
    Outbound out = Read(c.text);
    ASSERT_TRUE(PatchWarp(out, &options, true, settings_).ok()) << c.text;
    Json patched = Object(out);
    EXPECT_EQ(patched["server"], c.server) << c.text;
    // Replacing a blocked or automatic server leaves a port that was given alone: 7 stays and the
    // fake's 2408 is not used.
    EXPECT_EQ(patched["server_port"], 7) << c.text;
    EXPECT_EQ(patched["detour"], "x") << c.text;
    EXPECT_EQ(patched["mtu"], c.mtu) << c.text;
    EXPECT_FALSE(patched.contains("fake_packets")) << c.text;
  }
}

TEST_F(WarpFixture, IdentityPlaceholdersWaitForTheBuildLicenceKeysRegister) {
  QuarnVPNOptions options;
  const std::string p2 = R"({"type":"custom","tag":"W","warp":{"key":"p2"}})";
  Outbound outside = Read(p2);
  // With the main-build flag false, or with null options as in the next call, patching succeeds
  // but leaves the identity placeholder as custom, and no device is registered.
  ASSERT_TRUE(PatchWarp(outside, &options, false, settings_).ok());
  EXPECT_EQ(outside.type, "custom");
  Outbound no_options = Read(p2);
  ASSERT_TRUE(PatchWarp(no_options, nullptr, true, settings_).ok());
  EXPECT_EQ(no_options.type, "custom");
  EXPECT_EQ(client_->registrations, 0);

  // A licence key needs no options, so it registers at once, even outside the build. Port 70000
  // does not fit in 16 bits and comes out as 0, the same as no port.
  Outbound licensed = Read(R"({"type":"custom","tag":"L","warp":{"key":"LICENCE","port":70000}})");
  ASSERT_TRUE(PatchWarp(licensed, nullptr, false, settings_).ok());
  Json o = Object(licensed);
  EXPECT_EQ(o["type"], "wireguard");
  EXPECT_EQ(o["server"], "auto4");  // endpoints are picked in the build
  // Read with a default because a zero port may be absent from the JSON.
  EXPECT_EQ(o.value("server_port", 0), 0);
  EXPECT_EQ(client_->registrations, 1);

  // The fake fails before it counts, and PatchWarp passes the client's message on without a prefix
  // of its own.
  client_->fail = true;
  Outbound failing = Read(R"({"type":"custom","tag":"L","warp":{"key":"LICENCE"}})");
  auto s = PatchWarp(failing, nullptr, false, settings_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "warp api: register: status 500 Internal Server Error");

  client_->fail = false;
  // Here the registration itself succeeds, but an identity without a peer cannot form a WireGuard
  // outbound, so it is reported as a separate error.
  client_->no_peers = true;
  Outbound lonely = Read(R"({"type":"custom","tag":"L","warp":{"key":"LICENCE"}})");
  EXPECT_EQ(PatchWarp(lonely, nullptr, false, settings_).error().message(),
            "warp: registration answer has no peer");
}

TEST_F(WarpFixture, OldDeviceGoesOnlyOnceANewOneIsRegistered) {
  // An empty licence key makes the fake answer with a free account, which the info text reflects.
  // The old device is deleted once, after the new identity is in hand.
  auto info = GenerateWarpInfo("", "old-device", "old-token", settings_);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->info, "Warp+ enabled: false\n\nAccount type: free\n");
  EXPECT_EQ(info->config.peer_public_key, "cGVlci1wdWJsaWMta2V5LW9mLXRoZS1zZXJ2aWNlISE=");
  EXPECT_EQ(client_->deletions, 1);
  EXPECT_TRUE(GenerateWarpInfo("", "old-device", "", settings_).ok());  // no token: kept
  EXPECT_EQ(client_->deletions, 1);
  client_->fail = true;
  EXPECT_FALSE(GenerateWarpInfo("", "old-device", "old-token", settings_).ok());
  client_->fail = false;
  // A registration without a peer counts as failed as well, so the check for a peer must come
  // before the deletion. The count stays at 1 through both failures, and the user keeps a working
  // device.
  client_->no_peers = true;
  EXPECT_FALSE(GenerateWarpInfo("", "old-device", "old-token", settings_).ok());
  EXPECT_EQ(client_->deletions, 1);
}

TEST_F(WarpFixture, CredentialsAreRegisteredOnceAndKeptInTheTable) {
  const std::string options = R"({"warp":{"enable":true,"mode":"proxy_over_warp","id":"main"}})";
  const std::string profile = R"({"outbounds":[{"type":"direct","tag":"A"}]})";
  // The first pass registers and stores the identity under "main"; the second starts from the same
  // text without credentials and must find them in the table. Without the stored record the count
  // below would be 2.
  for (int i = 0; i < 2; ++i) {
    auto built = Build(options, profile);
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(Tagged((*built)["outbounds"], kTagWarp)["private_key"],
              "cHJpdmF0ZS1rZXktb2YtdGhlLWZha2UtZGV2aWNlISE=");
  }
  EXPECT_EQ(client_->registrations, 1);
  // Reads the record directly: the suffix 1 in "dev-1" and "token-1" shows that it came from the
  // first registration.
  auto stored = db::GetTable<WarpRecord>().Get(std::string("main"));
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->Value.account.account_id, "dev-1");
  EXPECT_EQ(stored->Value.account.access_token, "token-1");
  EXPECT_EQ(stored->Value.wireguard_config.client_id, "AQID");
}

TEST_F(WarpFixture, ChainingModesAndThePreCheck) {
  // The value of wireguard-config is a string that itself contains JSON, hence the escaped quotes.
  // Supplying it keeps these builds from registering.
  const std::string creds =
      R"("wireguard-config":"{\"private-key\":\"cHJpdmF0ZQ==\",\"local-address-ipv4\":\"10.0.0.2\",\"local-address-ipv6\":\"fd00::2\",\"peer-public-key\":\"cGVlcg==\",\"client-id\":\"AQID\"}")";
  // V has no detour, D already goes through V, and X is an xray outbound; each is treated
  // differently when WARP is put underneath.
  const std::string profile = R"({"outbounds":[
      {"type":"vless","tag":"V","server":"v.test","server_port":443,"uuid":"u"},
      {"type":"vless","tag":"D","server":"v.test","server_port":443,"uuid":"u","detour":"V"},
      {"type":"xray","tag":"X","xconfig":{"outbounds":[]}}]})";

  // Proxies run over WARP: V gains a detour to it, while D keeps V and so reaches WARP as D, V,
  // WARP, direct. Overwriting D's detour would cut V out of its chain.
  auto under = Build(R"({"warp":{"enable":true,"mode":"proxy_over_warp",)" + creds + "}}", profile);
  ASSERT_TRUE(under.ok()) << under.error().message();
  const Json& list = (*under)["outbounds"];
  EXPECT_EQ(list[2]["tag"], kTagWarp);
  EXPECT_EQ(list[2]["detour"], kTagDirect);
  EXPECT_EQ(Tagged(list, "V")["detour"], kTagWarp);
  EXPECT_EQ(Tagged(list, "D")["detour"], "V");
  EXPECT_FALSE(Tagged(list, "X").contains("detour"));
  EXPECT_EQ((*under)["route"]["final"], kTagSelect);

  // The reverse order: WARP dials through the kTagSelect outbound and becomes the final route, so
  // the proxies themselves must not detour to WARP, which would close a loop.
  auto over = Build(R"({"warp":{"enable":true,"mode":"warp_over_proxy",)" + creds + "}}", profile);
  ASSERT_TRUE(over.ok()) << over.error().message();
  EXPECT_EQ(Tagged((*over)["outbounds"], kTagWarp)["detour"], kTagSelect);
  EXPECT_FALSE(Tagged((*over)["outbounds"], "V").contains("detour"));
  EXPECT_EQ((*over)["route"]["final"], kTagWarp);

  // The profile's own first identity: no second WARP outbound.
  auto own = Build(R"({"warp":{"enable":true,"mode":"warp_over_proxy",)" + creds + "}}",
                   R"({"outbounds":[{"type":"custom","tag":"W","warp":{"key":"p1"}}]})");
  ASSERT_TRUE(own.ok()) << own.error().message();
  // Since W already carries the identity, a generated WARP outbound would duplicate it, and the
  // final route stays on kTagSelect despite the warp_over_proxy mode.
  for (const Json& item : (*own)["outbounds"]) EXPECT_NE(item["tag"], kTagWarp);
  EXPECT_EQ(Tagged((*own)["outbounds"], "W")["type"], "wireguard");
  EXPECT_EQ((*own)["route"]["final"], kTagSelect);
  EXPECT_EQ(client_->registrations, 0);
}

TEST_F(WarpFixture, RegistrationFailureFailsTheBuild) {
  client_->fail = true;
  // No credentials are given, so the build has to register, and the client's error must stop it
  // rather than yield a config without WARP.
  auto built = Build(R"({"warp":{"enable":true,"mode":"warp_over_proxy"}})", "{}");
  ASSERT_FALSE(built.ok());
  EXPECT_TRUE(built.error().message().starts_with("failed to generate warp config: "))
      << built.error().message();

  // WARP is not enabled by the options here, yet the licence placeholder still registers while
  // being patched. The error names the outbound by tag and original type, L and custom.
  auto placeholder = Build("", R"({"outbounds":[{"type":"custom","tag":"L","warp":{"key":"K"}}]})");
  ASSERT_FALSE(placeholder.ok());
  EXPECT_EQ(placeholder.error().message(),
            "error patching outbound[L][custom]: warp api: register: status 500 Internal Server "
            "Error");
}

}  // namespace
}  // namespace core::v2::config
