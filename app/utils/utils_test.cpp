/*
 * Tests listener-delayed release, mutation state, the exception wrappers and URI launching. Time
 * comes from a manual clock, and the mutation's tasks are coroutines that wait on an AsyncEvent,
 * so each test decides when a step finishes. Resumptions and reactions are queued on the Qt event
 * loop, so a test must drain it before looking at their effects. The launch tests swap the root
 * log printer and compare the recorded lines.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "app/core/logger/logger.h"
#include "app/testing/manual_clock.h"
#include "app/utils/async_event.h"
#include "app/utils/async_mutation.h"
#include "app/utils/dispose_delay.h"
#include "app/utils/exception_handler.h"
#include "app/utils/uri_utils.h"

namespace app::utils {
namespace {

using std::chrono::seconds;

// Keeps each record as "LEVEL logger: message", the form the launch cases compare with.
class RecordingPrinter : public core::logger::Printer {
 public:
  void OnLog(const core::logger::Record& record) override {
    lines.push_back(std::string(core::logger::LevelName(record.level)) + " " +
                    record.logger_name + ": " + record.message);
  }
  std::vector<std::string> lines;
};

TEST(DisposeDelayTest, ReleasesOnlyAfterTheLastListenerHasBeenGoneForTheDuration) {
  app::testing::ManualClock clock;
  int releases = 0;
  DisposeDelay delay(seconds(15), [&] { ++releases; }, clock);
  delay.ListenerAdded();
  delay.ListenerAdded();
  delay.ListenerRemoved();
  clock.Advance(seconds(60));
  EXPECT_EQ(releases, 0);  // one listener is left
  delay.ListenerRemoved();
  clock.Advance(seconds(10));
  delay.ListenerAdded();  // back before expiry: the timer is cancelled
  clock.Advance(seconds(60));
  EXPECT_EQ(releases, 0);
  // A full 15 seconds are needed again; the 10 already waited don't carry over.
  delay.ListenerRemoved();
  clock.Advance(seconds(14));
  EXPECT_EQ(releases, 0);
  clock.Advance(seconds(1));
  EXPECT_EQ(releases, 1);
  delay.ListenerAdded();
  delay.ListenerRemoved();
  // Disposing cancels the timer that the removal just started.
  delay.Dispose();
  clock.Advance(seconds(60));
  EXPECT_EQ(releases, 1);
  // No cancelled or expired timer may stay behind on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0);
}

TEST(AsyncMutationTest, TextFormsAndEquality) {
  EXPECT_EQ(AsyncMutation::Idle().ToString(), "AsyncMutation.idle()");
  EXPECT_EQ(AsyncMutation::InProgress().ToString(), "AsyncMutation.inProgress()");
  EXPECT_EQ(AsyncMutation::Success().ToString(), "AsyncMutation.success()");
  EXPECT_EQ(AsyncMutation::Fail(tarvex::Error::New("boom"), "#0").ToString(),
            "AsyncMutation.fail(error: boom, stackTrace: #0)");
  // Separately made errors are equal by text; the kind alone tells idle from success.
  EXPECT_EQ(AsyncMutation::Fail(tarvex::Error::New("a")), AsyncMutation::Fail(tarvex::Error::New("a")));
  EXPECT_FALSE(AsyncMutation::Fail(tarvex::Error::New("a")) ==
               AsyncMutation::Fail(tarvex::Error::New("b")));
  EXPECT_FALSE(AsyncMutation::Idle() == AsyncMutation::Success());
}

// A task that ends with the given status once the event is set. The shared pointer is taken by
// value, so the coroutine frame keeps the event alive while it waits.
QCoro::Task<tarvex::Status> WhenSet(std::shared_ptr<AsyncEvent> event, tarvex::Status status) {
  co_await event->Wait();
  co_return status;
}

// Runs the queued work of the event loop (resumptions, reactions after the frame).
void Drain() {
  // One step can queue the next: setting the event queues the resumption, and the new state then
  // queues its reaction. Several passes let the chain run out.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
}

TEST(MutationTest, FailureReactionRunsOnceAfterTheFrameAndANewTaskIsInProgress) {
  std::vector<std::string> failures;
  Mutation mutation([&](const tarvex::Error& e) { failures.push_back(e.message()); });
  auto failing = std::make_shared<AsyncEvent>();
  mutation.Run(WhenSet(failing, tarvex::Error::New("update failed")));
  EXPECT_EQ(mutation.state().kind(), AsyncMutation::Kind::kInProgress);
  failing->Set();
  Drain();
  EXPECT_EQ(mutation.state().kind(), AsyncMutation::Kind::kFail);
  EXPECT_EQ(failures, std::vector<std::string>{"update failed"});
  std::vector<std::string> replaced;
  // The mutation is still in the failed state, so the new reaction gets the same stored error,
  // while the old one isn't called again.
  mutation.SetOnFailure([&](const tarvex::Error& e) { replaced.push_back(e.message()); });
  EXPECT_TRUE(replaced.empty());  // after the frame, not at once
  Drain();
  EXPECT_EQ(replaced, std::vector<std::string>{"update failed"});
  EXPECT_EQ(failures.size(), 1u);

  auto succeeding = std::make_shared<AsyncEvent>();
  auto voided = std::make_shared<AsyncEvent>();
  // The next Run raises the generation, so this task's late failure must change neither state nor
  // reactions.
  mutation.Run(WhenSet(voided, tarvex::Error::New("older task")));
  mutation.Run(WhenSet(succeeding, tarvex::Ok()));
  EXPECT_EQ(mutation.state().kind(), AsyncMutation::Kind::kInProgress);
  voided->Set();
  Drain();
  EXPECT_EQ(mutation.state().kind(), AsyncMutation::Kind::kInProgress);  // no longer counts
  succeeding->Set();
  Drain();
  EXPECT_EQ(mutation.state().kind(), AsyncMutation::Kind::kSuccess);
  // Still the one from before: neither the voided failure nor the success called it.
  EXPECT_EQ(replaced.size(), 1u);
}

TEST(ExceptionHandlerTest, FailuresAndThrownErrorsBecomeFailureValues) {
  OnError<std::string> on_error = [](const tarvex::Error& e, const std::string&) {
    return "failure: " + e.message();
  };
  // waitFor blocks until the task ends and returns its value, so the test body needn't be a
  // coroutine.
  auto ok = QCoro::waitFor(ExceptionHandler<std::string, int>(
      []() -> QCoro::Task<tarvex::Result<int>> { co_return 7; }, on_error));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 7);
  auto failed = QCoro::waitFor(ExceptionHandler<std::string, int>(
      []() -> QCoro::Task<tarvex::Result<int>> { co_return tarvex::Error::New("no"); },
      on_error));
  EXPECT_EQ(failed.failure(), "failure: no");
  auto thrown = QCoro::waitFor(ExceptionHandler<std::string, int>(
      []() -> QCoro::Task<tarvex::Result<int>> {
        throw std::runtime_error("thrown");
        // Never reached, but it makes the lambda a coroutine, so the exception is stored in the
        // task and rethrown at the await.
        co_return 1;
      },
      on_error));
  EXPECT_EQ(thrown.failure(), "failure: thrown");
}

// Mixes a failed item, which the stream survives, with an exception, which ends it.
QCoro::AsyncGenerator<tarvex::Result<int>> Values() {
  co_yield 1;
  co_yield tarvex::Error::New("bad item");
  co_yield 3;
  throw std::runtime_error("stream broke");
}

QCoro::Task<std::vector<std::string>> Collect() {
  std::vector<std::string> out;
  auto stream = HandleExceptions<std::string, int>(
      Values(), [](const tarvex::Error& e, const std::string&) { return e.message(); });
  auto it = co_await stream.begin();
  while (it != stream.end()) {
    // Flattened to text, so that successes and failures can be compared in one list.
    out.push_back((*it).ok() ? std::to_string((*it).value()) : "failure " + (*it).failure());
    co_await ++it;
  }
  co_return out;
}

TEST(HandleExceptionsTest, StreamGoesOnAfterAFailedValue) {
  EXPECT_EQ(QCoro::waitFor(Collect()),
            (std::vector<std::string>{"1", "failure bad item", "3", "failure stream broke"}));
}

struct LaunchCase {
  const char* name;
  // %FILE% stands for the temporary file, whose path is known only at run time.
  QString uri;
  bool result;
  // Start of the expected warning; empty when only the debug line is due.
  const char* log_line;
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class UriUtilsTest : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(UriUtilsTest, LaunchesOnlyWhatSomeProgramHandles) {
  // A desktop entry in the test's own XDG data folder handles "quarn-handled".
  QString apps = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
  ASSERT_TRUE(QDir().mkpath(apps));
  QFile entry(apps + "/handler.desktop");
  ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
  entry.write("[Desktop Entry]\nType=Application\nExec=true %u\n"
              "MimeType=text/plain;x-scheme-handler/quarn-handled;\n");
  entry.close();
  // One file per process: the cases run as parallel processes, and each removes its file.
  QFile file(QDir::temp().filePath(
      QString("uri-utils-test-file-%1").arg(QCoreApplication::applicationPid())));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();

  auto printer = std::make_shared<RecordingPrinter>();
  core::logger::SetRootPrinter(printer);
  std::vector<QUrl> launched;
  UriLauncher launcher = UriLauncher::Platform();
  // Only the handover is replaced, so the real lookup is tested but no program is opened.
  launcher.launch = [&](const QUrl& uri) {
    launched.push_back(uri);
    return true;
  };
  QUrl uri(GetParam().uri.contains("%FILE%")
               ? QUrl::fromLocalFile(file.fileName())
               : QUrl(GetParam().uri));
  EXPECT_EQ(QCoro::waitFor(UriUtils::TryLaunch(uri, launcher)), GetParam().result);
  EXPECT_EQ(launched.size(), GetParam().result ? 1u : 0u);
  std::string text = uri.toString().toStdString();
  std::vector<::testing::Matcher<std::string>> lines = {
      ::testing::Eq("DEBUG UriUtils: launching [" + text + "]")};
  if (*GetParam().log_line) lines.push_back(::testing::StartsWith(GetParam().log_line));
  // The full list is compared, so an extra log line fails the case as well.
  EXPECT_THAT(printer->lines, ::testing::ElementsAreArray(lines));
  // The root printer is global and would otherwise go on recording after this case.
  core::logger::SetRootPrinter(nullptr);
  file.remove();
}

// The missing file is refused by the existence check, the unknown scheme by the desktop entry
// search; https passes without either.
INSTANTIATE_TEST_SUITE_P(
    Launch, UriUtilsTest,
    ::testing::Values(LaunchCase{"unhandled_scheme", "quarn-nohandler://x", false,
                               "WARNING UriUtils: can't launch [quarn-nohandler://x]"},
                    LaunchCase{"missing_file", "file:///nonexistent/quarn/file", false,
                               "WARNING UriUtils: can't launch [file:///nonexistent"},
                    LaunchCase{"handled_scheme", "quarn-handled://x", true, ""},
                    LaunchCase{"existing_file", "%FILE%", true, ""},
                    LaunchCase{"https", "https://example.com/", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app::utils
