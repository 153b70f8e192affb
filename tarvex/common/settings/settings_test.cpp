/*
 * Runs the proxy text conversion, the file store, the desktop store and the system-proxy switch
 * against each other. The fixture's `Check` puts either store through the same sequence of
 * enabling and disabling, and the tests around it look at what only that store shows, such as file
 * permissions or desktop keys. Desktop tests in this process share one in-memory store, so they
 * reset it before relying on its contents. Tests that need dconf start this binary again through
 * `RunChild` with a chosen environment, and the child reports a missing part of the desktop
 * through a marker file.
 */
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/settings/file_store.h"
#include "tarvex/common/settings/gsettings_store.h"
#include "tarvex/common/settings/system_proxy.h"
#include "tarvex/testing/process_test_support.h"

extern char** environ;

namespace tarvex::common::settings {
namespace {

namespace fs = std::filesystem;

using tarvex::testing::PeerInstalled;

// Tests of the desktop settings use the in-memory store of this process, unless a test runs
// this binary again with another store (see the dconf test).
const bool kMemoryBackend = [] {
  // This runs during static initialisation, before a test can touch GSettings, because GLib picks
  // its default back end once per process. It overwrites an existing value, so the developer's own
  // desktop settings stay out of these tests. A child keeps the back end `RunChild` gave it.
  if (std::getenv("TVX_SETTINGS_CHILD") == nullptr) ::setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}();

Destination Server(std::string_view host, uint16_t port = 12334) {
  return Destination(ParseAddr(host).value(), port);
}

class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the X's in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "tvx-settings-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as "", the same as an empty one; `RunChild` therefore checks
// that its marker exists first.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProxyServerText, ParsesAndFormats) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
  };
  // Some rows worth knowing: in "h:1 socks=[2001:db8::1]:9050" the bare address fills three
  // protocols, and the SOCKS entry then forces the long form. "gopher=g:70" is accepted but gives
  // an empty list, which formats as "". "a:b:c" has two colons and no brackets, so it is taken for
  // an IPv6 address and refused.
  const Case cases[] = {
      {"http://127.0.0.1:12334", "http://127.0.0.1:12334"},
      {"http://[::1]:12334", "http://[::1]:12334"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"proxy.corp", "http://proxy.corp:80"},
      {"http=a:1;https=b:2", "http=a:1;https=b:2"},
      {"  socks=s ; http=a:1 ", "http=a:1;socks=s:1080"},
      {"h:1 socks=[2001:db8::1]:9050", "http=h:1;https=h:1;ftp=h:1;socks=[2001:db8::1]:9050"},
      {"gopher=g:70", ""},
      {"", ""},
      {"h:0", nullptr},
      {"h:65536", nullptr},
      {"h:", nullptr},
      {"[::1", nullptr},
      {"[::1]x", nullptr},
      {"http=", nullptr},
      {"http://:80", nullptr},
      {"http=a=[::1]:2", nullptr},
      {"http://user@h:1", nullptr},
      {"fe80::1", "http://[fe80::1]:80"},
      {"a:b:c", nullptr},
      {"[name]:81", "http://name:81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = ParseProxyServer(c.text);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(list.ok());
      continue;
    }
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_EQ(FormatProxyServer(*list), c.formatted);
  }
  // The formatted text shows brackets again, so only a look at the parsed host proves that it is
  // kept without them.
  auto v6 = ParseProxyServer("http://[::1]:12334");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->http->host, "::1");
  EXPECT_FALSE(v6->socks);
}

// The switch's behaviour, against either back end; `Read` shows what the store holds.
class SystemProxySwitch : public ::testing::Test {
 protected:
  // The steps build on each other: each switch starts from what the one before it left in the
  // store. The last step leaves the proxy flag clear, which the callers' own checks after this
  // rely on.
  void Check(SystemProxySettings& settings) {
    // The user's settings before the switch: an auto-config script, a corporate proxy.
    PerConnectionOptions before;
    before.flags = kProxyTypeDirect | kProxyTypeAutoProxyUrl;
    before.proxy_server = "http=proxy.corp:3128;socks=socks.corp:1080";
    before.proxy_bypass = "intranet;*.corp";
    before.auto_config_url = "http://config.corp/proxy.pac";
    ASSERT_TRUE(settings.SetPerConnectionOptions(before).ok());
    // Later comparisons use what the store reads back, not `before`: a store may spell values
    // differently, as the desktop one does when it rebuilds "ProxyServer" from separate hosts and
    // ports.
    auto earlier = settings.Query();
    ASSERT_TRUE(earlier.ok());

    // The empty deleter makes this a borrowed pointer. The caller still owns `settings`, and the
    // switches made here end before this function returns.
    auto shared = std::shared_ptr<SystemProxySettings>(&settings, [](SystemProxySettings*) {});
    auto v4 = NewSystemProxy(Server("127.0.0.1"), true, shared);
    EXPECT_FALSE(v4->IsEnabled());
    ASSERT_TRUE(v4->Enable().ok());
    EXPECT_TRUE(v4->IsEnabled());
    auto on = settings.Query();
    ASSERT_TRUE(on.ok());
    // Direct (1) plus proxy (2). The auto-config bit (4) that the user had set is gone while the
    // switch is on.
    EXPECT_EQ(on->flags, 3u);
    EXPECT_EQ(on->ProxyEnable(), 1u);
    EXPECT_EQ(on->proxy_server, "http://127.0.0.1:12334");
    // No bypass list is set: the user's stays.
    EXPECT_EQ(on->proxy_override, earlier->proxy_override);

    ASSERT_TRUE(v4->Disable().ok());
    EXPECT_FALSE(v4->IsEnabled());
    auto off = settings.Query();
    ASSERT_TRUE(off.ok());
    // The whole structure is compared, so the flags must be back at 5 and the corporate proxy,
    // bypass list and script must all have returned.
    EXPECT_EQ(*off, *earlier);

    auto v6 = NewSystemProxy(Server("::1"), false, shared);
    ASSERT_TRUE(v6->Enable().ok());
    EXPECT_EQ(settings.Query()->proxy_server, "http://[::1]:12334");
    // Someone changes the bypass list and the script while the switch is on: those stay.
    PerConnectionOptions theirs;
    // Only the bypass option is present, so this write leaves the switch's flags and proxy server
    // in place.
    theirs.proxy_bypass = "example.org";
    ASSERT_TRUE(settings.SetPerConnectionOptions(theirs).ok());
    ASSERT_TRUE(v6->Disable().ok());
    auto after = settings.Query();
    ASSERT_TRUE(after.ok());
    // Disabling puts back the flags and the proxy server that enabling had replaced, but must not
    // bring back the old bypass list over the newer one.
    EXPECT_EQ(after->flags, earlier->flags);
    EXPECT_EQ(after->proxy_server, earlier->proxy_server);
    EXPECT_EQ(after->proxy_override, "example.org");

    // Without an Enable there is nothing saved: the switch turns to direct with auto-detect.
    auto fresh = NewSystemProxy(Server("127.0.0.1"), false, shared);
    ASSERT_TRUE(fresh->Disable().ok());
    // Only the proxy bit is compared because the stores differ in the rest: the file keeps the
    // auto-detect bit, while the desktop stores that choice as mode "none".
    EXPECT_EQ(settings.Query()->flags & kProxyTypeProxy, 0u);
  }
};

TEST_F(SystemProxySwitch, FileStore) {
  TempDir dir;
  // Neither "conf" nor "quarnvpn" exists yet, so the first write also has to create the folders.
  fs::path path = dir.path() / "conf" / "quarnvpn" / "internet-settings.json";
  FileSystemProxySettings settings(path.string());
  // No file yet: direct access.
  auto initial = settings.Query();
  ASSERT_TRUE(initial.ok());
  EXPECT_EQ(*initial, InternetSettings());

  // A failed ASSERT inside `Check` returns only from `Check`; this macro ends the test as well.
  ASSERT_NO_FATAL_FAILURE(Check(settings));
  // Direct (1) plus auto-detect (8), left by the `Disable` without an `Enable` at the end of
  // `Check`.
  EXPECT_EQ(settings.Query()->flags, 9u);

  // The file must be readable and writable by its owner alone (0600), and below, its folder open
  // to its owner alone (0700).
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A second store object on the same path: it shares nothing with `settings` but the file.
  auto v4 = NewSystemProxy(Server("127.0.0.1"), false,
                           std::make_shared<FileSystemProxySettings>(path.string()));
  ASSERT_TRUE(v4->Enable().ok());
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("\"Flags\": 3"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ProxyEnable\": 1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ProxyServer\": \"http://127.0.0.1:12334\""), std::string::npos) << text;
  ASSERT_TRUE(v4->Disable().ok());
}

TEST(ProxyFileStore, DamagedFileStopsEnableWithoutTouchingIt) {
  TempDir dir;
  fs::path path = dir.path() / "internet-settings.json";
  // The cases are a wrong type for the flags, a list where an object belongs, a wrong type for the
  // server, and text that breaks off.
  for (const char* damaged : {"{\"Flags\": \"three\"}", "[1, 2]", "{\"ProxyServer\": 5}", "{"}) {
    SCOPED_TRACE(damaged);
    // The stream is a temporary, so the file is truncated, written and closed by the end of this
    // statement, before the switch reads it.
    std::ofstream(path) << damaged;
    auto proxy = NewSystemProxy(Server("127.0.0.1"), false,
                                std::make_shared<FileSystemProxySettings>(path.string()));
    Status status = proxy->Enable();
    ASSERT_FALSE(status.ok());
    // `rfind` from position 0 tests for a prefix: the message has to begin with the failed step
    // and the file's path.
    EXPECT_EQ(status.error().message().rfind("save proxy settings: " + path.string(), 0), 0u)
        << status.error().message();
    EXPECT_FALSE(proxy->IsEnabled());
    EXPECT_EQ(ReadFile(path), damaged);
  }
  std::ofstream(path) << std::string(kMaxSettingsFileSize + 1, ' ');
  EXPECT_FALSE(FileSystemProxySettings(path.string()).Query().ok());

  // Older files with ProxyEnable alone still read.
  auto legacy = ParseSettingsFile(R"({"ProxyEnable": 1, "ProxyServer": "h:1", "Other": []})");
  ASSERT_TRUE(legacy.ok());
  // Without "Flags", a "ProxyEnable" of 1 reads as direct plus proxy. The unknown "Other" entry
  // does not fail the parse.
  EXPECT_EQ(legacy->flags, 3u);
}

// Sets environment variables for one scope and puts the earlier values back.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      // An empty optional means the variable was not set at all, so it is removed again; setting
      // it to "" would be a different state.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const char* value) {
    // Only the first `Set` of a name saves the old value. A test that sets XDG_CONFIG_HOME twice
    // still gets back what was there before the scope.
    if (saved_.find(name) == saved_.end()) {
      const char* old = std::getenv(name.c_str());
      // The value is copied at once because the `setenv` below may invalidate the pointer from
      // `getenv`.
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value != nullptr) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ProxyFileStore, DefaultPathFollowsTheConfigFolder) {
  ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(DefaultSettingsFilePath().value(), "/cfg/quarnvpn/internet-settings.json");
  // A relative XDG_CONFIG_HOME is passed over, and the path is built from HOME and ".config"
  // instead.
  env.Set("XDG_CONFIG_HOME", "relative");
  env.Set("HOME", "/home/u");
  EXPECT_EQ(DefaultSettingsFilePath().value(), "/home/u/.config/quarnvpn/internet-settings.json");
  // XDG_CONFIG_HOME is still the relative value, so without HOME there is no folder left to use
  // and the call fails.
  env.Set("HOME", nullptr);
  EXPECT_FALSE(DefaultSettingsFilePath().ok());
}

// A file store whose notices fail on request.
class FailingNotices final : public SystemProxySettings {
 public:
  explicit FailingNotices(std::string path) : file_(std::move(path)) {}
  // The notice to refuse; while this is empty every notice succeeds. The other calls go to the
  // file store, so a failure set here comes from `Notify` alone.
  std::optional<SettingsNotice> fail;

  std::string Describe() const override { return file_.Describe(); }
  Result<InternetSettings> Query() override { return file_.Query(); }
  Status SetPerConnectionOptions(const PerConnectionOptions& o) override {
    return file_.SetPerConnectionOptions(o);
  }
  Status Notify(SettingsNotice notice) override {
    if (fail == notice) return Error::New("refused");
    return Ok();
  }
  Result<SettingsSnapshot> Snapshot() override { return file_.Snapshot(); }
  Status Restore(const SettingsSnapshot& s) override { return file_.Restore(s); }

 private:
  FileSystemProxySettings file_;
};

TEST(SystemProxySwitchFailures, NamedByStepAndStateUnchanged) {
  TempDir dir;
  auto settings = std::make_shared<FailingNotices>((dir.path() / "s.json").string());
  PerConnectionOptions user;
  user.proxy_server = "proxy.corp:3128";
  ASSERT_TRUE(settings->SetPerConnectionOptions(user).ok());
  InternetSettings earlier = settings->Query().value();

  // Each notice is paired with the exact error expected when it is refused. Every round runs a
  // failed and a good `Enable`, then a failed and a good `Disable`, and so hands the next round
  // the settings in `earlier`.
  const std::pair<SettingsNotice, const char*> steps[] = {
      {SettingsNotice::kSettingsChanged, "InternetSetOption(SettingsChanged): refused"},
      {SettingsNotice::kProxySettingsChanged, "InternetSetOption(ProxySettingsChanged): refused"},
      {SettingsNotice::kRefresh, "InternetSetOption(Refresh): refused"},
  };
  for (const auto& [notice, message] : steps) {
    SCOPED_TRACE(message);
    auto proxy = NewSystemProxy(Server("127.0.0.1"), false, settings);
    settings->fail = notice;
    // Notices follow the write of the options, so a switch that just returned the error would
    // leave its own proxy address in the file.
    Status enable = proxy->Enable();
    ASSERT_FALSE(enable.ok());
    EXPECT_EQ(enable.error().message(), message);
    EXPECT_FALSE(proxy->IsEnabled());
    // A failed Enable leaves nothing of its own behind.
    EXPECT_EQ(settings->Query().value(), earlier);

    // The same switch object is used again, which shows that a failed `Enable` does not spoil a
    // later one.
    settings->fail.reset();
    ASSERT_TRUE(proxy->Enable().ok());
    settings->fail = notice;
    Status disable = proxy->Disable();
    ASSERT_FALSE(disable.ok());
    EXPECT_EQ(disable.error().message(), message);
    EXPECT_TRUE(proxy->IsEnabled()) << "a failed Disable leaves the switch on";
    settings->fail.reset();
    // The second attempt still restores `earlier`, so the failed `Disable` must not have thrown
    // away the saved settings.
    ASSERT_TRUE(proxy->Disable().ok());
    EXPECT_FALSE(proxy->IsEnabled());
    EXPECT_EQ(settings->Query().value(), earlier);
  }

  // Settings that cannot be had fail both calls under the first step's name.
  auto homeless = std::make_unique<UserSystemProxy>(Server("127.0.0.1"), false,
                                                    Error::New("no configuration folder"));
  // The switch is built with the error in place of a store; construction succeeds and the error
  // comes out when the switch is used.
  EXPECT_EQ(homeless->Enable().error().message(),
            "InternetSetOption(PerConnectionOption): no configuration folder");
  EXPECT_FALSE(homeless->Disable().ok());
}

// Reads a key of the desktop settings directly.
std::string GetString(const char* schema, const char* key) {
  // `g_settings_new` aborts the process when the schema is not installed, so tests assert
  // `ProxySchemaInstalled` before they get here.
  GSettings* s = g_settings_new(schema);
  char* v = g_settings_get_string(s, key);
  std::string out = v;
  // The string belongs to the caller and is freed only after `out` has copied it.
  g_free(v);
  g_object_unref(s);
  return out;
}

int GetInt(const char* schema, const char* key) {
  GSettings* s = g_settings_new(schema);
  int v = g_settings_get_int(s, key);
  g_object_unref(s);
  return v;
}

// The desktop proxy schema comes with scripts/install-deps.sh: without it the tests fail.
::testing::AssertionResult ProxySchemaInstalled() {
  // This is null when the system has no compiled schemas at all. Unlike `g_settings_new`, a lookup
  // reports a missing schema by returning null, so the test can fail with a message; TRUE makes it
  // search parent sources too.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source == nullptr ? nullptr : g_settings_schema_source_lookup(source, kProxySchema, TRUE);
  if (schema == nullptr) {
    return ::testing::AssertionFailure()
           << "the desktop proxy schema " << kProxySchema
           << " is not installed (scripts/install-deps.sh installs gsettings-desktop-schemas)";
  }
  g_settings_schema_unref(schema);
  return ::testing::AssertionSuccess();
}

// Every key the switch may write back at its default (the in-memory store lives as long as the
// test process, which may run several tests).
void ResetDesktop(SystemProxySettings& settings) {
  SettingsSnapshot defaults = settings.Snapshot().value();
  // The snapshot supplies the name of each key, and an empty value stands for "at its default".
  // Clearing the values and restoring the map therefore resets them all.
  for (auto& [name, value] : defaults) value.clear();
  ASSERT_TRUE(settings.Restore(defaults).ok());
}

TEST_F(SystemProxySwitch, DesktopSettings) {
  ASSERT_TRUE(ProxySchemaInstalled());
  ASSERT_TRUE(GSettingsSystemProxySettings::Usable()) << "GSETTINGS_BACKEND=memory was asked for";
  auto settings = GSettingsSystemProxySettings::Open();
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  ResetDesktop(**settings);
  ASSERT_NO_FATAL_FAILURE(Check(**settings));
  // The last switch in `Check` asked for direct access with auto-detect, which the desktop store
  // keeps as "none".
  EXPECT_EQ(GetString(kProxySchema, "mode"), "none");

  // What the desktop shows while the switch is on: manual mode, HTTP and HTTPS, no SOCKS.
  auto shared = std::shared_ptr<SystemProxySettings>(std::move(*settings));
  // `settings` holds a moved-from pointer by now, so the rest of the test goes through `shared`.
  auto v4 = NewSystemProxy(Server("127.0.0.1"), true, shared);
  ASSERT_TRUE(v4->Enable().ok());
  EXPECT_EQ(GetString(kProxySchema, "mode"), "manual");
  for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
    EXPECT_EQ(GetString(schema, "host"), "127.0.0.1") << schema;
    EXPECT_EQ(GetInt(schema, "port"), 12334) << schema;
  }
  // The switch writes one address without a protocol, which covers http, https and ftp; SOCKS is
  // not named and gets an empty host and port 0.
  EXPECT_EQ(GetString("org.gnome.system.proxy.socks", "host"), "");
  EXPECT_EQ(GetInt("org.gnome.system.proxy.socks", "port"), 0);
  ASSERT_TRUE(v4->Disable().ok());

  auto v6 = NewSystemProxy(Server("::1"), false, shared);
  ASSERT_TRUE(v6->Enable().ok());
  EXPECT_EQ(GetString("org.gnome.system.proxy.http", "host"), "::1");
  ASSERT_TRUE(v6->Disable().ok());
}

TEST(ProxyDesktopSettings, DisableReturnsKeysToTheirDefaults) {
  ASSERT_TRUE(ProxySchemaInstalled());
  auto settings = GSettingsSystemProxySettings::Open();
  ASSERT_TRUE(settings.ok());
  auto shared = std::shared_ptr<SystemProxySettings>(std::move(*settings));
  ResetDesktop(*shared);
  auto before = shared->Snapshot();
  ASSERT_TRUE(before.ok());
  for (const auto& [name, value] : *before) EXPECT_EQ(value, "") << name << " is at its default";

  auto proxy = NewSystemProxy(Server("127.0.0.1"), false, shared);
  ASSERT_TRUE(proxy->Enable().ok());
  // "=" marks a value set by the user, and the rest is its GVariant text, quotes included. A key
  // at its default has an empty entry, without the "=".
  EXPECT_EQ(shared->Snapshot()->at("mode"), "='manual'");
  ASSERT_TRUE(proxy->Disable().ok());
  // `Query` could not tell a key at its default from one explicitly set to the same value; the
  // snapshots can.
  EXPECT_EQ(*shared->Snapshot(), *before);

  // Saved values are checked against the schema before anything is written.
  EXPECT_FALSE(shared->Restore({{"mode", "='sideways'"}}).ok());
  // 70000 is above the largest port. The case after it gives a string where the port takes a
  // number.
  EXPECT_FALSE(shared->Restore({{"http.port", "=70000"}}).ok());
  EXPECT_FALSE(shared->Restore({{"http.port", "='x'"}}).ok());
  // An empty value means a reset, but the name is checked all the same.
  EXPECT_FALSE(shared->Restore({{"nonsense", ""}}).ok());
  EXPECT_EQ(*shared->Snapshot(), *before);
}

TEST(ProxyDesktopSettings, TheSwitchFindsItsSettingsInTheRegistry) {
  TempDir dir;
  auto file = std::make_shared<FileSystemProxySettings>((dir.path() / "s.json").string());
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register<SystemProxySettings>(file);
  // No store is passed here: the switch takes the one registered in the context, and the next
  // check finds its address in that very file.
  auto proxy = NewSystemProxy(WithRegistry(Context(), registry), Server("127.0.0.1"), false);
  ASSERT_TRUE(proxy->Enable().ok());
  EXPECT_EQ(file->Query()->proxy_server, "http://127.0.0.1:12334");
  ASSERT_TRUE(proxy->Disable().ok());

  ASSERT_TRUE(ProxySchemaInstalled());
  auto chosen = DefaultSystemProxySettings();
  ASSERT_TRUE(chosen.ok());
  // The in-memory back end was asked for through GSETTINGS_BACKEND, so it counts as usable and the
  // desktop store wins over the file.
  EXPECT_EQ((*chosen)->Describe(), "gsettings org.gnome.system.proxy");
}

// Runs the command in a shell and returns its standard output without trailing newlines. The exit
// status is not looked at, so a command that fails shows up as unexpected output in the caller's
// comparison.
std::string Command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs in a session of its own, started by the test below: the switch against the desktop's
// real store, read back by another program.
TEST(ProxyDesktopStoreChild, DISABLED_EnableAndDisable) {
  const char* marker = std::getenv("TVX_SETTINGS_CHILD");
  // `RunChild` sets the marker; a run by hand without it stops here.
  ASSERT_NE(marker, nullptr);
  // Writing the reason and returning lets the child pass. It is the parent that reads the file and
  // fails with that reason.
  auto skip = [&](const std::string& reason) { std::ofstream(marker) << reason; };
  if (!GSettingsSystemProxySettings::Usable()) {
    return skip("the dconf settings store is not installed");
  }
  auto settings = GSettingsSystemProxySettings::Open();
  ASSERT_TRUE(settings.ok());
  auto shared = std::shared_ptr<SystemProxySettings>(std::move(*settings));
  PerConnectionOptions before;
  before.flags = kProxyTypeDirect | kProxyTypeAutoProxyUrl;
  before.auto_config_url = "http://config.corp/proxy.pac";
  ASSERT_TRUE(shared->SetPerConnectionOptions(before).ok());
  ASSERT_TRUE(shared->Notify(SettingsNotice::kSettingsChanged).ok());

  auto proxy = NewSystemProxy(Server("127.0.0.1"), true, shared);
  ASSERT_TRUE(proxy->Enable().ok());
  // Another process reads the key, so the value must have left this one. The tool prints GVariant
  // text, which quotes strings but not the port number.
  EXPECT_EQ(Command("gsettings get org.gnome.system.proxy mode"), "'manual'");
  EXPECT_EQ(Command("gsettings get org.gnome.system.proxy.https host"), "'127.0.0.1'");
  EXPECT_EQ(Command("gsettings get org.gnome.system.proxy.https port"), "12334");
  ASSERT_TRUE(proxy->Disable().ok());
  // The earlier flags were 5 with a script URL, which the desktop store keeps as mode "auto".
  EXPECT_EQ(Command("gsettings get org.gnome.system.proxy mode"), "'auto'");
  EXPECT_EQ(Command("gsettings get org.gnome.system.proxy.https host"), "''");
}

// Runs one disabled test of this binary in a process of its own, behind `prefix` (a program
// and its arguments, or nothing), with exactly `env` and a marker file in which the child names
// a part of the desktop it found missing (it stops there). Returns the exit status; sets
// `missing` to what the child named.
int RunChild(const TempDir& dir, std::vector<std::string> prefix, const std::string& test,
             std::vector<std::string> env, std::string& missing) {
  std::string marker = (dir.path() / "missing").string();
  env.push_back("TVX_SETTINGS_CHILD=" + marker);
  // The child gets only the listed variables, so PATH is handed on for it to find the `gsettings`
  // tool.
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  std::vector<std::string> args = std::move(prefix);
  // The link is resolved here, in this process. Passed on as it is, it would name whichever
  // program opened it, such as the one in `prefix`.
  args.push_back(fs::read_symlink("/proc/self/exe").string());
  args.push_back("--gtest_filter=" + test);
  args.push_back("--gtest_also_run_disabled_tests");
  // These arrays point into the strings of `args` and `env`, so neither vector may change until
  // the child is started. Both end with the null pointer that `posix_spawn` needs.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  // `posix_spawn` does not search PATH, so the first argument must be a full path: the first word
  // of `prefix`, or this binary when there is none.
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  // A child killed by a signal has no exit status and counts as -1, like one that could not be
  // started.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  if (fs::exists(marker)) missing = ReadFile(marker);
  return WEXITSTATUS(status);
}

TEST(ProxyDesktopSettings, PersistsThroughTheDesktopStore) {
  ASSERT_TRUE(ProxySchemaInstalled());
  // This program starts a private session bus, runs the command after "--" on it and ends the bus
  // afterwards.
  const char* runner = "/usr/bin/dbus-run-session";
  ASSERT_TRUE(PeerInstalled(runner));
  ASSERT_TRUE(PeerInstalled("/usr/bin/gsettings"));
  TempDir dir;
  fs::create_directories(dir.path() / "run");
  // The XDG rules require the runtime folder to be accessible to its owner alone.
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  std::string missing;
  // With HOME and both XDG folders inside the temporary folder, dconf keeps its database there and
  // not in the user's own configuration.
  int status = RunChild(dir, {runner, "--"}, "ProxyDesktopStoreChild.DISABLED_EnableAndDisable",
                        {"GSETTINGS_BACKEND=dconf", "HOME=" + dir.path().string(),
                         "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                         "XDG_RUNTIME_DIR=" + (dir.path() / "run").string()},
                        missing);
  // This has to be checked as well as the status: a child that stopped for a missing part exits
  // with 0 and would look like a success.
  ASSERT_TRUE(missing.empty()) << missing << " (scripts/install-deps.sh installs it)";
  EXPECT_EQ(status, 0) << "the session's test failed; its output is above";
}

TEST(ProxyDesktopStoreChild, DISABLED_NoSessionBus) {
  const char* marker = std::getenv("TVX_SETTINGS_CHILD");
  ASSERT_NE(marker, nullptr);
  GSettingsBackend* backend = g_settings_backend_get_default();
  std::string type = G_OBJECT_TYPE_NAME(backend);
  g_object_unref(backend);
  // GLib falls back to another back end when the one asked for is not there, so the type name
  // shows whether dconf was really loaded.
  if (type.rfind("DConf", 0) != 0) {
    std::ofstream(marker) << "the dconf settings store is not installed";
    return;
  }
  EXPECT_FALSE(GSettingsSystemProxySettings::Usable());
  auto chosen = DefaultSystemProxySettings();
  ASSERT_TRUE(chosen.ok());
  // The parent passes HOME but not XDG_CONFIG_HOME, so the file's path is built from HOME.
  EXPECT_EQ((*chosen)->Describe(), "file " + std::string(std::getenv("HOME")) +
                                       "/.config/quarnvpn/internet-settings.json");
}

// Desktop settings that nobody could read back would report a change that never happened: a
// store that needs the session bus is passed over when there is none.
TEST(ProxyDesktopSettings, WithoutASessionBusTheFileStoreIsUsed) {
  ASSERT_TRUE(ProxySchemaInstalled());
  TempDir dir;
  std::string missing;
  // With no prefix the binary runs directly, and the environment holds neither a bus address nor
  // XDG_RUNTIME_DIR through which a session bus could be found.
  int status = RunChild(dir, {}, "ProxyDesktopStoreChild.DISABLED_NoSessionBus",
                        {"GSETTINGS_BACKEND=dconf", "HOME=" + dir.path().string()}, missing);
  ASSERT_TRUE(missing.empty()) << missing << " (scripts/install-deps.sh installs it)";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tarvex::common::settings
