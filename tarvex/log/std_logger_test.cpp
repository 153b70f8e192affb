/*
 * Swaps in a logger over a writer that remembers its last line, checks which lines reach it, then
 * restores the initial logger.
 */
#include "tarvex/log/std_logger.h"

#include <gtest/gtest.h>

#include "tarvex/log/factory.h"

namespace tarvex::log {
namespace {

class LastLine : public Writer {
 public:
  void Write(std::string_view line) override { last = line; }
  std::string last;
};

TEST(StdLoggerTest, ReplaceAndRestore) {
  auto initial = StdLogger();
  ASSERT_NE(initial, nullptr);
  EXPECT_TRUE(initial->Enabled(kLevelTrace));

  auto writer = std::make_shared<LastLine>();
  Formatter formatter{.base_time = Clock::now(), .disable_colors = true};
  auto factory = NewDefaultFactory(Context(), formatter, writer, "", nullptr, false);
  factory->SetLevel(kLevelInfo);
  SetStdLogger(factory->NewLogger("cmd"));
  Info("started ", 3, " parts");
  EXPECT_EQ(writer->last, "INFO[0000] cmd: started 3 parts\n");
  // Debug is 5 and the level is 4, so nothing is written and the previous line still stands.
  Debug("filtered");
  EXPECT_EQ(writer->last, "INFO[0000] cmd: started 3 parts\n");
  Error("bad ", tarvex::Error::New("thing"));
  EXPECT_EQ(writer->last, "ERROR[0000] cmd: bad thing\n");

  // Also keeps the test's logger from staying in place for later tests.
  SetStdLogger(nullptr);
  EXPECT_EQ(StdLogger(), initial);
}

}  // namespace
}  // namespace tarvex::log
