/*
 * Checks the printers and the controller against a real file and a pipe that takes the place of
 * standard output. Each test logs through a `Logger`, so records take the full path of level
 * check, root printer and output. The file is read back by path in a temporary directory, the
 * console through the pipe's read end. The root printer and level are process-wide, so the tests
 * set what they need and the fixture clears the root afterwards.
 */
#include "app/core/logger/logger_controller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app::core::logger {
namespace {

using testing::ElementsAre;
using testing::MatchesRegex;

std::vector<std::string> Lines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  std::vector<std::string> lines;
  for (const QByteArray& line : file.readAll().split('\n')) lines.push_back(line.toStdString());
  // Each record ends in a newline, so "a\nb\n" splits into "a", "b" and an empty piece; dropping
  // the last makes the size equal the number of lines. A file that can't be opened gives an empty
  // list.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

class LoggerControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_EQ(::pipe(console_), 0);
  }
  void TearDown() override {
    // Unsets the root before the pipe closes, so no later record goes to a closed descriptor.
    SetRootPrinter(nullptr);
    ::close(console_[0]);
    ::close(console_[1]);
  }
  // Must come after the last console record. The write end is closed first, because `read` reports
  // the end of a pipe only when no writer is left and would otherwise block.
  std::string ReadConsole() {
    ::close(console_[1]);
    // Keeps `TearDown` from closing a number that may have been reused; closing -1 merely fails.
    console_[1] = -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(console_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  QString LogPath() const { return dir_.filePath("app.log"); }

  QTemporaryDir dir_;
  int console_[2] = {-1, -1};
};

TEST_F(LoggerControllerTest, PrintsFileAndConsoleLinesWithRedaction) {
  auto file = std::make_shared<FileLogPrinter>(LogPath().toStdString());
  auto controller = std::make_shared<LoggerController>(
      std::make_shared<ConsolePrinter>(console_[1]), LoggerController::NamedPrinters{{"app", file}});
  SetRootPrinter(controller);
  SetMinimumLevel(Level::kDebug);

  Logger logger("bootstrap");
  logger.Info("initializing [app info]");
  logger.Error("[x] error initializing", tarvex::Error::New("open https://h.example/p failed"),
               std::string("#0 main (vless://secret)"));
  logger.Warning("password=1");

  // Three records give five lines, as the error record adds one for its error and one for its
  // trace. In the error only the URL is replaced, while the trace and the password message are
  // replaced whole.
  EXPECT_THAT(Lines(LogPath()),
              ElementsAre(MatchesRegex(R"(^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}([0-9]{3})? - )"
                                       R"(\[I\] bootstrap: initializing \[app info\]$)"),
                          MatchesRegex(R"(.* - \[E\] bootstrap: \[x\] error initializing$)"),
                          "open [REDACTED URL] failed", "[REDACTED sensitive payload]",
                          MatchesRegex(R"(.* - \[W\] bootstrap: \[REDACTED sensitive payload\]$)")));
  struct stat st{};
  ASSERT_EQ(::stat(LogPath().toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string console = ReadConsole();
  // Four lines here against five in the file: the console omits the error text.
  EXPECT_THAT(console, MatchesRegex(R"(^[0-9:.]+ \[INFO\]     \[bootstrap\] initializing \[app info\]
[0-9:.]+ \[ERROR\]    \[bootstrap\] \[x\] error initializing
\[REDACTED sensitive payload\]
[0-9:.]+ \[WARNING\]  \[bootstrap\] \[REDACTED sensitive payload\]
$)"));
}

TEST_F(LoggerControllerTest, EmptiesFileAtFirstRecordAndAppendsAfterOutsideEmptying) {
  {
    QFile old(LogPath());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("line of an earlier run\n");
  }
  FileLogPrinter printer(LogPath().toStdString());
  Logger logger("bootstrap");
  // The printer lives on the stack, so the empty deleter keeps the shared pointer from deleting
  // it.
  SetRootPrinter(std::shared_ptr<Printer>(&printer, [](Printer*) {}));
  SetMinimumLevel(Level::kDebug);
  logger.Info("first");
  logger.Info("second");
  // Two lines, not three: the first record emptied the file of the earlier run's line.
  ASSERT_EQ(Lines(LogPath()).size(), 2u);
  // Emptied from elsewhere (the logs screen does this at start-up): the next line goes to the
  // start of the file, with no hole of zero bytes before it.
  ASSERT_TRUE(QFile::resize(LogPath(), 0));
  logger.Info("third");
  QFile file(LogPath());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QByteArray data = file.readAll();
  EXPECT_FALSE(data.contains('\0'));
  EXPECT_THAT(Lines(LogPath()), ElementsAre(MatchesRegex(".* - \\[I\\] bootstrap: third")));
  printer.Dispose();
  logger.Info("fourth");
  // Still one line, because a disposed printer drops the record instead of reopening the file.
  EXPECT_EQ(Lines(LogPath()).size(), 1u);
}

TEST_F(LoggerControllerTest, LevelsFollowTheStartUpForms) {
  QString path = LogPath();
  LoggerController::PreInit();
  Logger logger("bootstrap");
  logger.Debug("before init");  // console only
  auto controller = LoggerController::Init(path.toStdString());
  EXPECT_EQ(LoggerController::Instance(), controller);
  EXPECT_THAT(controller->PrinterNames(), ElementsAre("app"));
  logger.Debug("debug after init");
  LoggerController::PostInit(/*debug_mode=*/false);
  logger.Debug("debug after post init");
  logger.Info("info after post init");
  // "before init" is absent as no file printer existed yet, and "debug after post init" because
  // the minimum level was info by then.
  EXPECT_THAT(Lines(path), ElementsAre(MatchesRegex(".*\\[D\\] bootstrap: debug after init$"),
                                       MatchesRegex(".*\\[I\\] bootstrap: info after post init$")));
  // Back to debug level, or the removal lines checked below would be dropped.
  LoggerController::PostInit(/*debug_mode=*/true);
  controller->RemovePrinter("analytics");
  controller->RemovePrinter("app");
  EXPECT_TRUE(controller->PrinterNames().empty());
  logger.Info("after removal");
  // The last line is the removal notice itself: it was written before the file closed, and "after
  // removal" went to the console alone.
  EXPECT_THAT(Lines(path).back(),
              MatchesRegex(".*\\[D\\] LoggerController: removing \\[app\\] printer$"));
  // An unknown name still leaves its line, at index 2 after the two lines checked above.
  EXPECT_THAT(Lines(path)[2],
              MatchesRegex(".*\\[D\\] LoggerController: removing \\[analytics\\] printer$"));
}

TEST(LineTimeTest, ShowsMicrosecondsOnlyWhenNotZero) {
  using std::chrono::microseconds;
  // A whole second, so the fraction comes only from the microseconds added. The patterns leave
  // hours, minutes and seconds open since they depend on the local time zone.
  std::chrono::system_clock::time_point base{std::chrono::seconds(1736085225)};
  EXPECT_THAT(FormatLineTime(base + microseconds(123000)), MatchesRegex("^..:..:..\\.123$"));
  EXPECT_THAT(FormatLineTime(base + microseconds(123456)), MatchesRegex("^..:..:..\\.123456$"));
  EXPECT_THAT(FormatLineTime(base), MatchesRegex("^..:..:..\\.000$"));
}

}  // namespace
}  // namespace app::core::logger
