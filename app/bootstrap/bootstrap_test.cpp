/*
 * Runs the real start-up sequence over a container rooted in a temporary folder and judges it
 * mostly by the lines it leaves in `app.log`. A test fills only the steps it is about, since empty
 * ones succeed at once. Step time limits run on a manual clock and pass only when a test advances
 * it, while the quit tests use real Qt timers and loops. The logger and the Qt message handler are
 * state of the whole process, so tests that change them put them back. The last tests cover the
 * container and the provider observer without start-up.
 */
#include "app/bootstrap/bootstrap.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include "app/bootstrap/app_container.h"
#include "app/core/logger/logger_controller.h"
#include "app/features/common/common_singletons.h"
#include "app/testing/manual_clock.h"
#include "app/utils/async_event.h"

namespace app::bootstrap {
namespace {

using std::chrono::milliseconds;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A file that cannot be opened gives an empty list, as an empty file does. Blank lines are
// dropped, so the final line break adds no entry and `back()` is the last written text: "a\n\nb\n"
// gives "a" and "b".
std::vector<std::string> Lines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  std::vector<std::string> lines;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (!line.isEmpty()) lines.push_back(line.toStdString());
  }
  return lines;
}

// The closure owns its copy of the text, so the step can be moved into `Bootstrap` and run after
// the caller's string is gone.
Step Fails(std::string text) {
  return [text]() -> QCoro::Task<tarvex::Status> { co_return tarvex::Error::New(text); };
}

// The order of the members matters: the container holds the clock's address and a closure that
// reads `root_`, so both are declared before it and destroyed after it.
class BootstrapTest : public ::testing::Test {
 protected:
  BootstrapTest()
      : container_(AppContainer::Options{core::app_info::Environment::kProd, &clock_,
                                         core::directories::QuarnWindowsPaths([this] {
                                           // Takes the place of the system's folder lookup; an
                                           // empty optional would mean that the lookup failed.
                                           return std::optional<QString>(root_.path());
                                         })}) {}
  // The body runs before the members are destroyed, so the root printer is unset while the
  // temporary folder still exists, and it does not carry over into the next test.
  ~BootstrapTest() override { core::logger::SetRootPrinter(nullptr); }

  // Must match the folder that `QuarnWindowsPaths` derives from the root, and the file name that
  // `LazyBootstrap` gives the log.
  QString LogPath() const { return root_.filePath("QuarnVPN/quarnvpn/app.log"); }

  // The coroutine refers to the local `bootstrap`, which is sound because the wait lasts until it
  // ends. Not for a step that waits on the manual clock: nobody would advance it in here.
  tarvex::Status Run(StartUpSteps steps) {
    Bootstrap bootstrap(container_, std::move(steps));
    return QCoro::waitFor(bootstrap.LazyBootstrap());
  }

  QTemporaryDir root_;
  app::testing::ManualClock clock_;
  AppContainer container_;
};

TEST_F(BootstrapTest, FirstStartCreatesTheSupportFolderAndLogsEveryStep) {
  ASSERT_TRUE(Run({}).ok());
  EXPECT_TRUE(QFileInfo(root_.filePath("QuarnVPN/quarnvpn/configs")).isDir());
  std::vector<std::string> lines = Lines(LogPath());
  ASSERT_FALSE(lines.empty());
  // The "directories" step comes first but is not in the file: the log file is set up only once
  // that step has yielded the working folder. The pattern allows three or six digits after the
  // seconds.
  EXPECT_THAT(lines.front(), MatchesRegex(R"(^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}([0-9]{3})? - )"
                                          R"(\[I\] bootstrap: initializing \[app info\]$)"));
  // "directories" is left out for the same reason. The loop checks that each line is there, not
  // the order.
  for (const char* step : {"app info", "preferences", "preferences migration",
                           "window controller", "auto start service", "logs repository",
                           "logger controller", "profile repository", "translations",
                           "active profile", "quarnvpn-core", "system tray"}) {
    EXPECT_THAT(lines, Contains(HasSubstr(std::string("[I] bootstrap: initializing [") + step + "]")));
  }
  EXPECT_THAT(lines, Contains(HasSubstr("[D] bootstrap: silent start [Disabled]")));
  EXPECT_THAT(lines, Contains(MatchesRegex(R"(.*\[I\] bootstrap: .* v.* \(.*\) \[prod\]$)")));
  EXPECT_THAT(lines, Contains(HasSubstr("general release")));
  EXPECT_THAT(lines.back(), MatchesRegex(R"(.* - \[I\] bootstrap: bootstrap took \[[0-9]+ms\]$)"));
  // The container's analytics controller is off, so that step is skipped and not even announced.
  EXPECT_THAT(lines, Not(Contains(HasSubstr("analytics"))));
  // The screens see the identity that start-up read.
  features::common::AppInfo app_info;
  // `app_info` was made after the run and given nothing, so its values come from what start-up
  // published.
  EXPECT_EQ(app_info.presentVersion().toStdString(), container_.appInfo()->PresentVersion());
  EXPECT_EQ(app_info.userAgent().toStdString(), container_.appInfo()->UserAgent());
}

TEST_F(BootstrapTest, SlowSafeStepIsLoggedAndStartUpGoesOn) {
  StartUpSteps steps;
  bool tray_ready = false;
  steps.system_tray = [this, &tray_ready]() -> QCoro::Task<tarvex::Status> {
    // Longer than the 1000 ms a safe step gets: the limit passes at 1000, the step itself ends at
    // 1500.
    co_await utils::SleepFor(clock_, milliseconds(1500));
    tray_ready = true;
    co_return tarvex::Ok();
  };
  Bootstrap bootstrap(container_, std::move(steps));
  auto task = bootstrap.LazyBootstrap();
  // Start-up has to reach the tray step before the clock moves, because the limit counts from the
  // step's start.
  QCoreApplication::processEvents();
  clock_.Advance(milliseconds(999));
  QCoreApplication::processEvents();
  // At 999 ms the limit has not passed, so start-up is still waiting.
  EXPECT_THAT(Lines(LogPath()), Not(Contains(HasSubstr("bootstrap took ["))));
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(QCoro::waitFor(std::move(task)).ok());
  std::vector<std::string> lines = Lines(LogPath());
  EXPECT_THAT(lines, Contains(HasSubstr("[E] bootstrap: [system tray] error initializing")));
  // Exactly 1000: the manual clock moved by 999 and 1, and no other step advanced it.
  EXPECT_THAT(lines.back(), HasSubstr("bootstrap took [1000ms]"));
  // The time-out only stopped the waiting; the step is still asleep until 1500.
  EXPECT_FALSE(tray_ready);
  // The tray's holder goes on and becomes ready later.
  clock_.Advance(milliseconds(500));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(tray_ready);
}

// The window's end under the guarded exit quits the application while the later steps still run:
// they run to their end all the same, and the quit reaches the next loop with its code.
TEST_F(BootstrapTest, AQuitDuringStartUpLetsTheStepsEndAndReachesTheNextLoop) {
  StartUpSteps steps;
  bool tray_ready = false;
  steps.quarnvpn_core = []() -> QCoro::Task<tarvex::Status> {
    // Fires in the loop of `RunToEnd` while this step waits for its 20 ms timer. That loop ends
    // with 7, and `RunToEnd` takes the events itself until start-up is over.
    QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
    QTimer later;
    later.setSingleShot(true);
    later.start(20);
    co_await later;
    co_return tarvex::Ok();
  };
  steps.system_tray = [&tray_ready]() -> QCoro::Task<tarvex::Status> {
    tray_ready = true;
    co_return tarvex::Ok();
  };
  Bootstrap bootstrap(container_, std::move(steps));
  // `RunToEnd` rather than `Run`, since keeping the quit for later is its work.
  ASSERT_TRUE(RunToEnd(bootstrap.LazyBootstrap()).ok());
  EXPECT_TRUE(tray_ready);
  EXPECT_THAT(Lines(LogPath()).back(), HasSubstr("bootstrap took ["));
  // The quit was queued again for this loop; called directly between two loops, it would have had
  // no effect.
  EXPECT_EQ(QCoreApplication::exec(), 7);
  // Without a quit the outcome comes back and no loop is ended.
  Bootstrap again(container_, {});
  ASSERT_TRUE(RunToEnd(again.LazyBootstrap()).ok());
  QTimer::singleShot(0, [] { QCoreApplication::exit(3); });
  // A quit left over from the run before would end this loop first, with another code than 3.
  EXPECT_EQ(QCoreApplication::exec(), 3);
}

// A quit asked for in the same turn as start-up's last steps run (the window ended by an event
// whose handling also let the remaining steps finish) still reaches the next loop.
TEST_F(BootstrapTest, AQuitInTheTurnStartUpEndsReachesTheNextLoop) {
  StartUpSteps steps;
  // The wait makes start-up suspend, so that the loop of `RunToEnd` is already running when the
  // tray step asks to quit.
  steps.quarnvpn_core = []() -> QCoro::Task<tarvex::Status> {
    QTimer later;
    later.setSingleShot(true);
    later.start(10);
    co_await later;
    co_return tarvex::Ok();
  };
  steps.system_tray = []() -> QCoro::Task<tarvex::Status> {
    // Ends the loop with 9 before start-up's own queued end gets its turn, so `RunToEnd` sees a
    // foreign code and hands it on.
    QCoreApplication::exit(9);
    co_return tarvex::Ok();
  };
  Bootstrap bootstrap(container_, std::move(steps));
  ASSERT_TRUE(RunToEnd(bootstrap.LazyBootstrap()).ok());
  EXPECT_THAT(Lines(LogPath()).back(), HasSubstr("bootstrap took ["));
  // A lost quit would leave the loop running: this timer ends it with another code.
  QTimer lost;
  lost.setSingleShot(true);
  QObject::connect(&lost, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
  lost.start(5000);
  EXPECT_EQ(QCoreApplication::exec(), 9);
}

// One failing step and what it must leave behind. `error_lines` holds each error record from its
// "[E]" on, without the time, followed by the lines of its error.
struct FailureCase {
  // Also the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::function<void(StartUpSteps&)> set_up;
  std::vector<std::string> error_lines;  // in this order
  bool stops = true;                     // start-up ends with the failure
};

// GoogleTest finds this through the namespace of the type and prints the name instead of the raw
// bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class BootstrapFailureTest : public BootstrapTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BootstrapFailureTest, StepFailures) {
  StartUpSteps steps;
  GetParam().set_up(steps);
  tarvex::Status status = Run(std::move(steps));
  // Error lines with the lines of their error that follow them.
  std::vector<std::string> errors;
  bool in_error = false;
  for (const std::string& line : Lines(LogPath())) {
    // A line with this mark starts a record; one without it continues the record above and keeps
    // its state. So "... - [E] bootstrap: [window controller] error initializing" is cut to start
    // at "[E]", and the "no screen" below it is taken whole.
    const bool record = line.find(" - [") != std::string::npos;
    if (record) in_error = line.find(" - [E] ") != std::string::npos;
    if (in_error) errors.push_back(record ? line.substr(line.find("[E]")) : line);
  }
  // The whole list is compared, so an additional error line fails the case as well.
  EXPECT_EQ(errors, GetParam().error_lines);
  const bool stops = GetParam().stops;
  EXPECT_EQ(status.ok(), !stops);
  // The closing line is written only at the end of the sequence, so it must be missing exactly
  // when the failure stops start-up.
  EXPECT_EQ(!Lines(LogPath()).empty() &&
                Lines(LogPath()).back().find("bootstrap took [") != std::string::npos,
            !stops);
}

// The migration case expects its error twice: the step's wrapper logs it, then `Init` logs it
// again. The two cases with false are the active profile, a safe step, and the core, whose result
// `LazyBootstrap` discards.
INSTANTIATE_TEST_SUITE_P(
    Steps, BootstrapFailureTest,
    ::testing::Values(
        FailureCase{"preferences_migration",
                    [](StartUpSteps& s) { s.preferences_migration = Fails("bad version"); },
                    {"[E] bootstrap: preferences migration failed", "bad version",
                     "[E] bootstrap: [preferences migration] error initializing", "bad version"}},
        FailureCase{"thrown_error",
                    [](StartUpSteps& s) {
                      s.translations = []() -> QCoro::Task<tarvex::Status> {
                        // Surfaces at the `co_await` in `RunGuarded`, which turns it into an error
                        // with this text; the log then shows the address replaced.
                        throw std::runtime_error("missing https://cdn.example/fa.json");
                        // Never reached, but it makes the lambda a coroutine; without it the call
                        // itself would throw.
                        co_return tarvex::Ok();
                      };
                    },
                    {"[E] bootstrap: [translations] error initializing",
                     "missing [REDACTED URL]"}},
        FailureCase{"window", [](StartUpSteps& s) { s.window_controller = Fails("no screen"); },
                    {"[E] bootstrap: [window controller] error initializing", "no screen"}},
        FailureCase{"active_profile_ignored",
                    [](StartUpSteps& s) { s.active_profile = Fails("no profile"); },
                    {"[E] bootstrap: [active profile] error initializing", "no profile"},
                    false},
        FailureCase{"core_never_stops_start_up",
                    [](StartUpSteps& s) { s.quarnvpn_core = Fails("core failed"); },
                    {"[E] bootstrap: [quarnvpn-core] error initializing", "core failed"},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BootstrapTest, ShowWindowFailureStopsStartUp) {
  StartUpSteps steps;
  steps.show_window_inactive = [] { return tarvex::Error::New("hidden"); };
  // Showing the window does not go through `Init`: there is no line for it, and its error is
  // returned as it stands.
  EXPECT_EQ(Run(std::move(steps)).error().message(), "hidden");
  EXPECT_THAT(Lines(LogPath()), Not(Contains(HasSubstr("initializing [auto start service]"))));
}

TEST_F(BootstrapTest, SilentStartLeavesTheWindowHidden) {
  StartUpSteps steps;
  int shown = 0;
  // Takes the branch ahead of `show_window_inactive`, so that one is set but must not be called.
  steps.silent_start = [] { return true; };
  steps.show_window_inactive = [&] {
    ++shown;
    return tarvex::Ok();
  };
  ASSERT_TRUE(Run(std::move(steps)).ok());
  EXPECT_EQ(shown, 0);
  EXPECT_THAT(Lines(LogPath()), AllOf(Contains(HasSubstr("[D] bootstrap: silent start [Enabled]")),
                                      Contains(HasSubstr("[D] bootstrap: silent start, remain "
                                                         "hidden accessible via tray"))));
}

class BootstrapDebugSwitchTest : public BootstrapTest,
                                 public ::testing::WithParamInterface<bool> {};

// The switch takes effect in the "logger controller" step. Debug lines before it are written
// either way, those after it only when the switch is on.
TEST_P(BootstrapDebugSwitchTest, DebugLinesAfterTheLoggerControllerStepFollowTheSwitch) {
  StartUpSteps steps;
  const bool debug = GetParam();
  steps.debug_mode = [debug] { return debug; };
  ASSERT_TRUE(Run(std::move(steps)).ok());
  std::vector<std::string> lines = Lines(LogPath());
  // The last step before the switch, so its line is there in both runs.
  EXPECT_THAT(lines, Contains(HasSubstr("[D] bootstrap: [logs repository] initialized in ")));
  // The first step after the switch.
  auto later = Contains(HasSubstr("[D] bootstrap: [profile repository] initialized in "));
  if (debug) {
    EXPECT_THAT(lines, later);
  } else {
    EXPECT_THAT(lines, Not(later));
  }
  // An info line, which the switch leaves alone.
  EXPECT_THAT(lines.back(), HasSubstr("bootstrap took ["));
}

INSTANTIATE_TEST_SUITE_P(Switch, BootstrapDebugSwitchTest, ::testing::Bool());

TEST(BootstrapDirectoriesTest, UnavailableFolderStopsStartUpBeforeTheFile) {
  app::testing::ManualClock clock;
  AppContainer container(AppContainer::Options{
      core::app_info::Environment::kProd, &clock,
      core::directories::QuarnWindowsPaths([] { return std::optional<QString>(); })});
  Bootstrap bootstrap(container, {});
  tarvex::Status status = QCoro::waitFor(bootstrap.LazyBootstrap());
  // The empty optional fails "directories", the first step, and its error ends start-up.
  EXPECT_EQ(status.error().message(), "Windows application data folder unavailable");
  // `LoggerController::Init` needs the working folder and was not reached.
  EXPECT_EQ(core::logger::LoggerController::Instance(), nullptr);
  // `PreInit` had already run, and there is no fixture here whose destructor would reset the
  // printer.
  core::logger::SetRootPrinter(nullptr);
}

TEST(AppContainerTest, EnvironmentNeedsItsOverride) {
  AppContainer container(AppContainer::Options{});
  EXPECT_EQ(container.environment().error().message(), "override environmentProvider");
  // The app info depends on the environment and passes on the same error.
  EXPECT_EQ(container.appInfo().error().message(), "override environmentProvider");
  AppContainer prod(AppContainer::Options{core::app_info::Environment::kProd});
  EXPECT_EQ(*prod.environment(), core::app_info::Environment::kProd);
  EXPECT_EQ(prod.appInfo()->environment, core::app_info::Environment::kProd);
  EXPECT_FALSE(prod.analyticsController().enabled());
  EXPECT_EQ(AppUpdateNotifier::Text(prod.appUpdateNotifier().state()), "AppUpdateState.initial()");
}

// A Qt message handler is a plain function and cannot capture, so the test hands it the list
// through this pointer. While it is null, messages are dropped.
std::vector<std::string>* captured = nullptr;

void Capture(QtMsgType, const QMessageLogContext& context, const QString& message) {
  // Other Qt messages of the process arrive here too; the category keeps them out of the
  // comparison.
  if (captured && QByteArray(context.category) == "quarnvpn.providers") {
    captured->push_back(message.toStdString());
  }
}

TEST(ProviderEventObserverTest, WritesRedactedLinesOnlyWhenItsCategoryIsOn) {
  std::vector<std::string> lines;
  captured = &lines;
  QtMessageHandler previous = qInstallMessageHandler(Capture);
  ProviderEventObserver observer;
  observer.DidAddProvider("optionsProvider", "{\"private-key\": \"abc\"}");
  // The category's debug output is off until the filter rule below turns it on.
  EXPECT_TRUE(lines.empty());
  QLoggingCategory::setFilterRules("quarnvpn.providers.debug=true");
  observer.DidUpdateProvider("appInfoProvider", "1.0", "1.1");
  // The same payload as before the rule; now a line is written, but with the whole text replaced.
  observer.DidAddProvider("optionsProvider", "{\"private-key\": \"abc\"}");
  observer.DidDisposeProvider("statsProvider");
  QLoggingCategory::setFilterRules("");
  // The handler goes back and the pointer is cleared before `lines`, a local, is destroyed.
  qInstallMessageHandler(previous);
  captured = nullptr;
  EXPECT_EQ(lines, (std::vector<std::string>{"didUpdateProvider : appInfoProvider : 1.0 -> 1.1",
                                             "[REDACTED sensitive payload]",
                                             "didDisposeProvider : statsProvider"}));
}

}  // namespace
}  // namespace app::bootstrap
