#include "app/core/preferences/preferences.h"

#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/core/preferences/preferences_migration.h"
#include "app/core/preferences/validators.h"

namespace app::core::preferences {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Every record's "<logger>: <message>".
class Recorder : public logger::Printer {
 public:
  void OnLog(const logger::Record& record) override {
    lines.push_back(record.logger_name + ": " + record.message);
  }
  std::vector<std::string> lines;
};

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetRootPrinter(recorder_);
    logger::SetMinimumLevel(logger::Level::kDebug);
  }
  void TearDown() override { logger::SetRootPrinter(nullptr); }

  QString Path() const { return dir_.filePath(PreferencesStore::kFileName); }
  void WriteFile(const std::string& text) {
    QFile file(Path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.data(), static_cast<qint64>(text.size()));
  }
  nlohmann::json ReadFile() {
    QFile file(Path());
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return nlohmann::json::parse(file.readAll().toStdString());
  }
  std::shared_ptr<PreferencesStore> Load(const std::string& text) {
    WriteFile(text);
    auto store = PreferencesStore::Load(Path());
    EXPECT_TRUE(store.ok());
    return store.ok() ? *store : nullptr;
  }
  const std::vector<std::string>& lines() const { return recorder_->lines; }

  QTemporaryDir dir_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(PreferencesTest, StoreKeepsTheFourKindsApartInAnOwnerOnlyFile) {
  auto store = Load("");
  ASSERT_TRUE(store->Set("text", QString("true")).ok());
  ASSERT_TRUE(store->Set("flag", true).ok());
  ASSERT_TRUE(store->Set("count", int64_t{853}).ok());
  ASSERT_TRUE(store->Set("ratio", 1.0).ok());
  struct stat st {};
  ASSERT_EQ(::stat(Path().toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(),
            nlohmann::json::parse(R"({"text":"true","flag":true,"count":853,"ratio":1.0})"));
  auto again = PreferencesStore::Load(Path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->Get("text"), PreferenceValue(QString("true")));
  EXPECT_EQ((*again)->Get("flag"), PreferenceValue(true));
  EXPECT_EQ((*again)->Get("count"), PreferenceValue(int64_t{853}));
  EXPECT_EQ((*again)->Get("ratio"), PreferenceValue(1.0));
  ASSERT_TRUE((*again)->Remove("text").ok());
  EXPECT_FALSE(ReadFile().contains("text"));
}

TEST_F(PreferencesTest, AFileThatIsNoJsonObjectFailsTheStart) {
  for (const std::string text : {"not json", "[1, 2]", R"({"a": null})", R"({"a": [1]})"}) {
    SCOPED_TRACE(text);
    WriteFile(text);
    auto store = InitPreferences(dir_.path());
    EXPECT_FALSE(store.ok());
    EXPECT_THAT(lines(), Contains("preferences: error initializing preferences"));
  }
}

TEST_F(PreferencesTest, ShellKeysReadTheirDefaultsFromWrongOrUnreadableValues) {
  auto store = Load(R"({"silent_start": "true", "window_size": "a,b", "action_at_close":
      "minimize", "window_position": "100", "per_app_proxy_include_list": "a;b;c",
      "auto_apps_selection_last_update": "", "per_app_proxy_mode": "include"})");
  Preferences prefs(store);
  EXPECT_FALSE(prefs.silentStart().Read());
  EXPECT_THAT(lines(), Contains("PreferencesEntry<bool, bool>: error getting "
                                "preference[silent_start]: type 'String' is not a subtype of "
                                "type 'bool'"));
  EXPECT_EQ(prefs.windowSize().Read(), QSizeF(868, 668));
  EXPECT_EQ(prefs.actionAtClose().Read(), ActionsAtClosing::kAsk);
  EXPECT_EQ(prefs.windowPosition().Read(), std::nullopt);
  EXPECT_EQ(prefs.includeApps().Read(), QStringList({"a", "b", "c"}));
  EXPECT_EQ(prefs.excludeApps().Read(), QStringList());
  EXPECT_EQ(prefs.autoAppsSelectionLastUpdate().Read(), std::nullopt);
  EXPECT_EQ(prefs.perAppProxyMode().Read(), PerAppProxyMode::kInclude);
  EXPECT_TRUE(prefs.disableMemoryLimit().Read());
  EXPECT_EQ(prefs.autoAppsSelectionUpdateInterval().Read(), 1.0);
  for (const char* key : {"window_size", "action_at_close", "window_position"}) {
    EXPECT_TRUE(std::any_of(lines().begin(), lines().end(), [&](const std::string& line) {
      return line.find(std::string("error getting preference[") + key + "]") != line.npos;
    })) << key;
  }
  // Unreadable values stay until the next successful write.
  EXPECT_EQ(store->Get("silent_start"), PreferenceValue(QString("true")));
}

TEST_F(PreferencesTest, UpdatesStoreTheMappedFormAndRefusedWritesKeepTheState) {
  auto store = Load("{}");
  Preferences prefs(store);
  prefs.windowSize().Notifier().Update(QSizeF(1000, 700.5));
  prefs.windowPosition().Notifier().Update(QPointF(10, 20));
  prefs.actionAtClose().Notifier().Update(ActionsAtClosing::kHide);
  EXPECT_EQ(ReadFile()["window_size"], "1000.0,700.5");
  EXPECT_EQ(ReadFile()["window_position"], "10.0,20.0");
  EXPECT_EQ(ReadFile()["action_at_close"], "hide");

  prefs.windowPosition().Notifier().Update(std::nullopt);
  EXPECT_EQ(prefs.windowPosition().Read(), QPointF(10, 20));
  EXPECT_EQ(ReadFile()["window_position"], "10.0,20.0");
  EXPECT_THAT(lines(), Contains(HasSubstr("error updating preference[window_position]: "
                                          "Invalid Type")));

  auto port = PreferencesProvider<int64_t>::Create(
      store, "mixed-port", 12334,
      {nullptr,
       {nullptr, nullptr, [](const int64_t& v) { return IsPort(QString::number(v)); }},
       {}});
  port->Notifier().Update(70000);
  EXPECT_EQ(port->Read(), 12334);
  EXPECT_FALSE(ReadFile().contains("mixed-port"));
  EXPECT_THAT(lines(), Contains("PreferencesEntry<int, int>: invalid value for preference "
                                "[mixed-port](int)"));
  port->Notifier().UpdateRaw(2080);
  EXPECT_EQ(port->Read(), 2080);
  EXPECT_EQ(ReadFile()["mixed-port"], 2080);

  auto mode = prefs.perAppProxyMode().Notifier().entry().WriteRaw("nonsense");
  EXPECT_EQ(mode, std::nullopt);
}

TEST_F(PreferencesTest, ResetReadsTheDefaultFunctionAgainAndListenersHearIt) {
  auto store = Load(R"({"direct-dns-address": "udp://9.9.9.9"})");
  QString fallback = "udp://1.1.1.1";
  auto dns = PreferencesProvider<QString>::Create(
      store, "direct-dns-address", "udp://8.8.8.8",
      {[&]() -> std::optional<QString> { return fallback; }, {}, {}});
  std::vector<QString> heard;
  auto subscription = dns->Listen([&](const QString& v) { heard.push_back(v); });
  EXPECT_EQ(dns->Read(), "udp://9.9.9.9");
  fallback = "udp://1.0.0.1";
  dns->Notifier().Reset();
  EXPECT_EQ(dns->Read(), "udp://1.0.0.1");
  EXPECT_FALSE(store->Contains("direct-dns-address"));
  EXPECT_EQ(heard, std::vector<QString>{"udp://1.0.0.1"});
}

TEST_F(PreferencesTest, AutoDisposeHoldersReadTheStoreAgainAfterTheirLastListener) {
  auto store = Load("{}");
  auto flag = PreferencesProvider<bool>::CreateAutoDispose(store, "show_all_sidebar_stats");
  {
    auto subscription = flag->Listen([](bool) {});
    EXPECT_FALSE(flag->Read());
  }
  EXPECT_FALSE(flag->built());
  ASSERT_TRUE(store->Set("show_all_sidebar_stats", true).ok());
  auto subscription = flag->Listen([](bool) {});
  EXPECT_TRUE(flag->Read());
}

TEST_F(PreferencesTest, DebugSwitchAndThemeSetTheirStateFirst) {
  auto store = Load(R"({"theme_mode": "sepia"})");
  DebugModeNotifier debug(store, /*development_build=*/true);
  EXPECT_TRUE(debug.state());
  EXPECT_TRUE(debug.Update(false));
  EXPECT_EQ(ReadFile()["debug_mode"], false);
  ThemePreferences theme(store);
  EXPECT_EQ(theme.state(), AppThemeMode::kSystem);
  ASSERT_TRUE(theme.ChangeThemeMode(AppThemeMode::kBlack).ok());
  EXPECT_EQ(ReadFile()["theme_mode"], "black");
  EXPECT_EQ(ThemePreferences(store).state(), AppThemeMode::kBlack);
}

TEST_F(PreferencesTest, VersionOneStepRewritesOldKeys) {
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {R"({"service-mode": "tun", "ipv6-mode": "enable", "remote-domain-dns-strategy":
          "preferIpv4", "localDns-port": 853})",
       R"({"service-mode": "vpn", "ipv6-mode": "prefer_ipv4", "remote-dns-domain-strategy":
          "prefer_ipv4", "direct-port": 853, "preferences_version": 1})"},
      {R"({"ipv6-mode": "prefer_ipv6", "direct-domain-dns-strategy": "prefer_ipv6"})",
       R"({"ipv6-mode": "prefer_ipv6", "direct-dns-domain-strategy": "prefer_ipv6",
          "preferences_version": 1})"},
      {R"({"service-mode": "fast", "ipv6-mode": "maybe", "direct-domain-dns-strategy": "auto",
          "enable-tun": true, "set-system-proxy": false, "execute-config-as-is": true,
          "cron_profiles_update": "x"})",
       R"({"service-mode": "system-proxy", "ipv6-mode": "ipv4_only",
          "direct-dns-domain-strategy": "", "preferences_version": 1})"},
      {"", R"({"preferences_version": 1})"},
      {R"({"preferences_version": 4, "service-mode": "tun"})",
       R"({"preferences_version": 4, "service-mode": "tun"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    auto store = Load(c.before);
    EXPECT_TRUE(PreferencesMigration(store).Migrate().ok());
    EXPECT_EQ(ReadFile(), nlohmann::json::parse(c.after));
  }
  EXPECT_THAT(lines(), Contains("PreferencesVersion1Migration: changing service-mode from [tun] "
                                "to [vpn]"));
  EXPECT_THAT(lines(), Contains("PreferencesVersion1Migration: changing [localDns-port] to "
                                "[direct-port]"));
  EXPECT_THAT(lines(), Contains("PreferencesMigration: step [0](v1)"));
}

TEST_F(PreferencesTest, MigrationRunsOnceAndAFailedStepRunsAgain) {
  auto store = Load(R"({"preferences_version": 1, "service-mode": "tun"})");
  EXPECT_TRUE(PreferencesMigration(store).Migrate().ok());
  EXPECT_THAT(lines(), Contains("PreferencesMigration: already using the latest version (v1)"));
  EXPECT_EQ(store->Get("service-mode"), PreferenceValue(QString("tun")));

  auto broken = Load(R"({"service-mode": "tun", "localDns-port": "853"})");
  EXPECT_FALSE(PreferencesMigration(broken).Migrate().ok());
  EXPECT_FALSE(broken->Contains("preferences_version"));
}

TEST(ValidatorsTest, IsPort) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},    {"80", true},   {"65535", true},  {"65536", false},
      {"0", false},   {"080", false}, {" 80", false},   {"80 ", false},
      {"+80", false}, {"", false},    {"99999", false}, {"80\n", false}};
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsPort(text), valid) << text;
}

TEST(ValidatorsTest, IsUrl) {
  const std::pair<const char*, bool> cases[] = {
      {"  HTTPS://EXAMPLE.COM/Sub  ", true},
      {"http://localhost/", false},
      {"http://192.168.1.1:8080/path/to", true},
      {"example.com", false},
      {"ftp://user:pass@files.example.org", true},
      {"https://example.c0m", false},
      {"https://пример.рф/путь", true},
      {"mailto://example.com", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsUrl(QString::fromUtf8(text)), valid) << text;
}

}  // namespace
}  // namespace app::core::preferences
