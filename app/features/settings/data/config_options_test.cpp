/*
 * Checks the options against a real preferences file in a temporary folder, from stored value to
 * settings JSON. The fixture creates the store and the options on first use, so a test can put
 * values in the store before any option reads them. Both share one store, which lets a test update
 * through an option and then look at what was stored. A log recorder shows whether a bad value was
 * reported or passed over silently. The last test drives the repository with JSON overrides and
 * with a reader that fails.
 */
#include "app/features/settings/data/config_options.h"

#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/testing/log_recorder.h"

namespace app::features::settings::data {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using model::OptionalRange;

// The option preferences over a store in a temporary folder.
class option_prefs : public ::testing::Test {
 protected:
  // Loads once and then hands out the same store, so values set here are the ones `Options()`
  // sees.
  std::shared_ptr<prefs::PreferencesStore> Store() {
    if (!store_) store_ = *prefs::PreferencesStore::Load(dir_.filePath("preferences.json"));
    return store_;
  }
  ConfigOptions& Options() {
    if (!options_) options_ = std::make_unique<ConfigOptions>(Store());
    return *options_;
  }
  bool Warned(const std::string& key) const {
    for (const std::string& line : log_.lines()) {
      // The brackets around the key keep a warning for "warp-noise-size" from counting as one for
      // "warp-noise".
      if (line.find("error getting preference[" + key + "]: ") != std::string::npos) return true;
    }
    return false;
  }

  // Declared first so that the folder is removed only after the store and the options are gone.
  QTemporaryDir dir_;
  app::testing::ScopedLogRecorder log_;
  std::shared_ptr<prefs::PreferencesStore> store_;
  std::unique_ptr<ConfigOptions> options_;
};

// Key order is part of the check: a sorted object would begin with "allow-connection-from-lan",
// not "region".
TEST_F(option_prefs, DefaultsMakeTheSettingsJson) {
  model::Json json = Options().TarvexConfigOptions().ToJson();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "region", "balancer-strategy", "block-ads", "use-xray-core-when-possible",
                      "execute-config-as-is", "log-level", "resolve-destination", "ipv6-mode",
                      "remote-dns-address", "remote-dns-domain-strategy", "direct-dns-address",
                      "direct-dns-domain-strategy", "mixed-port", "tproxy-port", "direct-port",
                      "redirect-port", "tun-implementation", "mtu", "strict-route",
                      "connection-test-url", "url-test-interval", "enable-clash-api",
                      "clash-api-port", "enable-tun", "set-system-proxy", "bypass-lan",
                      "allow-connection-from-lan", "enable-fake-dns", "independent-dns-cache",
                      "rules", "tls-tricks", "warp", "warp2", "force-hysteria2-obfs"}));
  EXPECT_EQ(json["set-system-proxy"], true);
  EXPECT_EQ(json["enable-tun"], false);
  // In seconds, although the option itself holds milliseconds.
  EXPECT_EQ(json["url-test-interval"], 600);
  EXPECT_EQ(json["rules"], model::Json::array());
  EXPECT_EQ(json["direct-dns-address"], "1.1.1.1");
  EXPECT_EQ(json["tls-tricks"].dump(),
            R"({"enable-fragment":false,"fragment-size":"10-30","fragment-sleep":"2-8",)"
            R"("mixed-sni-case":false,"enable-padding":false,"padding-size":"1-1500"})");
  // Equal by default because both accounts are empty and the noise settings are common to the two.
  EXPECT_EQ(json["warp"], json["warp2"]);
  EXPECT_EQ(json["warp"]["license-key"], "");
}

TEST_F(option_prefs, DirectDnsDefaultFollowsTheRegionWhenFirstRead) {
  // Written before the first `Options()` call, so the region is already "cn" when the direct DNS
  // default is worked out.
  ASSERT_TRUE(Store()->Set("region", QString("cn")).ok());
  EXPECT_EQ(Options().directDnsAddress().Read(), "223.5.5.5");
  // The new region must not move a default that has already been read.
  Options().region().Notifier().Update(model::Region::kIr);
  EXPECT_EQ(Options().directDnsAddress().Read(), "223.5.5.5");
}

// A stored value, what the settings JSON shows for it, and whether reading it warns.
TEST_F(option_prefs, StoredValuesRead) {
  // `json_path` is a JSON pointer and needs its leading slash, while `key` is the store key.
  struct Case {
    std::string key;
    prefs::PreferenceValue stored;
    std::string json_path;
    model::Json want;
    bool warns;
  };
  // The rows separate silent fallback from reported fallback. A port of the right kind but out of
  // range, such as 70000, gives 12334 without a warning; the text "2080" gives the same 12334 with
  // one, because its kind is wrong. Enum text that cannot be mapped warns too, except for the
  // service mode, where "other" falls back quietly. For the malformed range "1-2-3" the result is
  // the default 1-3.
  const Case cases[] = {
      {"mixed-port", int64_t{70000}, "/mixed-port", 12334, false},
      {"mixed-port", int64_t{0}, "/mixed-port", 12334, false},
      {"mixed-port", QString("2080"), "/mixed-port", 12334, true},
      {"mixed-port", int64_t{2080}, "/mixed-port", 2080, false},
      {"windows-beta-service-mode-v1", QString("proxy"), "/set-system-proxy", true, false},
      {"windows-beta-service-mode-v1", QString("vpn"), "/enable-tun", true, false},
      {"windows-beta-service-mode-v1", QString("other"), "/set-system-proxy", true, false},
      {"balancer-strategy", QString("roundRobin"), "/balancer-strategy", "round-robin", true},
      {"balancer-strategy", QString("sticky-sessions"), "/balancer-strategy", "sticky-sessions",
       false},
      {"ipv6-mode", QString("disable"), "/ipv6-mode", "ipv4_only", true},
      {"region", QString("xx"), "/region", "other", true},
      {"log-level", QString("debug"), "/log-level", "debug", false},
      {"warp-detour-mode", QString("proxyOverWarp"), "/warp/mode", "proxy_over_warp", false},
      {"tls-fragment-size", QString(""), "/tls-tricks/fragment-size", "10-30", true},
      {"tls-fragment-size", QString("5"), "/tls-tricks/fragment-size", "5", false},
      {"warp-noise", QString(""), "/warp2/noise", "", false},
      {"warp-noise", QString("1-2-3"), "/warp/noise", "1-3", true},
      {"url-test-interval", int64_t{90}, "/url-test-interval", 90, false},
      {"warp2s-license-key", QString("L2"), "/warp2/license-key", "L2", false},
  };
  for (const Case& c : cases) {
    // The options hold the store as well, so both must be dropped before the next row can load a
    // fresh one.
    store_.reset();
    options_.reset();
    // Rows repeat keys: the text "2080" warns for "mixed-port" and the next row expects no warning
    // for that same key, so old lines must go.
    log_.Clear();
    // Keeps an earlier row's values from being loaded again. On the first pass there may be no
    // file, and the failed removal does not matter.
    QFile::remove(dir_.filePath("preferences.json"));
    ASSERT_TRUE(Store()->Set(c.key, c.stored).ok());
    model::Json json = Options().TarvexConfigOptions().ToJson();
    const std::string name = c.key + " " + c.json_path;
    EXPECT_EQ(json.at(model::Json::json_pointer(c.json_path)), c.want) << name;
    EXPECT_EQ(Warned(c.key), c.warns) << name;
  }
}

TEST_F(option_prefs, UpdatesAreValidated) {
  ConfigOptions& o = Options();
  EXPECT_EQ(o.warpPort().Read(), 0);
  o.warpPort().Notifier().Update(0);
  // Reading would give 0 whether or not the update was taken, so only the missing key shows that
  // it was refused.
  EXPECT_FALSE(Store()->Contains("warp-port"));
  o.warpPort().Notifier().Update(2408);
  EXPECT_EQ(o.warpPort().Read(), 2408);
  o.warpPort().Notifier().Reset();
  EXPECT_EQ(o.warpPort().Read(), 0);

  o.mixedPort().Notifier().Update(70000);
  EXPECT_EQ(o.mixedPort().Read(), 12334);
  EXPECT_FALSE(Store()->Contains("mixed-port"));

  struct UrlCase {
    QString url;
    bool stored;
  };
  for (const UrlCase& c : {UrlCase{"   ", false}, UrlCase{"word", false},
                           UrlCase{" HTTP://Example.com/x ", true}}) {
    o.connectionTestUrl().Notifier().Update(c.url);
    // A refused address leaves the previous value in place, which differs from `c.url`. The
    // accepted one must come back unchanged, spaces and capitals included.
    EXPECT_EQ(o.connectionTestUrl().Read() == c.url, c.stored) << c.url.toStdString();
  }
  o.remoteDnsAddress().Notifier().Update(" ");
  EXPECT_EQ(o.remoteDnsAddress().Read(), "tcp://8.8.8.8");

  o.urlTestInterval().Notifier().Update(std::chrono::milliseconds(90900));
  // 90.9 seconds is cut to 90, not rounded to 91. `std::get` also requires the stored value to be
  // an integer.
  EXPECT_EQ(std::get<int64_t>(*Store()->Get("url-test-interval")), 90);
  EXPECT_FALSE(ConfigOptions::hasExperimentalFeatures());
}

TEST_F(option_prefs, RecordIsRebuiltOnEveryChange) {
  std::vector<model::TarvexConfigOption> seen;
  auto handle = Options().ListenTarvexConfigOptions(
      [&](const model::TarvexConfigOption& o) { seen.push_back(o); });
  // One update must give one call, even though the value lands in both `warp` and `warp2`.
  Options().warpNoise().Notifier().Update(OptionalRange{4, 5});
  Options().serviceMode().Notifier().Update(model::ServiceMode::kProxy);
  // Stops the test here on a wrong count, since the next lines index into `seen`.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].warp.noise, (OptionalRange{4, 5}));
  EXPECT_EQ(seen[0].warp2.noise, (OptionalRange{4, 5}));
  EXPECT_FALSE(seen[1].enable_tun);
  // The default mode has this flag on, so its being off shows that the record was rebuilt with the
  // new mode.
  EXPECT_FALSE(seen[1].set_system_proxy);
  // fragment-packets never reaches the record.
  Options().fragmentPackets().Notifier().Update("1-2");
  EXPECT_EQ(seen.size(), 2u);
  handle.reset();
  Options().blockAds().Notifier().Update(true);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(option_prefs, PreferenceTableImportsAndResets) {
  const auto& table = Options().preferences();
  ASSERT_EQ(table.size(), 48u);
  EXPECT_EQ(table.front().key, "region");
  EXPECT_EQ(table.back().key, "warp2.wireguard-config");
  EXPECT_EQ(ConfigOptions::privatePreferencesKeys().size(), 8u);
  // Returns a copy of the handle. An unknown key marks the test as failed and yields the first
  // entry, so that there is still something to return.
  auto find = [&](const std::string& key) {
    for (const auto& h : table) {
      if (h.key == key) return h;
    }
    ADD_FAILURE() << key;
    return table.front();
  };
  // The key is the JSON place but the value is in stored form, so "proxyOverWarp" is right and
  // "proxy_over_warp" is not.
  EXPECT_TRUE(find("warp.mode").update_raw(QString("proxyOverWarp")));
  EXPECT_EQ(Options().warpDetourMode().Read(), model::WarpDetourMode::kProxyOverWarp);
  // Refused in mapping, as no strategy has this text; the next line is refused for its kind, being
  // text for an integer option.
  EXPECT_FALSE(find("balancer-strategy").update_raw(QString("roundRobin")));
  EXPECT_FALSE(find("mixed-port").update_raw(QString("1")));
  EXPECT_TRUE(find("tls-tricks.fragment-size").update_raw(QString("3-4")));
  EXPECT_EQ(Options().tlsFragmentSize().Read(), (OptionalRange{3, 4}));
  find("tls-tricks.fragment-size").reset();
  EXPECT_EQ(Options().tlsFragmentSize().Read(), (OptionalRange{10, 30}));
}

TEST_F(option_prefs, FullOptionsOverrided) {
  // The reader runs `Options()` when the repository calls it, so it returns the values current at
  // that moment.
  ConfigOptionRepository repository(
      [this]() -> tarvex::Result<model::TarvexConfigOption> {
        return Options().TarvexConfigOptions();
      });
  auto plain = repository.FullOptionsOverrided(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<model::TarvexConfigOption>(plain));
  auto port = repository.FullOptionsOverrided(R"({"mixed-port":2080.9})");
  ASSERT_TRUE(std::holds_alternative<model::TarvexConfigOption>(port));
  // A fractional number is accepted for an integer field and truncated.
  EXPECT_EQ(std::get<model::TarvexConfigOption>(port).mixed_port, 2080);
  // In turn: a plain value where an object belongs, text for a number, an unknown enum name, and
  // an array at the top level. Unlike a bad stored value, which falls back to a default, each of
  // these fails the whole call.
  for (const char* bad : {R"({"warp":true})", R"({"mixed-port":"x"})",
                          R"({"ipv6-mode":"disable"})", "[{}]"}) {
    auto result = repository.FullOptionsOverrided(std::string(bad));
    ASSERT_TRUE(std::holds_alternative<ConfigOptionFailure>(result)) << bad;
    EXPECT_THAT(std::get<ConfigOptionFailure>(result).ToString(),
                StartsWith("ConfigOptionFailure.unexpected(")) << bad;
  }
  ConfigOptionRepository failing(
      []() -> tarvex::Result<model::TarvexConfigOption> { return tarvex::Error::New("gone"); });
  // With no override given, the failure can only come from the reader, and its text "gone" must
  // reach the result unchanged.
  auto failed = failing.FullOptionsOverrided(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<ConfigOptionFailure>(failed));
  EXPECT_EQ(std::get<ConfigOptionFailure>(failed).ToString(),
            "ConfigOptionFailure.unexpected(error: gone, stackTrace: null)");
}

}  // namespace
}  // namespace app::features::settings::data
