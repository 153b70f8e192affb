// The logs screen's values, parser, repository and state holder, with a scripted log source and
// the hand-run clock.

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/logger/logger_controller.h"
#include "app/core/router/adaptive_layout/page_registry.h"
#include "app/features/log/log_entity.h"
#include "app/features/log/log_parser.h"
#include "app/features/log/log_repository.h"
#include "app/features/log/logs_overview_notifier.h"
#include "app/features/log/logs_page_model.h"
#include "app/testing/log_recorder.h"
#include "app/testing/manual_clock.h"

namespace app::features::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// `second` moves the fixed time on by whole seconds, so two entries can share level and text and
// still differ, as the equality test needs.
LogEntity Entry(LogLevel level, std::string message, int second = 0) {
  return LogEntity{level, LogTime(seconds(1736086023 + second)), std::move(message)};
}

// A log source the test drives: it records the subscriptions and hands out what it is told.
class ScriptedRepository : public LogRepository {
 public:
  // Shared by the repository and the handle, so a test can still read `cancelled` after the
  // notifier has destroyed its handle.
  struct Watch {
    std::function<void(std::vector<LogEntity>)> on_value;
    std::function<void(LogFailure)> on_failure;
    bool cancelled = false;
  };
  class Handle : public LogSubscription {
   public:
    explicit Handle(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    // Destroying the handle counts as cancelling, so a notifier that merely drops its subscription
    // is seen as well. Cancelling twice only sets the flag again.
    ~Handle() override { Cancel(); }
    void Cancel() override { watch_->cancelled = true; }

   private:
    std::shared_ptr<Watch> watch_;
  };

  std::optional<LogFailure> Init() override { return std::nullopt; }
  // The end callback is dropped: this source never ends.
  std::unique_ptr<LogSubscription> WatchLogs(std::function<void(std::vector<LogEntity>)> on_value,
                                             std::function<void(LogFailure)> on_failure,
                                             std::function<void()>) override {
    auto watch = std::make_shared<Watch>(Watch{std::move(on_value), std::move(on_failure)});
    watches.push_back(watch);
    // The first list arrives inside WatchLogs, before the caller holds the handle. A notifier
    // under test must therefore be ready for items before its subscription member is set.
    if (initial) watch->on_value(*initial);
    return std::make_unique<Handle>(watch);
  }
  std::optional<LogFailure> ClearLogs() override {
    // Failed calls are counted too.
    ++clears;
    return clear_failure;
  }

  // The current subscription's next item.
  void Emit(std::vector<LogEntity> logs) {
    // Needs at least one subscription, since `watches.back()` on an empty vector is undefined. A
    // failed assertion leaves only this helper, and the test itself runs on.
    ASSERT_FALSE(watches.back()->cancelled);
    watches.back()->on_value(std::move(logs));
  }
  void Fail(LogFailure failure) { watches.back()->on_failure(std::move(failure)); }

  // While unset, a new subscription stays silent until Emit; when set, each new subscription gets
  // this list at once.
  std::optional<std::vector<LogEntity>> initial;
  std::optional<LogFailure> clear_failure;
  std::vector<std::shared_ptr<Watch>> watches;
  int clears = 0;
};

// Keeps the displayed order, so one comparison checks filtering and order together.
std::vector<std::string> Messages(const LogsOverviewState& state) {
  std::vector<std::string> out;
  for (const LogEntity& entity : state.logs) out.push_back(entity.message);
  return out;
}

// "a b c d" loses two words, "+0000 INFO" only one, and a lone word stays whole. The last case
// holds bytes that are not valid UTF-8 and must come through unchanged.
TEST(LogEntityTest, ExtractMessageKeepsWhatFollowsTheCoreTimeAndLevel) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"+0000 INFO", "INFO"},
      {"+0000 2025 inbound/mixed started", "inbound/mixed started"},
      {"a b c d", "c d"},
      {"single", "single"},
      {"", ""},
      {"a  b", "b"},
      {"x y \xff\xfe tail", "\xff\xfe tail"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractMessage(c.text), c.shown) << c.text;
}

// Three digits follow the point when the microseconds make whole milliseconds, zero included, and
// six otherwise: 123000 gives ".123" and 123456 gives ".123456".
TEST(LogEntityTest, TimesAreUtcWithMillisecondsAndMicrosecondsWhenSet) {
  const LogTime base(seconds(1736086023));  // 2025-01-05 14:07:03 UTC
  EXPECT_EQ(FormatLogTime(base + std::chrono::microseconds(123000)), "2025-01-05 14:07:03.123Z");
  EXPECT_EQ(FormatLogTime(base + std::chrono::microseconds(123456)),
            "2025-01-05 14:07:03.123456Z");
  EXPECT_EQ(FormatLogTime(base), "2025-01-05 14:07:03.000Z");
  EXPECT_EQ(FormatLogTime(LogTime(seconds(0))), "1970-01-01 00:00:00.000Z");
}

TEST(LogEntityTest, TextFormsAndEquality) {
  const LogEntity entity = Entry(LogLevel::kWarn, "hello");
  EXPECT_EQ(entity.ToString(),
            "LogEntity(level: warn, time: 2025-01-05 14:07:03.000Z, message: hello)");
  EXPECT_EQ(entity, Entry(LogLevel::kWarn, "hello"));
  // The time is part of equality: the same level and text one second later is another entity.
  EXPECT_NE(entity, Entry(LogLevel::kWarn, "hello", 1));
  EXPECT_EQ(LogFailure::Unexpected("boom").ToString(),
            "LogFailure.unexpected(error: boom, stackTrace: null)");
  EXPECT_EQ(LogFailure::Unexpected("boom").ShortText(), "Unexpected error");
  EXPECT_EQ(LogsOverviewState().ToString(),
            "LogsOverviewState(logs: AsyncLoading(), paused: false, filter: , levelFilter: null)");
}

// 17 and -3 are none of the core's named levels and must fall back to debug.
TEST(LogParserTest, MapsLevelsTimesAndRedactsTheText) {
  const struct {
    int core;
    LogLevel level;
  } levels[] = {{qcore::DEBUG, LogLevel::kDebug}, {qcore::INFO, LogLevel::kInfo},
                {qcore::WARNING, LogLevel::kWarn}, {qcore::ERROR, LogLevel::kError},
                {qcore::FATAL, LogLevel::kFatal}, {17, LogLevel::kDebug},
                {-3, LogLevel::kDebug}};
  for (const auto& c : levels) {
    qcore::LogMessage message;
    message.set_level(static_cast<qcore::LogLevel>(c.core));
    EXPECT_EQ(LogParser::ParseLogProto(message).level, c.level) << c.core;
  }
  qcore::LogMessage message;
  message.mutable_time()->set_seconds(1736086023);
  // 123456789 nanoseconds must be cut to 123456 microseconds; rounding would give 123457.
  message.mutable_time()->set_nanos(123456789);
  message.set_message("id 123e4567-e89b-12d3-a456-426614174000 up");
  const LogEntity entity = LogParser::ParseLogProto(message);
  EXPECT_EQ(FormatLogTime(entity.time), "2025-01-05 14:07:03.123456Z");
  // Only the missing id and the untouched start are checked, so the wording of the replacement can
  // change without breaking this test.
  EXPECT_EQ(entity.message.find("123e4567"), std::string::npos) << entity.message;
  EXPECT_THAT(entity.message, ::testing::StartsWith("id "));
}

class LogsNotifierTest : public ::testing::Test {
 protected:
  LogsOverviewNotifier& Make() {
    // The notifier subscribes in its constructor, so Emit can be used as soon as Make returns.
    notifier_ = std::make_unique<LogsOverviewNotifier>(repository_, &restart_, clock_);
    return *notifier_;
  }
  // Lets the throttle pass the next item.
  void Quiet() { clock_.Advance(milliseconds(251)); }

  // The notifier keeps references to the clock and the repository. Members are destroyed in
  // reverse order, so `notifier_` has to stay the last one declared.
  app::testing::ManualClock clock_;
  ScriptedRepository repository_;
  quarnvpncore::CoreRestartSignal restart_;
  std::unique_ptr<LogsOverviewNotifier> notifier_;
};

TEST_F(LogsNotifierTest, ListsArriveNewestFirstAtMostOnceEvery250Milliseconds) {
  LogsOverviewNotifier& notifier = Make();
  EXPECT_EQ(notifier.state().kind, LogsOverviewState::Kind::kLoading);
  // The first item finds no open window, so it passes at once and opens one that runs until 250
  // ms.
  repository_.Emit({Entry(LogLevel::kInfo, "a"), Entry(LogLevel::kInfo, "b")});
  EXPECT_EQ(notifier.state().kind, LogsOverviewState::Kind::kData);
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("b", "a"));
  // Watching starts after the first list, so the counts below cover only later updates.
  QSignalSpy updates(&notifier, &LogsOverviewNotifier::stateChanged);
  clock_.Advance(milliseconds(100));
  // Waits from 100 ms on and is replaced by the list of 200 ms, so "x" is never shown.
  repository_.Emit({Entry(LogLevel::kInfo, "x")});
  clock_.Advance(milliseconds(100));
  repository_.Emit({Entry(LogLevel::kInfo, "a"), Entry(LogLevel::kInfo, "b"),
                    Entry(LogLevel::kInfo, "c")});
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("b", "a")) << "throttled";
  // The latest item of the window passes when it ends, and opens the next window.
  clock_.Advance(milliseconds(50));
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("c", "b", "a"));
  // Two lists came in during the window, yet the listeners heard one change.
  EXPECT_EQ(updates.count(), 1);
  // The list shown at 250 ms opened a window up to 500 ms, so this one has to wait for its end.
  repository_.Emit({Entry(LogLevel::kInfo, "d")});
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("c", "b", "a"));
  clock_.Advance(milliseconds(250));
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("d"));
  // "d" opened a further window at 500 ms. The clock now reaches 751 ms with nothing waiting, so
  // that window closes and "e" passes without delay.
  Quiet();
  repository_.Emit({Entry(LogLevel::kInfo, "e")});
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("e")) << "after a quiet time";
  // One update each for the lists ending in "c", "d" and "e".
  EXPECT_EQ(updates.count(), 3);
}

TEST_F(LogsNotifierTest, LevelAndTextFiltersAdmitLevelsFromTheChosenOneAndExactText) {
  LogsOverviewNotifier& notifier = Make();
  repository_.Emit({Entry(LogLevel::kDebug, "dial tcp"), Entry(LogLevel::kInfo, "dial ok"),
                    Entry(LogLevel::kInfo, "DIAL upper"), Entry(LogLevel::kWarn, "dial slow"),
                    Entry(LogLevel::kError, "resolve failed"), Entry(LogLevel::kPanic, "dial x"),
                    Entry(LogLevel::kInfo, "a.*b regex")});
  // The level takes effect within the call, while the text below needs the clock to move on first.
  notifier.FilterLevel(LogLevel::kInfo);
  EXPECT_EQ(notifier.state().level_filter, LogLevel::kInfo);
  notifier.FilterMessage("dial");
  clock_.Advance(milliseconds(200));
  EXPECT_EQ(notifier.state().filter, "dial");
  // "dial tcp" fails on its level, "DIAL upper" on its case, and "resolve failed" and the regex
  // line on the text. The rest come newest first.
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("dial x", "dial slow", "dial ok"));
  // Characters of regular expressions are plain text.
  notifier.FilterMessage(".*");
  clock_.Advance(milliseconds(200));
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("a.*b regex"));
  notifier.FilterLevel(LogLevel::kWarn);
  // No text counts as the empty filter, which admits every message, so only the level still
  // narrows the list.
  notifier.FilterMessage(std::nullopt);
  clock_.Advance(milliseconds(200));
  EXPECT_THAT(Messages(notifier.state()),
              ::testing::ElementsAre("dial x", "resolve failed", "dial slow"));
  notifier.FilterLevel(std::nullopt);
  // All seven come back because each filter works on the kept list and not on what the page showed
  // last.
  EXPECT_EQ(notifier.state().logs.size(), 7u);
}

TEST_F(LogsNotifierTest, FiveCharactersTypedWithin200MillisecondsRecomputeOnce) {
  LogsOverviewNotifier& notifier = Make();
  repository_.Emit({Entry(LogLevel::kInfo, "hello"), Entry(LogLevel::kInfo, "world")});
  QSignalSpy spy(&notifier, &LogsOverviewNotifier::stateChanged);
  for (const char* typed : {"h", "he", "hel", "hell", "hello"}) {
    // The calls fall at 0, 30, 60, 90 and 120 ms, and the clock stands at 150 ms after the loop.
    // Each call replaces the one still waiting, so nothing has been recomputed by then.
    notifier.FilterMessage(typed);
    clock_.Advance(milliseconds(30));
  }
  EXPECT_EQ(spy.count(), 0);
  // Goes on to 350 ms, past the 200 ms wait that the call at 120 ms began.
  clock_.Advance(milliseconds(200));
  EXPECT_EQ(spy.count(), 1);
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("hello"));
}

TEST_F(LogsNotifierTest, TextFilterWhileLoadingAppliesToTheFirstList) {
  LogsOverviewNotifier& notifier = Make();
  notifier.FilterMessage("b");
  // The delayed step runs while the state is still loading and returns without a change, so the
  // state's own filter text stays empty. The notifier has already stored "b" for later lists.
  clock_.Advance(milliseconds(300));
  EXPECT_EQ(notifier.state().kind, LogsOverviewState::Kind::kLoading);
  EXPECT_EQ(notifier.state().filter, "");
  repository_.Emit({Entry(LogLevel::kInfo, "a"), Entry(LogLevel::kInfo, "b")});
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("b"));
}

TEST_F(LogsNotifierTest, PauseFreezesTheListAndResumeCatchesUp) {
  LogsOverviewNotifier& notifier = Make();
  repository_.Emit({Entry(LogLevel::kInfo, "a")});
  notifier.Pause();
  EXPECT_TRUE(notifier.state().paused);
  // Each list needs an open throttle to get as far as the pause; otherwise it would wait in the
  // throttle window and the pause would not be what stops it.
  Quiet();
  repository_.Emit({Entry(LogLevel::kInfo, "a"), Entry(LogLevel::kInfo, "b")});
  Quiet();
  repository_.Emit({Entry(LogLevel::kInfo, "a"), Entry(LogLevel::kInfo, "b"),
                    Entry(LogLevel::kInfo, "c")});
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("a"));
  notifier.Resume();
  EXPECT_FALSE(notifier.state().paused);
  // Only the last list is held during the pause, so the page goes from "a" straight to all three
  // lines.
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("c", "b", "a"));
}

TEST_F(LogsNotifierTest, AFailureShowsTheErrorAndTheNextListDataAgain) {
  ::app::testing::ScopedLogRecorder recorder;
  LogsOverviewNotifier& notifier = Make();
  repository_.Emit({Entry(LogLevel::kInfo, "a")});
  notifier.FilterLevel(LogLevel::kInfo);
  // Failures go through the same throttle as lists, so the window opened by "a" must end before
  // the error can show at once.
  Quiet();
  repository_.Fail(LogFailure::Unexpected("stream broke"));
  EXPECT_EQ(notifier.state().kind, LogsOverviewState::Kind::kError);
  EXPECT_EQ(notifier.state().failure->ShortText(), "Unexpected error");
  // An error replaces the list but leaves the chosen level in the state.
  EXPECT_EQ(notifier.state().level_filter, LogLevel::kInfo);
  Quiet();
  repository_.Emit({Entry(LogLevel::kInfo, "b")});
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("b"));
}

TEST_F(LogsNotifierTest, ClearEmptiesThePageAndAFailedClearKeepsIt) {
  ::app::testing::ScopedLogRecorder recorder;
  LogsOverviewNotifier& notifier = Make();
  repository_.Emit({Entry(LogLevel::kInfo, "a")});
  // Pausing first shows that clearing empties the page without ending the user's pause.
  notifier.Pause();
  notifier.Clear();
  EXPECT_EQ(repository_.clears, 1);
  EXPECT_EQ(notifier.state().kind, LogsOverviewState::Kind::kData);
  EXPECT_TRUE(notifier.state().logs.empty());
  EXPECT_TRUE(notifier.state().paused);
  notifier.Resume();
  // Clearing does not close the throttle window opened by "a", so the clock has to pass it before
  // "b" can arrive directly.
  Quiet();
  repository_.Emit({Entry(LogLevel::kInfo, "b")});
  repository_.clear_failure = LogFailure::Unexpected("no");
  notifier.Clear();
  // A failed clear only writes a warning: the page keeps its list and does not turn to the error
  // state.
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("b"));
  EXPECT_TRUE(recorder.Has("LogsOverviewNotifier WARNING error clearing logs"));
}

TEST_F(LogsNotifierTest, TheRestartSignalSubscribesAnewFromAFreshState) {
  // The list is delivered during construction, so the state already holds data when the filter and
  // the pause are set.
  repository_.initial = std::vector<LogEntity>{Entry(LogLevel::kWarn, "old")};
  LogsOverviewNotifier& notifier = Make();
  notifier.FilterLevel(LogLevel::kWarn);
  notifier.Pause();
  ASSERT_EQ(repository_.watches.size(), 1u);
  // Without this the new subscription would deliver "old" at once, and the state could not equal a
  // fresh one.
  repository_.initial.reset();
  restart_.Restart();
  ASSERT_EQ(repository_.watches.size(), 2u);
  EXPECT_TRUE(repository_.watches[0]->cancelled);
  // The level and the pause set above are gone along with the list.
  EXPECT_EQ(notifier.state(), LogsOverviewState());
  // A debug line gets through only if the warn filter was really dropped, and it shows at once
  // only if the restart also discarded the open throttle window.
  repository_.Emit({Entry(LogLevel::kDebug, "new")});
  EXPECT_THAT(Messages(notifier.state()), ::testing::ElementsAre("new"));
}

TEST_F(LogsNotifierTest, TheProviderKeepsTheNotifier20SecondsAfterTheLastListener) {
  ::app::testing::ScopedLogRecorder recorder;
  LogsOverviewProvider provider(repository_, &restart_, clock_);
  auto listener = provider.Listen();
  repository_.Emit({Entry(LogLevel::kInfo, "a")});
  listener->notifier().FilterLevel(LogLevel::kInfo);
  listener->notifier().Pause();
  listener.reset();
  // 19 seconds is still within the time the notifier is kept, so the next Listen finds the same
  // one.
  clock_.Advance(seconds(19));
  listener = provider.Listen();
  EXPECT_TRUE(listener->notifier().state().paused) << "the user's pause survives";
  // A returning listener does not resume the subscription when the user had paused the page.
  EXPECT_TRUE(listener->notifier().subscription_paused());
  EXPECT_EQ(listener->notifier().state().level_filter, LogLevel::kInfo);
  listener.reset();
  // The wait starts anew at the second leave, so the 19 seconds before it don't count and 21 more
  // are needed to pass 20.
  clock_.Advance(seconds(21));
  EXPECT_EQ(provider.notifier(), nullptr);
  EXPECT_TRUE(recorder.Has("LogsOverviewNotifier DEBUG disposing"));
  // The destroyed notifier dropped its handle, which marks the watch as cancelled.
  EXPECT_TRUE(repository_.watches.back()->cancelled);
  listener = provider.Listen();
  // The new notifier knows nothing of the earlier pause, level or list.
  EXPECT_EQ(listener->notifier().state(), LogsOverviewState());
}

TEST_F(LogsNotifierTest, NoListenerPausesUpdatesUntilOneComesBack) {
  LogsOverviewProvider provider(repository_, &restart_, clock_);
  auto listener = provider.Listen();
  repository_.Emit({Entry(LogLevel::kInfo, "a")});
  listener.reset();
  // Two separate pauses: losing the last listener stops the subscription, while the state's
  // `paused`, which belongs to the user, stays false.
  EXPECT_TRUE(provider.notifier()->subscription_paused());
  EXPECT_FALSE(provider.notifier()->state().paused);
  Quiet();
  repository_.Emit({Entry(LogLevel::kInfo, "a"), Entry(LogLevel::kInfo, "b")});
  // The newer list is held and not shown, so the count is still that of the first one.
  EXPECT_EQ(provider.notifier()->state().logs.size(), 1u);
  listener = provider.Listen();
  EXPECT_FALSE(listener->notifier().subscription_paused());
  // Listen itself delivers the held list, so the listener sees it without a new item from the
  // source.
  EXPECT_THAT(Messages(listener->notifier().state()), ::testing::ElementsAre("b", "a"));
}

TEST_F(LogsNotifierTest, ThePageModelShowsLevelsInUpperCaseWithTheirColours) {
  LogsOverviewProvider provider(repository_, &restart_, clock_);
  QUrl opened;
  // The binding is static and outlives any model. The second function notes the URL in `opened`
  // and reports success, so no other program is started.
  LogsPageModel::Bind(&provider, LogPathResolver("/var/empty/logs"),
                      utils::UriLauncher{[](const QUrl&) { return true; },
                                         [&](const QUrl& url) {
                                           opened = url;
                                           return true;
                                         }});
  {
    // The inner scope destroys the model before the binding is taken away below.
    LogsPageModel model;
    EXPECT_EQ(model.status(), "loading");
    qcore::LogMessage warning;
    warning.set_level(qcore::WARNING);
    warning.set_message("+0000 2025 slow down");
    qcore::LogMessage unknown;
    // 9 is no named core level, so this row must read "DEBUG" with the debug colour.
    unknown.set_level(static_cast<qcore::LogLevel>(9));
    unknown.set_message("x y z");
    // The warning comes last in the source's order, which makes it the newest and puts it in row
    // 0.
    repository_.Emit({LogParser::ParseLogProto(unknown), LogParser::ParseLogProto(warning)});
    ASSERT_EQ(model.status(), "data");
    ASSERT_EQ(model.rowCount(), 2);
    const QModelIndex newest = model.index(0);
    EXPECT_EQ(model.data(newest, LogsPageModel::kLevelRole).toString(), "WARN");
    EXPECT_EQ(model.data(newest, LogsPageModel::kColorRole).value<QColor>(), QColor(0xFF, 0x98, 0));
    EXPECT_EQ(model.data(newest, LogsPageModel::kTextRole).toString(), "slow down");
    EXPECT_EQ(model.data(model.index(1), LogsPageModel::kLevelRole).toString(), "DEBUG");
    EXPECT_EQ(model.data(model.index(1), LogsPageModel::kColorRole).value<QColor>(),
              QColor(0x9E, 0x9E, 0x9E));
    model.filterLevel(4);
    EXPECT_EQ(model.levelIndex(), 4);
    // Of the two rows only the warning can remain, since a level filter removes the lower levels.
    EXPECT_EQ(model.rowCount(), 1);
    model.shareAppLogs();
    // Runs work that may still be queued before the URL is checked.
    QCoreApplication::processEvents();
    // Sharing opens the folder that holds the logs and not a single file.
    EXPECT_EQ(opened, QUrl::fromLocalFile("/var/empty/logs"));
  }
  // The provider is local to this test, so the static binding must be undone before it is
  // destroyed.
  LogsPageModel::Bind(nullptr, std::nullopt);
}

TEST(LogsPageTest, TheLogsPageIsTheRoutesScreenAndItsFileIsBuiltIn) {
  RegisterLogsPage();
  const QUrl page =
      core::router::adaptive_layout::PageRegistry::Instance()->componentOf("LogsPage");
  // A colon before the path of a qrc URL gives the name under which QFile finds a built-in
  // resource, so a page left out of the build fails here.
  EXPECT_TRUE(QFile::exists(":" + page.path())) << page.toString().toStdString();
}

// ---- the repository's files ----

std::string ReadAll(const QString& path) {
  QFile file(path);
  // The marker differs from empty text, so a missing or unreadable file can't pass for an emptied
  // one.
  if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
  return file.readAll().toStdString();
}

// The file is closed when the helper returns, which writes out buffered text before anyone reads
// it back.
void WriteText(const QString& path, const std::string& text) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text.data(), static_cast<qint64>(text.size()));
}

// The application's printer empties app.log at its first record of a run; what the file holds
// when the repository starts is this run's start-up, which stays.
TEST(LogRepositoryTest, AnAppLogThePrinterWritesKeepsThisRunsLines) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const LogPathResolver paths(dir.filePath("support"));
  // The first call is needed to create the folder; WriteText can't make it.
  ASSERT_EQ(LogRepositoryImpl::PrepareFiles(paths), std::nullopt);
  WriteText(paths.CoreFile(), "previous run of the core\n");
  WriteText(paths.AppFile(), "this run's start-up\n");
  // The flag spares "app.log" alone, so the same call must still empty the core's file.
  ASSERT_EQ(LogRepositoryImpl::PrepareFiles(paths, /*keep_app_log=*/true), std::nullopt);
  EXPECT_EQ(ReadAll(paths.CoreFile()), "");
  EXPECT_EQ(ReadAll(paths.AppFile()), "this run's start-up\n");
}

TEST(LogRepositoryTest, InitEmptiesBothFilesAndTheAppLogPrinterLeavesNoHole) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const LogPathResolver paths(dir.filePath("support/nested"));
  ASSERT_EQ(LogRepositoryImpl::PrepareFiles(paths), std::nullopt);
  WriteText(paths.CoreFile(), "previous run of the core\n");
  // The same printer is used before and after the emptying, which is the case that could leave a
  // hole.
  core::logger::FileLogPrinter printer(paths.AppFile().toStdString());
  core::logger::Record record;
  record.message = "a line of the previous run that is long enough to leave a hole";
  record.logger_name = "bootstrap";
  // The message alone has 62 characters, so 20 records give at least 1240 bytes, above the 1000
  // checked next.
  for (int i = 0; i < 20; ++i) printer.OnLog(record);
  ASSERT_GT(ReadAll(paths.AppFile()).size(), 1000u);

  // By default "app.log" is not kept, so it is emptied here while the printer is still in use.
  ASSERT_EQ(LogRepositoryImpl::PrepareFiles(paths), std::nullopt);
  for (const QString& file : {paths.CoreFile(), paths.AppFile()}) {
    EXPECT_EQ(ReadAll(file), "") << file.toStdString();
  }
  record.message = "this run";
  // A writer that went on at its old offset would leave over a thousand zero bytes before this
  // line; one that appends starts at the new end.
  printer.OnLog(record);
  const std::string app_log = ReadAll(paths.AppFile());
  EXPECT_EQ(app_log.find('\0'), std::string::npos);
  EXPECT_THAT(app_log, ::testing::HasSubstr("bootstrap: this run"));
  EXPECT_EQ(app_log.find("previous run"), std::string::npos);
  QProcess grep;
  // With -c grep prints the number of matching lines. It exits with 1 when there are none, so the
  // test reads the count and not the exit code.
  grep.start("grep", {"-c", "-P", "\\x00", paths.AppFile()});
  ASSERT_TRUE(grep.waitForFinished(60000));
  EXPECT_EQ(grep.readAllStandardOutput().trimmed(), "0");
}

TEST(LogRepositoryTest, InitCreatesTheFolderAndFilesAndReportsWhatItCannotWrite) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Neither "a" nor "b" exists yet, so the parents have to be created as well.
  const QString folder = dir.filePath("a/b");
  const LogPathResolver paths(folder);
  ASSERT_EQ(LogRepositoryImpl::PrepareFiles(paths), std::nullopt);
  EXPECT_TRUE(QFile::exists(paths.AppFile()));
  EXPECT_TRUE(QFile::exists(paths.CoreFile()));
  struct stat info {};
  ASSERT_EQ(::stat(paths.AppFile().toLocal8Bit().constData(), &info), 0);
  // Masks off the file type bits and leaves the permissions: read and write for the owner, nothing
  // for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const QString blocked = dir.filePath("file-not-folder");
  // A plain file stands where a parent folder is needed, so creating "logs" below it fails
  // whatever rights the user has.
  WriteText(blocked, "x");
  const std::optional<LogFailure> failure =
      LogRepositoryImpl::PrepareFiles(LogPathResolver(blocked + "/logs"));
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->error.has_value());
}

}  // namespace
}  // namespace app::features::log
