/*
 * Exercises the proxy switch below the level of a whole core, with the file store, journal, policy
 * and key all in a temporary folder. A session snapshots the settings, seals them into the
 * journal, switches and later writes them back; most tests compare the settings file byte for byte
 * with its content before the switch. Journals written by hand stand for those of other processes,
 * and a fake engine records the start order. Paths, the session and its back end factory are
 * process-wide, so tests that change them put them back.
 */
#include "core/v2/qcore/user_proxy.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/v2/qcore/data_protection.h"
#include "tarvex/common/settings/file_store.h"
#include "tarvex/option/inbound_records.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcore {
namespace {

using tarvex::common::settings::FileSystemProxySettings;
using tarvex::testing::ReadText;
using tarvex::testing::WriteText;

// Gives the complete message, as the tests tell failures apart by the step's word alone: the cause
// below a step is not part of the text.
std::string Step(const std::string& word) {
  return "Windows system proxy: " + word + " failed; previous settings retained for recovery";
}

// Keeps the nine permission bits, so a regular file's 0100600 compares as 0600. A path that cannot
// be read gives 0, which fails any comparison with the expected modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Starts each test with settings that differ from the switched ones in all four fields, so a field
// that is not restored shows up in the comparison with the stored bytes.
class UserProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDataProtectionKeyPath(dir_.File("config/quarnvpn/data-protection.key"));
    SetUserProxyPolicyPath(dir_.File("policy.conf"));
    settings_path_ = dir_.File("config/quarnvpn/internet-settings.json");
    journal_ = dir_.File("work/data/windows-proxy.dpapi");
    WriteText(dir_.File("before.json"), "");
    auto settings = std::make_shared<FileSystemProxySettings>(settings_path_);
    ASSERT_TRUE(settings
                    ->SetPerConnectionOptions({5, std::string("10.0.0.1:3128"),
                                               std::string("intranet"),
                                               std::string("http://wpad/proxy.pac")})
                    .ok());
    before_ = ReadText(settings_path_);
    // The session created next owns this object; the raw pointer stays for tests that read the
    // state or the journal directly and is valid as long as that session lives.
    backend_ = new NativeUserProxy(settings, journal_);
    session_ = std::make_unique<UserProxySessionImpl>(std::unique_ptr<UserProxyBackend>(backend_));
  }
  void TearDown() override {
    // These paths are process-wide and would otherwise point into a deleted folder during later
    // tests.
    SetDataProtectionKeyPath("");
    SetUserProxyPolicyPath("/etc/quarnvpn/policy.conf");
  }

  // A journal as another process would have written it.
  void WriteJournal(const std::string& json) {
    // The folder does not exist until a journal is saved, so a test that starts from a leftover
    // has to make it.
    std::filesystem::create_directories(std::filesystem::path(journal_).parent_path());
    // The flag picks the direction: false seals, true opens.
    auto protected_bytes = ProtectProxyData(json, false);
    ASSERT_TRUE(protected_bytes.ok());
    WriteText(journal_, *protected_bytes);
  }
  ProxyJournal ForeignJournal(uint32_t pid) {
    // Pairs the current settings with a chosen writer. The result is valid in every other respect,
    // so a test can spoil one property and know which one caused the refusal.
    auto state = backend_->Read();
    EXPECT_TRUE(state.ok());
    return ProxyJournal{1, pid, *state};
  }

  tarvex::testing::TempDir dir_;
  std::string settings_path_, journal_, before_;
  NativeUserProxy* backend_ = nullptr;
  std::unique_ptr<UserProxySessionImpl> session_;
};

TEST_F(UserProxyTest, EnableSwitchesAndRestoreBringsEverythingBack) {
  ASSERT_TRUE(session_->Enable(2080).ok());
  // Parses the file itself, so the check does not depend on the objects that made the change.
  auto on = tarvex::common::settings::ParseSettingsFile(ReadText(settings_path_));
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on->flags, 3u);
  EXPECT_EQ(on->proxy_server, "127.0.0.1:2080");
  EXPECT_EQ(on->proxy_override, "<local>");
  EXPECT_EQ(on->auto_config_url, "");
  // The journal is private and protected.
  EXPECT_EQ(ModeOf(journal_), 0600u);
  EXPECT_EQ(ModeOf(std::filesystem::path(journal_).parent_path()), 0700u);
  // The snapshot's key names must not be legible in the stored bytes.
  EXPECT_EQ(ReadText(journal_).find("Flags"), std::string::npos);
  EXPECT_EQ(ModeOf(dir_.File("config/quarnvpn/data-protection.key")), 0600u);

  // Enabled again on the same port: nothing is written (the store replaces its file on write).
  struct stat st1 {}, st2 {};
  ::stat(settings_path_.c_str(), &st1);
  // Repeating the call for the active port succeeds without work. A second snapshot would record
  // the engine's own endpoint as the earlier setting.
  ASSERT_TRUE(session_->Enable(2080).ok());
  ::stat(settings_path_.c_str(), &st2);
  // A replaced file would normally have a new inode, so equal numbers show that the second call
  // left the store alone.
  EXPECT_EQ(st1.st_ino, st2.st_ino);
  // Moving an active switch to another port is refused; the session has to be restored first.
  auto changed = session_->Enable(2081);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), Step("port change while active"));

  ASSERT_TRUE(session_->Restore().ok());
  EXPECT_EQ(ReadText(settings_path_), before_);  // "AutoConfigURL" is back
  EXPECT_FALSE(std::filesystem::exists(journal_));
  EXPECT_EQ(session_->endpoint(), "");
  // Restoring without a snapshot or journal is a success, so a stop may call it whether or not the
  // switch was on.
  EXPECT_TRUE(session_->Restore().ok());  // nothing left to put back
}

TEST_F(UserProxyTest, ValueAbsentBeforeIsAbsentAgain) {
  auto settings = std::make_shared<FileSystemProxySettings>(settings_path_);
  // These values are the store's defaults, and a key at its default counts as absent in the
  // snapshot, even though the flags are 1 and not 0.
  ASSERT_TRUE(settings->SetPerConnectionOptions({1, std::string(), std::string(), std::string()})
                  .ok());
  auto before = backend_->Read();
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->Raw.at("AutoConfigURL").Exists);
  EXPECT_FALSE(before->Raw.at("Flags").Exists);
  ASSERT_TRUE(session_->Enable(2080).ok());
  // The switch has to create the key, which makes its later absence the work of the restore.
  EXPECT_TRUE(backend_->Read()->Raw.at("ProxyServer").Exists);
  ASSERT_TRUE(session_->Restore().ok());
  auto after = backend_->Read();
  ASSERT_TRUE(after.ok());
  // Compares the raw entries too: writing back an empty server as a stored value would look the
  // same in the four plain fields but differ in Exists.
  EXPECT_EQ(*after, *before);
  EXPECT_FALSE(after->Raw.at("ProxyServer").Exists);
}

TEST_F(UserProxyTest, PerMachinePolicyFailsTheSnapshot) {
  // The comment line and the spaces around the equals sign are part of the test; both must be
  // accepted by the parser.
  WriteText(dir_.File("policy.conf"), "# machine settings\nProxySettingsPerUser = 0\n");
  auto enabled = session_->Enable(2080);
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().message(), Step("snapshot"));
  // The policy is consulted before anything is written, so neither the settings nor a journal show
  // a trace of the attempt.
  EXPECT_EQ(ReadText(settings_path_), before_);
  EXPECT_FALSE(std::filesystem::exists(journal_));

  for (const char* allowed : {"ProxySettingsPerUser=1\n", "Other=0\n"}) {
    WriteText(dir_.File("policy.conf"), allowed);
    EXPECT_TRUE(UserProxyPolicy().ok()) << allowed;
  }
  // An unreadable value is an error and not a permission, unlike a missing line.
  WriteText(dir_.File("policy.conf"), "ProxySettingsPerUser=no\n");
  EXPECT_FALSE(UserProxyPolicy().ok());
}

TEST_F(UserProxyTest, PortZero) {
  auto enabled = session_->Enable(0);
  ASSERT_FALSE(enabled.ok());
  // The port is checked on its own, and the message lacks the usual ending about retained
  // settings.
  EXPECT_EQ(enabled.error().message(), "Windows system proxy: runtime port is zero");
}

TEST_F(UserProxyTest, PrepareTakesTheFlagOffTheOneMixedInbound) {
  // Replaces the desktop's store with the fixture's and checks the path that the preparer derives
  // from the working folder.
  SetUserProxyBackendFactory([this](const std::string& journal) {
    EXPECT_EQ(journal, dir_.File("work") + "/data/windows-proxy.dpapi");
    return tarvex::Result<std::unique_ptr<UserProxyBackend>>(std::make_unique<NativeUserProxy>(
        std::make_shared<FileSystemProxySettings>(settings_path_), journal));
  });
  // Builds one inbound as JSON text; the type can be overridden because an http inbound carries
  // the same flag but is not accepted as the switch's listener.
  auto mixed = [](int port, bool flag, const char* type = "mixed") {
    return std::string(R"({"type":")") + type + R"(","listen":"127.0.0.1","listen_port":)" +
           std::to_string(port) + R"(,"set_system_proxy":)" + (flag ? "true" : "false") + "}";
  };
  struct Case {
    const char* name;
    std::string inbounds;
    std::string error;  // empty: prepared
    uint16_t port;
  } cases[] = {
      {"one flagged mixed", mixed(2080, true) + "," + mixed(2081, false), "", 2080},
      {"none flagged", mixed(2080, false), "", 0},
      {"two flagged mixed", mixed(2080, true) + "," + mixed(2081, true),
       Step("multiple system proxy listeners"), 0},
      {"flagged http after mixed", mixed(2080, true) + "," + mixed(2081, true, "http"),
       Step("unsupported system proxy listener"), 0},
      {"port zero", mixed(0, true), "Windows system proxy: runtime port is zero", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the session of the previous case, so each case goes through the first-use path and
    // calls the factory again.
    ResetUserProxySession();
    auto options = ReadOptions(R"({"inbounds":[)" + c.inbounds + "]}");
    ASSERT_TRUE(options.ok()) << options.error().message();
    auto prepared = PrepareUserProxy(*options, dir_.File("work"));
    if (!c.error.empty()) {
      ASSERT_FALSE(prepared.ok());
      EXPECT_EQ(prepared.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    EXPECT_EQ(prepared->port, c.port);
    // A session is handed out exactly when a flagged inbound was found; without one the port stays
    // 0 and the caller has nothing to switch.
    EXPECT_EQ(prepared->session != nullptr, c.port != 0);
    // The flag must be gone from the options in each prepared case, or the engine would switch the
    // desktop as well and bypass the snapshot.
    for (const auto& inbound : options->inbounds) {
      EXPECT_FALSE(
          std::any_cast<tarvex::option::HTTPMixedInboundOptions>(&inbound.options)->set_system_proxy);
    }
  }
  // A start without a flagged inbound still puts a leftover back.
  ResetUserProxySession();
  {
    auto options = ReadOptions(R"({"inbounds":[)" + mixed(2080, true) + "]}");
    auto prepared = PrepareUserProxy(*options, dir_.File("work"));
    ASSERT_TRUE(prepared.ok());
    // Leaves the store switched and the journal in place; the reset that follows forgets the
    // session without restoring, much as a process that ended would.
    ASSERT_TRUE(prepared->session->Enable(2080).ok());
  }
  ResetUserProxySession();
  auto options = ReadOptions(R"({"inbounds":[)" + mixed(2080, false) + "]}");
  // The journal's writer is this process: a new session takes it as its own leftover.
  ASSERT_TRUE(PrepareUserProxy(*options, dir_.File("work")).ok());
  // No inbound asked for the switch this time, yet preparing alone restored the settings and
  // removed the journal.
  EXPECT_EQ(ReadText(settings_path_), before_);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("work/data/windows-proxy.dpapi")));
  ResetUserProxySession();
  // The factory captures this fixture, so it must not outlive the test.
  SetUserProxyBackendFactory(nullptr);
}

// Journals that must not be restored: any bytes that are not a complete journal of this user,
// and one whose writer still runs. Each fails the read and stays where it is.
TEST_F(UserProxyTest, UnusableJournalsFailAndStay) {
  // Supplies the id of a process that is certainly running, for the case of a live writer.
  tarvex::testing::Process sleeper({"sleep", "60"}, dir_.File("sleep.out"));
  ProxyJournal live = ForeignJournal(static_cast<uint32_t>(sleeper.pid()));
  // 1 shifted by 30 is 1073741824, far above the highest process id Linux hands out (4194304). No
  // running process can own these journals, so their refusal comes from the defect under test.
  ProxyJournal v2 = ForeignJournal(1u << 30);
  v2.Version = 2;
  ProxyJournal missing = ForeignJournal(1u << 30);
  // The raw entries must match the back end's names exactly: one journal lacks a name, the next
  // has one too many.
  missing.State.Raw.erase("AutoConfigURL");
  ProxyJournal extra = ForeignJournal(1u << 30);
  extra.State.Raw["mode"] = {};

  // With protect unset the bytes go to the file as they are, which covers content that was never
  // sealed, including an empty file, which the sealing function refuses to produce.
  struct Case {
    const char* name;
    std::string bytes;
    bool protect;
  } cases[] = {
      {"live owner", EncodeProxyJournal(live), true},
      {"version 2", EncodeProxyJournal(v2), true},
      {"missing name", EncodeProxyJournal(missing), true},
      {"unknown name", EncodeProxyJournal(extra), true},
      {"not JSON", "{\"Version\":1", true},
      {"wrong type", R"({"Version":"1","OwnerPID":1,"State":{}})", true},
      {"empty file", "", false},
      {"plain JSON", EncodeProxyJournal(v2), false},
      {"other bytes", "QDP1" + std::string(12, '\0') + "sixteen-byte tag and more", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the journal that the previous case left behind on purpose.
    std::filesystem::remove(journal_);
    if (c.protect) {
      WriteJournal(c.bytes);
    } else {
      std::filesystem::create_directories(std::filesystem::path(journal_).parent_path());
      WriteText(journal_, c.bytes);
    }
    const std::string stored = ReadText(journal_);
    // Enables first and restores second on one session. The second call must fail in the same way,
    // so the failed read may not leave the session believing that it is done.
    for (int call = 0; call < 2; ++call) {
      auto result = call == 0 ? session_->Enable(2080) : session_->Restore();
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), Step("recovery journal read"));
    }
    // Neither call may delete or rewrite a journal it could not use, nor touch the settings.
    EXPECT_EQ(ReadText(journal_), stored);
    EXPECT_EQ(ReadText(settings_path_), before_);
  }
}

TEST_F(UserProxyTest, JournalOfAnEndedWriterIsRestored) {
  // Produces a genuine journal of the earlier settings and leaves the store switched, so the later
  // restore has something to undo.
  ASSERT_TRUE(session_->Enable(2080).ok());
  ProxyJournal saved;
  {
    auto read = backend_->ReadJournal();
    ASSERT_TRUE(read.ok() && read->has_value());
    saved = **read;
  }
  // The child ends at once and is then waited for, which yields an id that was real but no longer
  // names a process. _exit keeps it from running the exit handlers and flushing the buffers it
  // inherited.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // Alters the writer alone; the snapshot inside stays the one the switch saved.
  saved.OwnerPID = static_cast<uint32_t>(child);
  std::filesystem::remove(journal_);
  WriteJournal(EncodeProxyJournal(saved));

  // A new session of a later process: it holds no snapshot, only the journal.
  UserProxySessionImpl later(std::make_unique<NativeUserProxy>(
      std::make_shared<FileSystemProxySettings>(settings_path_), journal_));
  // This session has no snapshot in memory, so the result must come from the journal.
  ASSERT_TRUE(later.Restore().ok());
  EXPECT_EQ(ReadText(settings_path_), before_);
  EXPECT_FALSE(std::filesystem::exists(journal_));
}

// The engine side of the start order, recording the calls.
class FakeCore final : public ProxyCore {
 public:
  // The list is held by reference and must outlive the fake; the test reads it after the calls to
  // see their order.
  explicit FakeCore(std::vector<std::string>& calls, bool start_fails = false)
      : calls_(calls), start_fails_(start_fails) {}
  tarvex::Status Close() override {
    calls_.push_back("close");
    // Closing fails every time, so the tests can see that the error of the clean-up is joined to
    // the first one and does not replace it.
    return tarvex::Error::New("close failed");
  }
  tarvex::Status Start() override {
    calls_.push_back("start");
    if (start_fails_) return tarvex::Error::New("start failed");
    return tarvex::Ok();
  }

 private:
  std::vector<std::string>& calls_;
  bool start_fails_;
};

TEST_F(UserProxyTest, StartOrderClosesTheEngineOnEveryFailure) {
  std::vector<std::string> calls;
  {
    FakeCore core(calls, true);
    auto started = StartWithPlatformHelper(core, session_.get(), 2080);
    ASSERT_FALSE(started.ok());
    // The first cause leads and the closing error follows on its own line. The engine is closed
    // even though its start failed.
    EXPECT_EQ(started.error().message(), "start failed\nclose failed");
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "close"}));
    EXPECT_EQ(ReadText(settings_path_), before_);
  }
  calls.clear();
  {
    // The switch comes after the engine listens, and a failed switch closes the engine.
    WriteText(dir_.File("policy.conf"), "ProxySettingsPerUser=0\n");
    FakeCore core(calls);
    auto started = StartWithPlatformHelper(core, session_.get(), 2080);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), Step("snapshot") + "\nclose failed");
    // Start is recorded before close and the message names the snapshot step, so the switch was
    // tried after the engine had started.
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "close"}));
    // The refusal would otherwise carry over into the successful start below.
    std::filesystem::remove(dir_.File("policy.conf"));
  }
  calls.clear();
  {
    FakeCore core(calls);
    ASSERT_TRUE(StartWithPlatformHelper(core, session_.get(), 2080).ok());
    // A successful start must not close the engine; the recorded list therefore has one entry.
    EXPECT_EQ(calls, std::vector<std::string>{"start"});
    EXPECT_EQ(session_->endpoint(), "127.0.0.1:2080");
    // Undoes the switch so that the last block again begins with the original file.
    ASSERT_TRUE(session_->Restore().ok());
  }
  calls.clear();
  {
    FakeCore core(calls);
    // Without a session the switch is skipped, so port 0 is accepted here, although a session's
    // own Enable refuses it.
    EXPECT_TRUE(StartWithPlatformHelper(core, nullptr, 0).ok());
    EXPECT_EQ(ReadText(settings_path_), before_);
  }
}

// No command server runs for the engine's own switch, so both operations fail and leave the
// desktop settings alone.
TEST_F(UserProxyTest, EngineSwitchOperationsFail) {
  EXPECT_FALSE(GetSystemProxyStatus().ok());
  ::qcore::SetSystemProxyEnabledRequest request;
  request.set_is_enabled(true);
  auto set = SetSystemProxyEnabled(request);
  ASSERT_FALSE(set.ok());
  EXPECT_FALSE(set.error().message().empty());
  // The engine's own commands must not reach the desktop settings, even when asked to enable the
  // proxy.
  EXPECT_EQ(ReadText(settings_path_), before_);
}

TEST(UserProxyJournal, EncodesTheFixedKeysAndReadsThemBack) {
  ProxyJournal journal{1, 42, {3, "127.0.0.1:1", "<local>", "", {}}};
  journal.State.Raw["Flags"] = {true, 4, "3"};
  journal.State.Raw["ProxyServer"] = {true, 1, "127.0.0.1:1"};
  journal.State.Raw["ProxyOverride"] = {true, 1, "<local>"};
  journal.State.Raw["AutoConfigURL"] = {};
  std::string json = EncodeProxyJournal(journal);
  // Fixes the stored form, which a later process must be able to read: names in sorted order, no
  // spaces, and each value in base64, so the flags text 3 becomes Mw==. An absent entry has null
  // as its data.
  EXPECT_EQ(json,
            R"({"OwnerPID":42,"State":{"Bypass":"<local>","Flags":3,"PAC":"","Raw":{)"
            R"("AutoConfigURL":{"Data":null,"Exists":false,"Kind":0},)"
            R"("Flags":{"Data":"Mw==","Exists":true,"Kind":4},)"
            R"("ProxyOverride":{"Data":"PGxvY2FsPg==","Exists":true,"Kind":1},)"
            R"("ProxyServer":{"Data":"MTI3LjAuMC4xOjE=","Exists":true,"Kind":1}},)"
            R"("Server":"127.0.0.1:1"},"Version":1})");
  // The names come in another order than in the JSON; they are compared as a set.
  auto back = DecodeProxyJournal(json, {"Flags", "ProxyServer", "ProxyOverride", "AutoConfigURL"});
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->OwnerPID, 42u);
  // The null of the absent entry reads back as an empty string, otherwise the states would not be
  // equal.
  EXPECT_EQ(back->State, journal.State);
}

TEST(UserProxyMatch, DesiredEntriesOnly) {
  // The entry named pac is desired as absent, which lets the next lines tell a missing entry from
  // a differing one.
  UserProxyState desired{3, "s", "b", "", {{"mode", {true, 1, "'manual'"}}, {"pac", {}}}};
  UserProxyState actual = desired;
  actual.Raw.erase("pac");               // missing counts as absent
  actual.Raw["socks.host"] = {true, 1, "''"};  // extra entries are not compared
  EXPECT_TRUE(MatchesActiveProxy(actual, desired));
  // Changes one raw value while the four plain fields stay equal, so the mismatch must come from
  // the raw comparison.
  actual.Raw["mode"].Data = "'none'";
  EXPECT_FALSE(MatchesActiveProxy(actual, desired));
  // Starts from a full copy again, leaving the server as the sole difference.
  actual = desired;
  actual.Server = "other";
  EXPECT_FALSE(MatchesActiveProxy(actual, desired));
}

TEST(DataProtection, RoundTripAndRefusals) {
  tarvex::testing::TempDir dir;
  // Neither the folder nor the key exists yet; the first sealing has to create them.
  SetDataProtectionKeyPath(dir.File("k/key"));
  auto sealed = ProtectProxyData("secret settings", false);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  EXPECT_EQ(ModeOf(dir.File("k/key")), 0600u);
  auto opened = ProtectProxyData(*sealed, true);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "secret settings");

  // Empty input is refused in both directions with the same message.
  EXPECT_EQ(ProtectProxyData("", false).error().message(), "empty recovery journal");
  EXPECT_EQ(ProtectProxyData("", true).error().message(), "empty recovery journal");
  std::string flipped = *sealed;
  // Flipping a single bit in the middle must make opening fail, so altered bytes are not returned
  // as settings.
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(ProtectProxyData(flipped, true).ok());
  // Another user's key (here: another key) opens nothing.
  SetDataProtectionKeyPath(dir.File("other/key"));
  // Sealing here creates the second key, so the refusal on the next line is due to a different key
  // and not to a missing one.
  ASSERT_TRUE(ProtectProxyData("x", false).ok());
  EXPECT_FALSE(ProtectProxyData(*sealed, true).ok());
  // A key file open to others is refused.
  ::chmod(dir.File("other/key").c_str(), 0644);
  // Mode 0644 lets the group and others read the key, and sealing is refused just as opening would
  // be of no use with a shared key.
  EXPECT_FALSE(ProtectProxyData("x", false).ok());
  SetDataProtectionKeyPath("");
}

}  // namespace
}  // namespace core::v2::qcore
