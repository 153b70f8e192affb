#include "tarvex/log/format.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "tarvex/log/level.h"
#include "tarvex/log/values.h"

namespace tarvex::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LevelTest, ParseAndFormat) {
  struct Case {
    const char* text;
    int level;  // -1: refused
  } cases[] = {
      {"panic", 0}, {"fatal", 1},  {"error", 2},    {"warn", 3},  {"warning", 3},
      {"info", 4},  {"debug", 5},  {"trace", 6},    {"Info", -1}, {"WARN", -1},
      {"", -1},     {" info", -1}, {"unknown", -1},
  };
  for (const auto& c : cases) {
    auto level = ParseLevel(c.text);
    if (c.level < 0) {
      ASSERT_FALSE(level.ok()) << c.text;
      EXPECT_EQ(level.error().message(), std::string("unknown log level: ") + c.text);
    } else {
      ASSERT_TRUE(level.ok()) << c.text;
      EXPECT_EQ(*level, c.level) << c.text;
    }
  }
  EXPECT_EQ(FormatLevel(kLevelWarn), "warn");
  EXPECT_EQ(FormatLevel(7), "unknown");
  EXPECT_EQ(FormatLevel(255), "unknown");
}

TEST(FormatDurationTest, Ranges) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {milliseconds(0), "0ms"},
      {std::chrono::microseconds(999'999), "999ms"},
      {milliseconds(999), "999ms"},
      {seconds(1), "1.00s"},
      {milliseconds(1050), "1.05s"},
      {milliseconds(1150), "1.15s"},  // exact hundredths, no floating-point drift
      {milliseconds(1009), "1.00s"},
      {milliseconds(59'999), "59.99s"},
      {seconds(60), "1m0s"},
      {seconds(125), "2m5s"},
      {seconds(75 * 60 + 59), "75m59s"},
      {milliseconds(-5), "0ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(IDColorTest, RangeAndMirror) {
  for (std::uint32_t id = 0; id < 256; ++id) {
    int c = IDColorIndex(id);
    EXPECT_GE(c, 16);
    // Only the mirror of black (low byte 0 or 215) reaches 231, the cube's white.
    EXPECT_LE(c, (id & 0xff) % 215 == 0 ? 231 : 230) << id;
  }
  // Low bits only: 0x100 colours like 0, and 215 wraps to 0.
  EXPECT_EQ(IDColorIndex(0x100), IDColorIndex(0));
  EXPECT_EQ(IDColorIndex(215), IDColorIndex(0));
  // 0 is black (luma 0): mirrored to cube colour 5*36 + 35 = 215.
  EXPECT_EQ(IDColorIndex(0), 215 + 16);
  // c = 36 (R=51, G=0, B=0): luma 10.8, mirrored to (5-1)*36 + 35 = 179.
  EXPECT_EQ(IDColorIndex(36), 179 + 16);
  // c = 12 (G=102): luma 72.95, kept.
  EXPECT_EQ(IDColorIndex(12), 12 + 16);
  // 905 & 0xff = 137 -> row 3, column 29: G=204, kept.
  EXPECT_EQ(IDColorIndex(905), 137 + 16);
}

class FormatterTest : public ::testing::Test {
 protected:
  Time base_ = Time(seconds(1'700'000'000));
  Time now_ = base_ + seconds(12) + milliseconds(345);
  ID id_{905, now_ - milliseconds(1500)};
  const char* tag_ = "inbound/mixed[mixed-in]";
  const char* message_ = "inbound connection to 1.2.3.4:443";
};

TEST_F(FormatterTest, ExampleLines) {
  Formatter console{.base_time = base_, .disable_colors = true};
  EXPECT_EQ(console.Format(kLevelInfo, tag_, message_, &id_, now_),
            "INFO[0012] [905 1.50s] inbound/mixed[mixed-in]: inbound connection to "
            "1.2.3.4:443\n");

  Formatter file{.base_time = base_, .disable_colors = true, .disable_timestamp = true};
  EXPECT_EQ(file.Format(kLevelInfo, tag_, message_, &id_, now_),
            "INFO [905 1.50s] inbound/mixed[mixed-in]: inbound connection to 1.2.3.4:443\n");

  for (bool colors : {false, true}) {
    Formatter f{.base_time = base_, .disable_colors = !colors};
    auto r = f.FormatWithSimple(kLevelInfo, tag_, message_, &id_, now_);
    EXPECT_EQ(r.line, f.Format(kLevelInfo, tag_, message_, &id_, now_));
    EXPECT_EQ(r.simple, "[905 1.50s] inbound/mixed[mixed-in]: inbound connection to 1.2.3.4:443");
  }
}

TEST_F(FormatterTest, Colors) {
  Formatter f{.base_time = base_};
  EXPECT_EQ(f.Format(kLevelInfo, tag_, message_, &id_, now_),
            "\x1b[36mINFO\x1b[0m[0012] [\x1b[38;5;153m905\x1b[0m 1.50s] "
            "inbound/mixed[mixed-in]: inbound connection to 1.2.3.4:443\n");
  struct Case {
    Level level;
    const char* text;
  } cases[] = {
      {0, "\x1b[31mPANIC\x1b[0m"}, {1, "\x1b[31mFATAL\x1b[0m"},
      {2, "\x1b[31mERROR\x1b[0m"}, {3, "\x1b[33mWARN\x1b[0m"},
      {4, "\x1b[36mINFO\x1b[0m"},  {5, "\x1b[37mDEBUG\x1b[0m"},
      {6, "\x1b[37mTRACE\x1b[0m"}, {7, "UNKNOWN"},
  };
  Formatter bare{.base_time = base_, .disable_timestamp = true};
  for (const auto& c : cases) {
    EXPECT_EQ(bare.Format(c.level, "", "m", nullptr, now_), std::string(c.text) + " m\n");
  }
}

TEST_F(FormatterTest, TimestampsAndLineBreaks) {
  Formatter f{.base_time = base_, .disable_colors = true};
  EXPECT_EQ(f.Format(kLevelWarn, "", "x", nullptr, base_ + milliseconds(7999)), "WARN[0007] x\n");
  EXPECT_EQ(f.Format(kLevelWarn, "", "x", nullptr, base_ + seconds(12345)), "WARN[12345] x\n");
  // A message that already ends with a line feed gets no second one.
  EXPECT_EQ(f.Format(kLevelWarn, "dns", "x\n", nullptr, base_), "WARN[0000] dns: x\n");

  Formatter platform{.base_time = base_, .disable_colors = true, .disable_line_break = true};
  EXPECT_EQ(platform.Format(kLevelWarn, "", "x\n", nullptr, base_), "WARN[0000] x");
  EXPECT_EQ(platform.Format(kLevelWarn, "", "x", nullptr, base_), "WARN[0000] x");
  // Subscribers and the writer still get a line feed; the subscriber text gets none added.
  auto r = platform.FormatWithSimple(kLevelWarn, "", "x", nullptr, base_);
  EXPECT_EQ(r.line, "WARN[0000] x\n");
  EXPECT_EQ(r.simple, "x");

  // Wall-clock stamps in the local zone.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "XYZ-3", 1);
  tzset();
  Formatter full{.base_time = base_, .disable_colors = true, .full_timestamp = true};
  // 1'700'000'000 is 2023-11-14 22:13:20 UTC.
  std::string line = full.Format(kLevelInfo, "", "x", nullptr, base_);
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(line, "+0300 2023-11-15 01:13:20 INFO x\n");
}

// Text from outside (user names, host names, headers) reaches messages and tags as it came:
// control characters are written as escapes, so that it can neither end the line and forge
// another nor send sequences to a terminal. Plain text and UTF-8 pass unchanged.
TEST_F(FormatterTest, ControlCharactersAreEscaped) {
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"username=a\nINFO[0000] forged", "username=a\\nINFO[0000] forged"},
      {"user a\r\nb\tc", "user a\\r\\nb\\tc"},
      {"user \x1b[2J\x1b]0;title\x07", "user \\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul \0 del \x7f", 11), "nul \\x00 del \\x7f"},
      {"csi \xc2\x9b" "2J", "csi \\u009b2J"},
      {"caf\xc3\xa9 \xc2\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xc2\xa9 \xe2\x9c\x93"},
      {"trailing\x1b", "trailing\\x1b"},
      // The final line feed ends the line; one before it does not.
      {"two\n\n", "two\\n\n"},
  };
  Formatter f{.base_time = base_, .disable_colors = true, .disable_timestamp = true};
  for (const auto& c : cases) {
    auto r = f.FormatWithSimple(kLevelInfo, "", c.message, nullptr, now_);
    std::string want_line = c.want.ends_with('\n') ? c.want : c.want + "\n";
    EXPECT_EQ(r.line, "INFO " + want_line) << c.message;
    EXPECT_EQ(r.simple, c.want) << c.message;
  }
  EXPECT_EQ(f.Format(kLevelInfo, "inbound/mixed[a\nb]", "m", nullptr, now_),
            "INFO inbound/mixed[a\\nb]: m\n");
}

struct Named {
  std::string ToString() const { return "named"; }
};

TEST(JoinValuesTest, PlainForms) {
  const char* null_text = nullptr;
  int* null_int = nullptr;
  int five = 5;
  std::optional<int> none;
  EXPECT_EQ(JoinValues("a", std::string("b"), std::string_view("c"), 'd', 42, -7, true, false,
                       std::uint8_t{200}, Named{}, Error::New("boom"), Error(), null_text, null_int,
                       &five, none, std::optional<int>(3), nullptr),
            "abcd42-7truefalse200namedboomnilnilnil5nil3nil");
  EXPECT_EQ(JoinValues(), "");
  EXPECT_EQ(JoinValues(1.5), "1.5");
}

}  // namespace
}  // namespace tarvex::log
