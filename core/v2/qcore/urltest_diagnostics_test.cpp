/*
 * Drives the sink end to end in a temporary folder: the tests configure it, take the installed
 * callable back out of the engine's state, feed it records and judge the outcome by the file's
 * size, mode, content or existence. The fixture sets the variable before a test and clears both
 * the variable and the installed sink afterwards, since both belong to the process and would leak
 * into the next test.
 */
#include "core/v2/qcore/urltest_diagnostics.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/v2/qcore/core_test_support.h"
#include "tarvex/outbound/group/diagnostics.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcore {
namespace {

using tarvex::outbound::group::internal::DiagnosticState;
using tarvex::testing::ReadText;

// A JSON record of exactly `size` bytes: {"effective_logger_level":"info","pad":"xxx..."}.
std::string RecordOfSize(size_t size) {
  // The fixed parts take 42 bytes, 40 before the pad and 2 after it, so `size` must be at least 42
  // or the unsigned subtraction wraps. A size of 64 gives 22 pad characters.
  const std::string head = R"({"effective_logger_level":"info","pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(kURLTestDiagnosticsVariable, "1", 1); }
  void TearDown() override {
    ::unsetenv(kURLTestDiagnosticsVariable);
    tarvex::outbound::group::SetURLTestDiagnosticSink(nullptr, "");
  }
  std::string Folder() const { return dir_.path() + "/work/logs"; }
  std::string File() const { return Folder() + "/" + kURLTestDiagnosticsFile; }
  // Looks the sink up at each call, so it uses whatever the last successful configuration left
  // installed. A failed ASSERT leaves this helper only, not the calling test.
  void Send(const std::string& record) {
    auto [sink, level] = DiagnosticState();
    ASSERT_TRUE(sink);
    sink(record);
  }
  size_t Size() const { return std::filesystem::file_size(File()); }

  tarvex::testing::TempDir dir_;
};

TEST_F(DiagnosticsTest, OnlyTheValueOneSwitchesTheFileOn) {
  // " 1" and "11" show that the whole text is compared. That the folder is still missing proves
  // the return before any directory is made.
  for (const char* value : {"true", " 1", "11", "0", ""}) {
    SCOPED_TRACE(std::string("value \"") + value + "\"");
    ::setenv(kURLTestDiagnosticsVariable, value, 1);
    ASSERT_TRUE(ConfigureURLTestDiagnostics(Folder(), "info").ok());
    EXPECT_FALSE(DiagnosticState().first);
    EXPECT_FALSE(std::filesystem::exists(Folder()));
  }
  ::setenv(kURLTestDiagnosticsVariable, "1", 1);
  ASSERT_TRUE(ConfigureURLTestDiagnostics(Folder(), "debug").ok());
  EXPECT_EQ(DiagnosticState().second, "debug");
  EXPECT_EQ(testing::ModeOf(Folder()), 0700u);
  EXPECT_EQ(testing::ModeOf(File()), 0600u);
}

TEST_F(DiagnosticsTest, RecordsAreLinesOfJsonWithinTheLimits) {
  ASSERT_TRUE(ConfigureURLTestDiagnostics(Folder(), "info").ok());
  tarvex::outbound::group::ProbeRecord probe;
  probe.link = "https://cp.cloudflare.com/";
  probe.effective_logger_level = "info";
  Send(tarvex::outbound::group::SerializeRecord(probe));
  // Exactly at the record limit, so this one is kept; one byte more, broken JSON and empty text
  // then leave the size unchanged.
  Send(RecordOfSize(kMaxDiagnosticRecord));
  const size_t written = Size();
  Send(RecordOfSize(kMaxDiagnosticRecord + 1));
  Send("{not json");
  Send("");
  EXPECT_EQ(Size(), written);
  ASSERT_TRUE(tarvex::testing::Shell("jq -e . " + File() + " > /dev/null"));
  const std::string text = ReadText(File());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  // Filled up to 1,048,000 bytes, a line of 576 bytes is the last that fits.
  std::filesystem::resize_file(File(), 1048000);
  // With its newline this would end at 1,048,577, one byte over the limit; 575 bytes end exactly
  // at 1,048,576.
  Send(RecordOfSize(576));
  EXPECT_EQ(Size(), 1048000u);
  Send(RecordOfSize(575));
  EXPECT_EQ(Size(), kMaxDiagnosticFile);
  Send("{}");
  EXPECT_EQ(Size(), kMaxDiagnosticFile);
}

TEST_F(DiagnosticsTest, TheSinkNeverFollowsALinkNorMakesTheFileAgain) {
  ASSERT_TRUE(ConfigureURLTestDiagnostics(Folder(), "info").ok());
  const std::string target = dir_.path() + "/target";
  tarvex::testing::WriteText(target, "");
  // Swapped for a link after the start: nothing reaches the link's target.
  std::filesystem::remove(File());
  std::filesystem::create_symlink(target, File());
  Send(RecordOfSize(64));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  // Removed: not made again by the sink.
  std::filesystem::remove(File());
  Send(RecordOfSize(64));
  EXPECT_FALSE(std::filesystem::exists(File()));

  // At set-up, a link or a folder is refused and the sink before stays.
  std::filesystem::create_symlink(target, File());
  EXPECT_EQ(ConfigureURLTestDiagnostics(Folder(), "info").error().message(),
            "URLTest diagnostic path is not a regular file");
  std::filesystem::remove(File());
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  EXPECT_EQ(ConfigureURLTestDiagnostics(Folder(), "info").error().message(),
            "URLTest diagnostic path is not a regular file");
  std::filesystem::remove(File());
  EXPECT_TRUE(DiagnosticState().first);

  // A folder that cannot be made.
  tarvex::testing::WriteText(dir_.path() + "/plain", "");
  EXPECT_EQ(ConfigureURLTestDiagnostics(dir_.path() + "/plain/logs", "info").error().message(),
            "URLTest diagnostic directory unavailable");
}

}  // namespace
}  // namespace core::v2::qcore
