// Start at login against a temporary XDG config folder (the Qt test main gives each test process
// its own), checked with desktop-file-validate, with the hand-run clock for the 900 s re-read.

#include "app/features/auto_start/auto_start.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/desktop_entry/desktop_entry.h"
#include "app/testing/log_recorder.h"
#include "app/testing/manual_clock.h"

namespace app::features::auto_start {
namespace {

// Gives each test an empty config folder by pointing XDG_CONFIG_HOME at a temporary directory, so
// the real autostart folder is not touched.
class AutoStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.isValid());
    qputenv("XDG_CONFIG_HOME", config_.path().toLocal8Bit());
  }
  void TearDown() override { qputenv("XDG_CONFIG_HOME", saved_); }

  // The folder is looked up when the facility is built, so call this only after SetUp has set the
  // variable. The blank in the path makes the quoting of Exec matter.
  XdgAutoStart Facility() const {
    return XdgAutoStart(AutoStartSetup{"QuarnVPN", "/opt/Quarn VPN/bin/QuarnVPN"});
  }
  // Replaces the whole entry, as an outside editor would. The file is closed on return, so the
  // next read sees the new text.
  void WriteEntry(const QByteArray& text) {
    ASSERT_TRUE(QDir().mkpath(config_.filePath("autostart")));
    QFile file(Facility().EntryPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }
  // Gives an empty string when the entry cannot be opened, so a HasSubstr check on it fails rather
  // than passing by chance.
  QString ReadEntry() const {
    QFile file(Facility().EntryPath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  // Read while the fixture is being built, before SetUp overwrites the variable. A variable that
  // was unset comes back empty, which UserAutostartFolder treats the same way.
  QByteArray saved_ = qgetenv("XDG_CONFIG_HOME");
  QTemporaryDir config_;
  app::testing::ManualClock clock_;
};

TEST_F(AutoStartTest, TheEntryLivesInTheUsersAutostartFolder) {
  EXPECT_EQ(XdgAutoStart::UserAutostartFolder(), config_.filePath("autostart"));
  EXPECT_EQ(Facility().EntryPath(), config_.filePath("autostart/QuarnVPN.desktop"));
  // Both slashes and the blank become "_" while the dots stay, so the result is one file name
  // directly in the folder.
  EXPECT_EQ(XdgAutoStart(AutoStartSetup{"a/../b c", "/x"}).EntryPath(),
            config_.filePath("autostart/a_.._b_c.desktop"));
  EXPECT_EQ(AutoStartSetup::ForRunningApplication("QuarnVPN").executable,
            QCoreApplication::applicationFilePath());
}

TEST_F(AutoStartTest, EnablingWritesOneValidEntryWithTheRunningExecutable) {
  const XdgAutoStart facility = Facility();
  // The fallback is the opposite of the expected value here and below, so an error from IsEnabled
  // fails the check too.
  ASSERT_EQ(facility.IsEnabled().value_or(true), false);
  ASSERT_TRUE(facility.Enable().ok());
  // The second call must rewrite the same file, which the count of one below confirms.
  ASSERT_TRUE(facility.Enable().ok());
  EXPECT_EQ(QDir(config_.filePath("autostart")).entryList(QDir::Files).size(), 1);
  EXPECT_EQ(facility.IsEnabled().value_or(false), true);

  auto entry = core::desktop_entry::DesktopEntry::Read(facility.EntryPath());
  ASSERT_TRUE(entry.ok());
  auto words = core::desktop_entry::SplitExec(entry->Value("Desktop Entry", "Exec"));
  ASSERT_TRUE(words.ok());
  // One word comes back although the path holds a blank, so what BuildExec quoted SplitExec
  // undoes.
  EXPECT_THAT(*words, ::testing::ElementsAre("/opt/Quarn VPN/bin/QuarnVPN"));

  QProcess validate;
  validate.start("desktop-file-validate", {facility.EntryPath()});
  // The wait also fails when the tool cannot be started, hence the message. It must be installed
  // where the tests run.
  ASSERT_TRUE(validate.waitForFinished(60000)) << "desktop-file-validate is missing";
  const QByteArray said = validate.readAllStandardOutput() + validate.readAllStandardError();
  EXPECT_EQ(validate.exitCode(), 0) << said.toStdString();
  // The tool can print warnings and still exit with 0, so silence is required as well.
  EXPECT_TRUE(said.isEmpty()) << said.toStdString();

  ASSERT_TRUE(facility.Disable().ok());
  EXPECT_FALSE(QFile::exists(facility.EntryPath()));
  EXPECT_TRUE(facility.Disable().ok()) << "nothing to remove";
  EXPECT_EQ(facility.IsEnabled().value_or(true), false);
}

TEST_F(AutoStartTest, EntriesEditedOutsideTheApplication) {
  // Only the first entry counts as enabled. The rest have the right Exec but are switched off,
  // start another program, have no Exec, have a broken quote, or do not parse at all.
  const struct {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nName=Q\nExec=\"/opt/Quarn VPN/bin/QuarnVPN\"\n", true},
      {"[Desktop Entry]\nType=Application\nName=Q\nExec=\"/opt/Quarn VPN/bin/QuarnVPN\"\n"
       "X-GNOME-Autostart-enabled=false\n",
       false},
      {"[Desktop Entry]\nType=Application\nName=Q\nExec=\"/opt/Quarn VPN/bin/QuarnVPN\"\n"
       "Hidden=true\n",
       false},
      {"[Desktop Entry]\nType=Application\nName=Q\nExec=/usr/bin/other\n", false},
      {"[Desktop Entry]\nType=Application\nName=Q\n", false},
      {"[Desktop Entry]\nExec=\"unterminated\n", false},
      {"this is not an entry\n\x01\xff", false},
      {"", false},
  };
  for (const auto& c : cases) {
    WriteEntry(c.text);
    tarvex::Result<bool> enabled = Facility().IsEnabled();
    // Even the broken texts must give an answer, not an error, because the file itself can be
    // opened.
    ASSERT_TRUE(enabled.ok()) << c.text;
    EXPECT_EQ(*enabled, c.enabled) << c.text;
  }
}

TEST_F(AutoStartTest, EnablingAHandEditedEntryKeepsItsOtherKeys) {
  // This entry is off for two reasons, the old path and `Hidden=true`, so Enable has to correct
  // both before it reads as enabled.
  WriteEntry("# mine\n[Desktop Entry]\nType=Application\nName=Q\nExec=/old/path\nHidden=true\n"
             "X-Custom-Key=kept\n");
  ASSERT_TRUE(Facility().Enable().ok());
  EXPECT_EQ(Facility().IsEnabled().value_or(false), true);
  EXPECT_THAT(ReadEntry().toStdString(), ::testing::HasSubstr("X-Custom-Key=kept"));
  EXPECT_THAT(ReadEntry().toStdString(), ::testing::Not(::testing::HasSubstr("Hidden")));
  // A broken entry is replaced whole.
  WriteEntry("garbage without a group\n");
  ASSERT_TRUE(Facility().Enable().ok());
  EXPECT_EQ(Facility().IsEnabled().value_or(false), true);
}

TEST_F(AutoStartTest, AFolderThatCannotBeMadeFailsEnableAndKeepsTheValue) {
  // A plain file takes the folder's name, so `mkpath` fails. Start still succeeds, because no
  // entry can exist below a file and that reads as disabled.
  QFile blocker(config_.filePath("autostart"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  auto notifier = AutoStartNotifier::Start(Facility(), clock_);
  ASSERT_TRUE(notifier.ok());
  EXPECT_FALSE((*notifier)->Enable().ok());
  EXPECT_FALSE((*notifier)->enabled());
}

TEST_F(AutoStartTest, AnEntryThatCannotBeReadFailsTheStart) {
  // The path exists but cannot be opened as a file, which takes IsEnabled down its error branch
  // instead of the disabled one.
  ASSERT_TRUE(QDir().mkpath(Facility().EntryPath()));  // a folder where the file should be
  EXPECT_FALSE(AutoStartNotifier::Start(Facility(), clock_).ok());
}

TEST_F(AutoStartTest, TheNotifierLogsItsStartAndRereadsEvery900Seconds) {
  ::app::testing::ScopedLogRecorder recorder;
  auto notifier = AutoStartNotifier::Start(Facility(), clock_);
  ASSERT_TRUE(notifier.ok());
  EXPECT_TRUE(recorder.Has("AutoStartNotifier INFO auto start is [Disabled]"));
  EXPECT_FALSE((*notifier)->enabled());
  ASSERT_TRUE((*notifier)->Enable().ok());
  EXPECT_TRUE((*notifier)->enabled());
  EXPECT_TRUE(recorder.Has("AutoStartNotifier DEBUG enabling auto start"));

  // Plays the desktop's start-up settings: the entry is switched off on disk without the notifier
  // being told.
  QString text = ReadEntry();
  text.replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false");
  WriteEntry(text.toUtf8());
  // 899 s is one second short of the period; the next step completes the 900 s and triggers the
  // re-read.
  clock_.Advance(std::chrono::seconds(899));
  EXPECT_TRUE((*notifier)->enabled()) << "not seen before the tick";
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE((*notifier)->enabled());
  EXPECT_TRUE(recorder.Has("AutoStartNotifier DEBUG update auto start status"));

  // Enabled through a separate facility, so the notifier can learn of it only from its second
  // tick. That shows the timer was armed again after the first.
  ASSERT_TRUE(Facility().Enable().ok());
  clock_.Advance(std::chrono::seconds(900));
  EXPECT_TRUE((*notifier)->enabled()) << "the timer goes on ticking";
  ASSERT_TRUE((*notifier)->Disable().ok());
  EXPECT_FALSE((*notifier)->enabled());
  EXPECT_TRUE(recorder.Has("AutoStartNotifier DEBUG disabling auto start"));

  // Cleared so that the start line looked for below can only come from the second notifier.
  recorder.Clear();
  ASSERT_TRUE(Facility().Enable().ok());
  auto again = AutoStartNotifier::Start(Facility(), clock_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(recorder.Has("AutoStartNotifier INFO auto start is [Enabled]"));
  // Each notifier owns one pending timer; once both are gone the clock must hold none.
  notifier->reset();
  again->reset();
  EXPECT_EQ(clock_.PendingTimers(), 0);
}

}  // namespace
}  // namespace app::features::auto_start
