/*
 * Runs log factories end to end: a test builds one from options, logs through it and compares the
 * text that reaches a memory writer, a platform writer, standard error or a file. The capture
 * classes stand in for the two writer interfaces, and a counting value shows whether a message was
 * ever turned into text. Tests with a memory writer log straight away, while file output needs
 * Start before the first line and is closed before the file is read back. Expected short stamps of
 * [0000] hold because each factory's base time is taken just before logging.
 */
#include "tarvex/log/factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvex/common/service_registry.h"
#include "tarvex/log/context.h"
#include "tarvex/log/file_service.h"

namespace tarvex::log {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Each line is copied into an owned string because a string_view does not keep its text alive.
// lines() returns a copy made under the lock, so matchers can walk it without holding the mutex.
class CaptureWriter : public Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class CapturePlatform : public PlatformWriter {
 public:
  explicit CapturePlatform(bool no_colors) : no_colors_(no_colors) {}
  bool DisableColors() override { return no_colors_; }
  void WriteMessage(Level level, std::string message) override {
    std::lock_guard lock(mu_);
    messages.emplace_back(level, std::move(message));
  }
  std::mutex mu_;
  std::vector<std::pair<Level, std::string>> messages;

 private:
  bool no_colors_;
};

// The count lives behind a pointer, so copies of the value still raise the same counter wherever
// ToString is called on them.
struct Counted {
  int* calls;
  std::string ToString() const {
    ++*calls;
    return "counted";
  }
};

// The fixed arguments are an empty context, false for the third parameter and the current time as
// base. Tests that need another context or expect New to fail call New directly.
std::shared_ptr<ObservableFactory> MustNew(const Options& options, std::shared_ptr<Writer> writer,
                                           std::shared_ptr<PlatformWriter> platform = nullptr) {
  auto factory = New(Context(), options, false, std::move(writer), Clock::now(), platform);
  EXPECT_TRUE(factory.ok()) << factory.error().message();
  return *factory;
}

TEST(NewTest, Levels) {
  struct Case {
    const char* text;
    int level;
  } cases[] = {{"", kLevelTrace},
               {"warning", kLevelWarn},
               {"warn", kLevelWarn},
               {"debug", kLevelDebug},
               {"panic", kLevelPanic}};
  for (const auto& c : cases) {
    auto factory = New(Context(), Options{.level = c.text}, false, nullptr, Clock::now(), nullptr);
    ASSERT_TRUE(factory.ok()) << c.text;
    EXPECT_EQ((*factory)->Level(), c.level) << c.text;
  }
  // Level names are case-sensitive: "warn" is accepted above while "WARN" is refused, and the
  // error repeats the text as given behind the "parse log level: " prefix.
  for (const char* bad : {"Info", "WARN", "verbose"}) {
    auto factory = New(Context(), Options{.level = bad}, false, nullptr, Clock::now(), nullptr);
    ASSERT_FALSE(factory.ok());
    EXPECT_EQ(factory.error().message(), std::string("parse log level: unknown log level: ") + bad);
  }
}

TEST(FactoryTest, FiltersBeforeFormatting) {
  auto writer = std::make_shared<CaptureWriter>();
  auto factory = MustNew(Options{.level = "info", .disable_color = true}, writer);
  auto logger = factory->NewLogger("router");
  int calls = 0;
  logger->Debug("dropped ", Counted{&calls});
  logger->Trace(Counted{&calls});
  // Still zero after two refused calls: the level is tested before any argument is converted, so a
  // dropped message costs no formatting.
  EXPECT_EQ(calls, 0);
  logger->Info("kept ", Counted{&calls}, " ", 7, " ", true);
  EXPECT_EQ(calls, 1);
  // The logger was made before this call, yet its next Warn must be dropped (warn is 3, error is
  // 2), so a level change has to reach existing loggers.
  factory->SetLevel(kLevelError);
  logger->Warn("dropped after SetLevel");
  factory->Logger()->Error("untagged");
  EXPECT_THAT(writer->lines(),
              ElementsAre(MatchesRegex("INFO\\[0000\\] router: kept counted 7 true\n"),
                          "ERROR[0000] untagged\n"));
}

TEST(FactoryTest, ContextIDAndOverrideLevel) {
  auto writer = std::make_shared<CaptureWriter>();
  auto factory = MustNew(Options{.level = "info", .disable_color = true}, writer);
  auto logger = factory->NewLogger("inbound/mixed[mixed-in]");

  Context conn = ContextWithNewID(Context());
  const ID* id = IDFromContext(conn);
  ASSERT_NE(id, nullptr);
  // A context without an ID yields null, which callers must test before dereferencing.
  EXPECT_EQ(IDFromContext(Context()), nullptr);
  logger->InfoContext(conn, "inbound connection to ", "1.2.3.4:443");

  // Override 5 turns info into debug, dropped at info; override 2 never raises warn to error.
  Context quiet = ContextWithOverrideLevel(conn, kLevelDebug);
  logger->InfoContext(quiet, "lookup");
  Context loud = ContextWithOverrideLevel(Context(), kLevelError);
  logger->WarnContext(loud, "still warn");
  // In these cases the larger number, meaning the less severe level, wins: info 4 with override 5
  // gives 5, warn 3 with override 2 stays 3, and no override leaves 3.
  EXPECT_EQ(OverrideLevelFromContext(kLevelInfo, quiet), kLevelDebug);
  EXPECT_EQ(OverrideLevelFromContext(kLevelWarn, loud), kLevelWarn);
  EXPECT_EQ(OverrideLevelFromContext(kLevelWarn, Context()), kLevelWarn);

  auto lines = writer->lines();
  ASSERT_EQ(lines.size(), 2u);
  // The connection's age in milliseconds stands between its ID and "ms]": 0 unless the
  // machine stalled the test between the context's making and the line.
  const std::string head = "INFO[0000] [" + std::to_string(id->id) + " ";
  const std::string tail = "ms] inbound/mixed[mixed-in]: inbound connection to 1.2.3.4:443\n";
  // Strictly greater leaves at least one character for the age and keeps the unsigned subtractions
  // below from wrapping around. For ID 905 the head "INFO[0000] [905 " is 16 characters long.
  ASSERT_GT(lines[0].size(), head.size() + tail.size());
  EXPECT_EQ(lines[0].substr(0, head.size()), head);
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
  const std::string age = lines[0].substr(head.size(), lines[0].size() - head.size() - tail.size());
  EXPECT_EQ(age.find_first_not_of("0123456789"), std::string::npos) << lines[0];
  // No "[ID age]" part here, because this context was derived from an empty one and not from conn.
  EXPECT_EQ(lines[1], "WARN[0000] inbound/mixed[mixed-in]: still warn\n");
}

TEST(FactoryTest, PlatformWriter) {
  for (bool no_colors : {false, true}) {
    auto writer = std::make_shared<CaptureWriter>();
    auto platform = std::make_shared<CapturePlatform>(no_colors);
    auto factory = MustNew(Options{.timestamp = true, .disable_color = true}, writer, platform);
    // The message brings its own line feed: the writer's line must end with just that one, and the
    // platform text must lose it.
    factory->NewLogger("dns")->Warn("slow\n");
    ASSERT_EQ(platform->messages.size(), 1u);
    EXPECT_EQ(platform->messages[0].first, kLevelWarn);
    // Short time stamp, no line break, colours as the host asks, whatever the main line has.
    EXPECT_EQ(platform->messages[0].second,
              no_colors ? "WARN[0000] dns: slow" : "\x1b[33mWARN\x1b[0m[0000] dns: slow");
    ASSERT_EQ(writer->lines().size(), 1u);
    EXPECT_THAT(writer->lines()[0],
                MatchesRegex("[+-][0-9]{4} [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                             "WARN dns: slow\n"));
  }
}

TEST(FactoryTest, PanicThrowsWithoutWriting) {
  auto writer = std::make_shared<CaptureWriter>();
  auto factory = MustNew(Options{.disable_color = true}, writer);
  try {
    factory->NewLogger("x")->Panic("boom");
    FAIL() << "no fault";
  } catch (const PanicFault& fault) {
    // The fault carries the whole rendered line, level, stamp, tag and line feed included, so
    // whoever catches it can still report it.
    EXPECT_STREQ(fault.what(), "PANIC[0000] x: boom\n");
  }
  EXPECT_TRUE(writer->lines().empty());
}

TEST(FactoryDeathTest, FatalEndsTheProcess) {
  // The threadsafe style runs the test binary again for the child instead of only forking, so
  // threads already running in the parent cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the line has to go to the real standard error to be
  // matched; a memory writer would vanish with the child.
  EXPECT_EXIT(
      {
        auto factory = MustNew(Options{.disable_color = true}, StderrWriter());
        factory->NewLogger("core")->Fatal("cannot go on");
      },
      ::testing::ExitedWithCode(1), "FATAL\\[0000\\] core: cannot go on");
}

TEST(NopFactoryTest, DiscardsEverything) {
  // The level "Bad" would be refused otherwise; with disabled set, New succeeds without
  // complaining about it.
  auto factory = New(Context(), Options{.disabled = true, .level = "Bad"}, true, nullptr,
                     Clock::now(), nullptr);
  ASSERT_TRUE(factory.ok());
  auto nop = *factory;
  EXPECT_TRUE(nop->Start().ok());
  EXPECT_EQ(nop->Level(), kLevelTrace);
  nop->SetLevel(kLevelError);
  EXPECT_EQ(nop->Level(), kLevelTrace);
  auto logger = nop->NewLogger("x");
  // The tag makes no difference here: both calls hand out the same logger object.
  EXPECT_EQ(logger, nop->Logger());
  int calls = 0;
  logger->Info(Counted{&calls});
  // On this logger Fatal and Panic simply return, so code after them does run when logging is
  // disabled.
  logger->Fatal("returns");
  logger->Panic("returns");
  logger->PanicContext(Context(), "returns");
  EXPECT_EQ(calls, 0);
  // Even the most severe level is reported as off, although Level() says trace; Enabled is the one
  // to ask before doing costly work.
  EXPECT_FALSE(logger->Enabled(kLevelPanic));
  EXPECT_TRUE(nop->Close().ok());
}

// A file service over a base folder, as the engine facade sets one up.
class FolderFileService : public FileService {
 public:
  explicit FolderFileService(std::string base) : base_(std::move(base)) {}
  std::string ResolvePath(std::string_view path) const override {
    // The empty test comes first because front() on an empty view is undefined. With base
    // "/tmp/x", "logs.txt" becomes "/tmp/x/logs.txt".
    if (!path.empty() && path.front() == '/') return std::string(path);
    return base_ + "/" + std::string(path);
  }
  Result<int> OpenFile(std::string_view path, int flags, mode_t mode) const override {
    std::string full = ResolvePath(path);
    int fd = ::open(full.c_str(), flags, mode);
    if (fd < 0) return Error::New("open " + full + ": failed");
    return fd;
  }

 private:
  std::string base_;
};

class FileOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarvex-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string, so a missing log shows up as a text
  // mismatch in the caller.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(FileOutputTest, WritesPlainLinesOwnerOnly) {
  std::string path = dir_ + "/box.log";
  // Neither disable_color nor timestamp is set, yet the lines expected below have no colour codes
  // and no stamp: file output drops both by default.
  auto factory = MustNew(Options{.output = path}, nullptr);
  auto logger = factory->NewLogger("router");
  logger->Info("before start");  // no writer yet: dropped
  ASSERT_TRUE(factory->Start().ok());
  Context conn = ContextWithNewID(Context());
  logger->InfoContext(conn, "started");
  logger->Error("failed");
  ASSERT_TRUE(factory->Close().ok());
  logger->Info("after close");  // dropped, never written elsewhere

  std::string id = std::to_string(IDFromContext(conn)->id);
  // The connection's age, 0 ms unless the machine stalled the test, is read as 0.
  EXPECT_EQ(std::regex_replace(ReadAll(path), std::regex(" [0-9]+ms\\]"), " 0ms]"),
            "INFO [" + id + " 0ms] router: started\nERROR router: failed\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, hence the mask; 0600 leaves read and write to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second factory appends.
  auto again = MustNew(Options{.output = path, .timestamp = true}, nullptr);
  ASSERT_TRUE(again->Start().ok());
  // The pattern below wants a line feed ahead of this line's stamp, which a file truncated on the
  // second Start would not have.
  again->Logger()->Warn("appended");
  ASSERT_TRUE(again->Close().ok());
  EXPECT_THAT(ReadAll(path),
              MatchesRegex("(.|\n)*\n[+-][0-9]{4} [-0-9]{10} [:0-9]{8} WARN appended\n"));
}

TEST_F(FileOutputTest, RelativePathThroughFileService) {
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register<FileService>(std::make_shared<FolderFileService>(dir_));
  Context ctx = WithRegistry(Context(), registry);
  auto factory = New(ctx, Options{.output = "logs.txt"}, false, nullptr, Clock::now(), nullptr);
  ASSERT_TRUE(factory.ok());
  ASSERT_TRUE((*factory)->Start().ok());
  (*factory)->Logger()->Info("here");
  ASSERT_TRUE((*factory)->Close().ok());
  // Finding the file under dir_ shows that the relative path went through the registered service
  // and not to the process's working directory.
  EXPECT_EQ(ReadAll(dir_ + "/logs.txt"), "INFO here\n");
}

TEST_F(FileOutputTest, OpenErrorAndRefusedPaths) {
  // Building the factory succeeds even though the folder does not exist; the file is opened, and
  // the error reported, only in Start.
  auto missing = MustNew(Options{.output = dir_ + "/no/such/dir/box.log"}, nullptr);
  Status status = missing->Start();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "open " + dir_ + "/no/such/dir/box.log: No such file or directory");

  // ".." is refused as a path component at the start, in the middle, at the end or alone. "a/.."
  // would not leave the folder and is refused all the same.
  for (const char* bad : {"../box.log", "logs/../../box.log", "..", "a/.."}) {
    auto factory = MustNew(Options{.output = bad}, nullptr);
    Status s = factory->Start();
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().message(), std::string("log file path must not contain \"..\": ") + bad);
  }
  // The length is passed explicitly because construction from a bare pointer would stop at the NUL
  // and yield the acceptable name "box.log".
  auto nul = MustNew(Options{.output = std::string("box.log\0/x", 11)}, nullptr);
  EXPECT_EQ(nul->Start().error().message(), "log file path must not contain a NUL character");
}

}  // namespace
}  // namespace tarvex::log
