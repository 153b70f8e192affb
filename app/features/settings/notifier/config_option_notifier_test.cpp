/*
 * Drives a real notifier over a preferences store in a temporary folder, with test doubles for the
 * connection, the dialogs, the clipboard and the clock. Tests write options through Set, which
 * uses the same stored-form update as an import, then judge the outcome by the exported JSON, the
 * toast on screen, the log or the connection's call counts. Time moves only through the manual
 * clock, so the window between handled changes can be tested to the millisecond.
 */
#include "app/features/settings/notifier/config_option_notifier.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "app/testing/log_recorder.h"
#include "app/testing/manual_clock.h"

namespace app::features::settings::notifier {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// The connection side as the watcher sees it, counting the calls it gets.
class RecordingConnection : public ConnectionSide {
 public:
  bool running = false;
  std::optional<model::TarvexConfigOption> last_applied;
  int reconnects = 0;
  int disconnects = 0;

  bool ServiceRunning() const override { return running; }
  std::optional<model::TarvexConfigOption> LastAppliedOptions() const override {
    return last_applied;
  }
  QCoro::Task<void> ReconnectWithActiveProfile() override {
    // Counted at the call itself: QCoro tasks start at once and this one never suspends, so tests
    // can read the number without waiting.
    ++reconnects;
    co_return;
  }
  QCoro::Task<void> DisconnectForConfigurationChange() override {
    ++disconnects;
    co_return;
  }
};

class ConfigOptionNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    auto store = core::preferences::PreferencesStore::Load(dir_.filePath("preferences.json"));
    ASSERT_TRUE(store.ok());
    options_ = std::make_unique<data::ConfigOptions>(*store);
  }

  // Built on first use, so a test can arrange options and connection before the notifier takes its
  // snapshots. Later edits to connection_ stay unseen until Rebuild.
  ConfigOptionNotifier& Notifier() {
    if (!notifier_) {
      notifier_ = std::make_unique<ConfigOptionNotifier>(ConfigOptionNotifierDependencies{
          options_.get(), &connection_, &toasts_, &dialogs_, &clipboard_,
          core::localization::Translations::CreateEnglish(), &clock_});
    }
    return *notifier_;
  }

  void Set(const std::string& key, const core::preferences::PreferenceValue& value) {
    for (const auto& handle : options_->preferences()) {
      if (handle.key == key) {
        // A fatal failure returns from this helper only; the test is marked as failed but its body
        // runs on.
        ASSERT_TRUE(handle.update_raw(value)) << key;
        return;
      }
    }
    FAIL() << "no option " << key;
  }

  // The toast on screen as "kind: message", or "" without one.
  std::string LastToast() const {
    if (overlay_.count() == 0) return "";
    const int last = overlay_.count() - 1;
    return (overlay_.kindAt(last) + ": " + overlay_.messageAt(last)).toStdString();
  }

  Json Export(bool exclude_private) {
    auto text = Notifier().ExportJson(exclude_private);
    EXPECT_TRUE(text.has_value());
    return Json::parse(text.value_or("{}"));
  }

  QTemporaryDir dir_;
  std::unique_ptr<data::ConfigOptions> options_;
  RecordingConnection connection_;
  core::notification::ToastOverlay overlay_{nullptr};
  core::notification::InAppNotificationController toasts_{&overlay_};
  FixedFileDialogs dialogs_;
  MemoryClipboard clipboard_;
  testing::ManualClock clock_;
  // Declared last to be destroyed first, since it holds plain pointers to members above.
  std::unique_ptr<ConfigOptionNotifier> notifier_;
};

TEST_F(ConfigOptionNotifierTest, AnonymousExportLeavesOutTheWarpCredentials) {
  Set("warp.license-key", QString("secret-key"));
  // One value goes into each group, so that a removal that covers warp but not warp2 is caught.
  Set("warp2.access-token", QString("secret-token"));
  const Json all = Export(false);
  const Json anonymous = Export(true);
  EXPECT_EQ(all.size(), 34u);
  EXPECT_EQ(anonymous.size(), 34u);
  for (const char* warp : {"warp", "warp2"}) {
    // Twelve keys less the four credentials below leave eight. The top level keeps its 34 entries
    // either way, because the credentials sit inside the groups.
    EXPECT_EQ(all[warp].size(), 12u) << warp;
    EXPECT_EQ(anonymous[warp].size(), 8u) << warp;
    for (const char* key : {"license-key", "access-token", "account-id", "wireguard-config"}) {
      EXPECT_FALSE(anonymous[warp].contains(key)) << warp << "." << key;
    }
  }
  EXPECT_EQ(all["warp"]["license-key"], "secret-key");
  EXPECT_EQ(anonymous.dump().find("secret"), std::string::npos);
  // The export is the settings JSON itself, in its key order, indented by two spaces.
  EXPECT_EQ(*Notifier().ExportJson(false), options_->TarvexConfigOptions().ToJson().dump(2));
}

TEST_F(ConfigOptionNotifierTest, ImportTakesWhatEachOptionAccepts) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::pair<std::string, Json>> expected;  // JSON pointer of the settings, value
  };
  // After the reset the port is 12334, and it stays so: 70000 is beyond the port range, 2080.5 is
  // no whole number and the quoted 2080 is text. A bad value costs only itself, so clean-port 1234
  // is taken beside a noise that is an array, and it shows in both WARP groups because they share
  // that option. An invalid UTF-8 byte, in contrast, spoils the whole text.
  const std::vector<Case> cases = {
      {R"({"mixed-port":70000})", true, {{"/mixed-port", 12334}}},
      {R"({"mixed-port":2080.5})", true, {{"/mixed-port", 12334}}},
      {R"({"mixed-port":"2080"})", true, {{"/mixed-port", 12334}}},
      {R"({"mixed-port":null,"block-ads":true})", true,
       {{"/mixed-port", 12334}, {"/block-ads", true}}},
      {R"({"tls-tricks":{"fragment-size":"5-9"}})", true,
       {{"/tls-tricks/fragment-size", "5-9"}, {"/tls-tricks/fragment-sleep", "2-8"}}},
      {R"({"tls-tricks":"5-9","warp":{"mode":"proxy_over_warp","clean-port":0}})", true,
       {{"/warp/mode", "warp_over_proxy"}, {"/warp/clean-port", 0}}},
      {R"({"warp":{"clean-port":1234,"noise":[1]},"region":"cn"})", true,
       {{"/warp/clean-port", 1234}, {"/warp2/clean-port", 1234}, {"/region", "cn"}}},
      {R"({"mixed-port":99999999999999999999})", true, {{"/mixed-port", 12334}}},
      {R"([1,2])", false, {}},
      {R"(3)", false, {}},
      {R"("text")", false, {}},
      {R"({"mixed-port":)", false, {}},
      {"{\"remote-dns-address\":\"\xff\"}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The cases share one store, so values from an earlier import would otherwise leak into the
    // next.
    for (const auto& handle : options_->preferences()) handle.reset();
    const auto before = options_->TarvexConfigOptions().ToJson();
    EXPECT_EQ(Notifier().ImportJson(c.text).ok(), c.ok);
    const auto after = options_->TarvexConfigOptions().ToJson();
    if (!c.ok) EXPECT_EQ(after, before);
    for (const auto& [pointer, value] : c.expected) {
      EXPECT_EQ(after.at(Json::json_pointer(pointer)), value) << pointer;
    }
  }
}

// The export spells the mode proxy_over_warp while an import wants the stored form proxyOverWarp,
// so it is the one exported value lost on the way. One option feeds both WARP groups, which makes
// two differing paths.
TEST_F(ConfigOptionNotifierTest, RoundTripRestoresAllButTheWarpDetourMode) {
  Set("warp.mode", QString("proxyOverWarp"));
  Set("remote-dns-address", QString("udp://9.9.9.9"));
  Set("warp.license-key", QString("key"));
  Set("tls-tricks.fragment-packets", QString("1-3"));
  const Json a = Export(false);
  QCoro::waitFor(Notifier().resetOption());
  // Shows that the reset took effect; otherwise the import would have nothing to restore and the
  // comparison would prove little.
  EXPECT_NE(options_->remoteDnsAddress().Read(), "udp://9.9.9.9");
  EXPECT_EQ(options_->warpLicenseKey().Read(), "");
  ASSERT_TRUE(Notifier().ImportJson(a.dump()).ok());
  const Json b = Export(false);
  const Json patch = Json::diff(a, b);
  std::vector<std::string> changed;
  for (const auto& op : patch) changed.push_back(op["path"].get<std::string>());
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"/warp/mode", "/warp2/mode"}));
  // The fragment-packets option never occurs in an export, so the import leaves it reset.
  EXPECT_EQ(options_->fragmentPackets().Read(), "tlshello");
}

TEST_F(ConfigOptionNotifierTest, ExportToFileNeedsALowerCaseJsonName) {
  struct Case {
    std::optional<QString> path;  // relative to the temporary folder; nothing: cancelled
    bool written;
  };
  // Names must end in a lower-case json extension and have something before the dot. Missing
  // folders on the way are created, as new/folder shows.
  const std::vector<Case> cases = {
      {std::nullopt, false},         {QString("options.JSON"), false},
      {QString("options.txt"), false}, {QString(".json"), false},
      {QString("new/folder/options.json"), true}, {QString("options.json"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(cancelled)").toStdString());
    overlay_.DismissAll();
    const QString full = c.path ? dir_.filePath(*c.path) : QString();
    dialogs_.save_path = c.path ? std::optional<QString>(full) : std::nullopt;
    EXPECT_EQ(QCoro::waitFor(Notifier().exportJsonFile(false)), c.written);
    if (!c.path) continue;
    EXPECT_EQ(QFile::exists(full), c.written);
    if (!c.written) {
      // A refused name is a quiet false, without a toast, unlike the failed write at the end.
      EXPECT_EQ(LastToast(), "");
      continue;
    }
    EXPECT_EQ(LastToast(), "success: JSON file created successfully");
    // This export includes the WARP credentials, so group and others must not be able to read the
    // file.
    EXPECT_EQ(QFile(full).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    QFile file(full);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(Json::parse(file.readAll().toStdString()), Export(false));
  }
  // A folder in the way of the file.
  ASSERT_TRUE(QDir(dir_.path()).mkpath("taken.json"));
  // The name passes the extension check, so the failure comes from the write itself and is logged
  // and toasted.
  dialogs_.save_path = dir_.filePath("taken.json");
  testing::ScopedLogRecorder logs;
  EXPECT_FALSE(QCoro::waitFor(Notifier().exportJsonFile()));
  EXPECT_EQ(LastToast(), "error: Failed to create file");
  EXPECT_TRUE(logs.Has("ConfigOptionNotifier WARNING error exporting config options to json file"));
}

TEST_F(ConfigOptionNotifierTest, ImportFromFileReportsWhatHappened) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file there
    bool result;
    const char* toast;
  };
  // A port of 70000 is refused alone, so that file still counts as imported. In latin1.json the
  // single byte e9 is not valid UTF-8, which fails the parse. A missing file gives false without a
  // toast.
  const std::vector<Case> cases = {
      {"missing.json", std::nullopt, false, ""},
      {"port.json", R"({"mixed-port":70000})", true, "success: Imported successfully"},
      {"array.json", "[1,2]", false, "error: Failed to import"},
      {"broken.json", "{", false, "error: Failed to import"},
      {"latin1.json", "{\"warp\":{\"clean-ip\":\"caf\xe9\"}}", false, "error: Failed to import"},
      {"good.json", R"({"mixed-port":2080})", true, "success: Imported successfully"},
      // Valid JSON, but larger than an import reads.
      {"huge.json", std::string(kMaxImportFile, ' ') + R"({"mixed-port":3080})", false,
       "error: Failed to import"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    overlay_.DismissAll();
    const QString path = dir_.filePath(c.name);
    if (c.content) {
      // Closed and flushed when it leaves this block, before the import reads the path.
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QByteArray::fromStdString(*c.content));
    }
    dialogs_.open_path = path;
    EXPECT_EQ(QCoro::waitFor(Notifier().importFromJsonFile()), c.result);
    EXPECT_EQ(LastToast(), c.toast);
  }
  EXPECT_EQ(options_->mixedPort().Read(), 2080);
  dialogs_.open_path.reset();
  EXPECT_FALSE(QCoro::waitFor(Notifier().importFromJsonFile()));
}

TEST_F(ConfigOptionNotifierTest, ClipboardExportAndImport) {
  // A refusal is shown as information, not as an error, and leaves the clipboard as it was.
  clipboard_.refuse = true;
  EXPECT_FALSE(QCoro::waitFor(Notifier().exportJsonClipboard()));
  EXPECT_EQ(LastToast(), "info: Content too large. Use export file instead");
  EXPECT_FALSE(clipboard_.text.has_value());

  clipboard_.refuse = false;
  EXPECT_TRUE(QCoro::waitFor(Notifier().exportJsonClipboard()));
  EXPECT_EQ(LastToast(), "success: Added to clipboard successfully");
  ASSERT_TRUE(clipboard_.text.has_value());
  EXPECT_EQ(Json::parse(clipboard_.text->toStdString())["warp"].size(), 8u);
  // The menu's entry with all options.
  Notifier().exportToClipboard(true);
  // Read right away, as no step of the clipboard export suspends. Passing true keeps the four
  // credentials of the group, hence 12 instead of 8.
  EXPECT_EQ(Json::parse(clipboard_.text->toStdString())["warp"].size(), 12u);

  clipboard_.text = R"({"block-ads":true})";
  EXPECT_TRUE(QCoro::waitFor(Notifier().importFromClipboard()));
  EXPECT_EQ(LastToast(), "success: Imported successfully");
  EXPECT_TRUE(options_->blockAds().Read());
  clipboard_.text = "[1,2]";
  EXPECT_FALSE(QCoro::waitFor(Notifier().importFromClipboard()));
  EXPECT_EQ(LastToast(), "error: Failed to import");
  // Clears the error toast above, so the last check shows that a clipboard without text raises
  // none.
  overlay_.DismissAll();
  clipboard_.text.reset();
  EXPECT_FALSE(QCoro::waitFor(Notifier().importFromClipboard()));
  EXPECT_EQ(LastToast(), "");
}

TEST_F(ConfigOptionNotifierTest, WatcherAppliesChangesToARunningConnection) {
  enum class Step { kDns, kMode, kImport, kReset, kBack };
  struct Case {
    const char* name;
    bool running;
    bool tun;            // the connection runs in TUN mode
    bool applied;        // a record was applied before
    std::vector<std::pair<milliseconds, Step>> steps;  // time before the step, the step
    int reconnects;
    int disconnects;
    bool applied_after_edit = false;  // the applied record holds the hand-made change
  };
  // The window includes its limit, so 100 ms gives one reconnect and 101 ms gives two. TUN and a
  // missing applied record lead to a disconnect. In the import-then-reset case 500 ms have passed,
  // so only the match with the applied record keeps the count at one.
  const std::vector<Case> cases = {
      {"one change", true, false, true, {{milliseconds(0), Step::kDns}}, 1, 0},
      {"two changes 50 ms apart", true, false, true,
       {{milliseconds(0), Step::kDns}, {milliseconds(50), Step::kDns}}, 1, 0},
      {"two changes 100 ms apart", true, false, true,
       {{milliseconds(0), Step::kDns}, {milliseconds(100), Step::kDns}}, 1, 0},
      {"two changes 101 ms apart", true, false, true,
       {{milliseconds(0), Step::kDns}, {milliseconds(101), Step::kDns}}, 2, 0},
      {"service mode", true, false, true, {{milliseconds(0), Step::kMode}}, 0, 0},
      {"not running", false, false, true, {{milliseconds(0), Step::kDns}}, 0, 0},
      {"TUN", true, true, true, {{milliseconds(0), Step::kDns}}, 0, 1},
      {"nothing applied yet", true, false, false, {{milliseconds(0), Step::kDns}}, 0, 1},
      {"back to the applied record", true, false, true, {{milliseconds(0), Step::kBack}}, 0, 0},
      {"an import", true, false, true, {{milliseconds(0), Step::kImport}}, 1, 0},
      {"an import, then a reset back to the applied record", true, false, true,
       {{milliseconds(0), Step::kImport}, {milliseconds(500), Step::kReset}}, 1, 0},
      {"a reset", true, false, true, {{milliseconds(0), Step::kReset}}, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new notifier per case, since the time of the last handled change lives in it; it is gone
    // before the options are reset, so those writes are not watched.
    notifier_.reset();
    for (const auto& handle : options_->preferences()) handle.reset();
    Set("service-mode", QString(c.tun ? "vpn" : "system-proxy"));
    connection_ = RecordingConnection();
    connection_.running = c.running;
    const QString default_dns = options_->remoteDnsAddress().Read();
    if (c.applied) connection_.last_applied = options_->TarvexConfigOptions();
    // The DNS address is changed by hand first, so that stepping back reaches the applied one.
    Set("remote-dns-address", QString("udp://9.9.9.9"));
    // For the plain reset the applied record must hold the edit; otherwise the reset would land on
    // the applied record and need no reconnect.
    if (c.applied_after_edit) connection_.last_applied = options_->TarvexConfigOptions();
    Notifier();
    int dns = 0;
    for (const auto& [wait, step] : c.steps) {
      clock_.Advance(wait);
      switch (step) {
        case Step::kDns:
          // The counter makes each address new, because writing the same value again would not be
          // a change.
          Set("remote-dns-address", QString("udp://10.0.0.%1").arg(++dns));
          break;
        case Step::kMode:
          Set("service-mode", QString("proxy"));
          break;
        case Step::kImport:
          ASSERT_TRUE(Notifier()
                          .ImportJson(R"({"mixed-port":2080,"block-ads":true,"bypass-lan":true})")
                          .ok());
          break;
        case Step::kReset:
          QCoro::waitFor(Notifier().resetOption());
          break;
        case Step::kBack:
          Set("remote-dns-address", default_dns);
          break;
      }
    }
    EXPECT_EQ(connection_.reconnects, c.reconnects);
    EXPECT_EQ(connection_.disconnects, c.disconnects);
  }
}

TEST_F(ConfigOptionNotifierTest, RebuildFollowsTheRunningFlag) {
  connection_.last_applied = options_->TarvexConfigOptions();
  Notifier();
  Set("block-ads", true);
  EXPECT_EQ(connection_.reconnects, 0);
  connection_.running = true;
  // Setting the flag alone changes nothing; the notifier reads it again only in Rebuild.
  Notifier().Rebuild();
  clock_.Advance(milliseconds(200));
  Set("bypass-lan", true);
  EXPECT_EQ(connection_.reconnects, 1);
  connection_.running = false;
  Notifier().Rebuild();
  // Steps past the window left by the reconnect above, so the unchanged count is owed to the flag
  // and not to a dropped change.
  clock_.Advance(milliseconds(200));
  Set("bypass-lan", false);
  EXPECT_EQ(connection_.reconnects, 1);
}

}  // namespace
}  // namespace app::features::settings::notifier
