/*
 * Checks the formatters, the text direction rules and the two rate limiters, mostly as tables of
 * named cases run by one parameterized body each. The rate limiter tests step a manual clock, so
 * time moves only when a test advances it and the bounds can be hit to the microsecond. The case
 * names become part of the test names.
 */
#include "app/utils/formatters.h"

#include <QLocale>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/testing/manual_clock.h"
#include "app/utils/rate_limit.h"
#include "app/utils/text_direction.h"

namespace app::utils {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

struct BytesCase {
  const char* name;
  // The formatter under test, so Size, SizeGB and Speed share one table.
  QString (*format)(uint64_t);
  uint64_t bytes;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

class ByteFormatterTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(ByteFormatterTest, Formats) {
  EXPECT_EQ(GetParam().format(GetParam().bytes).toStdString(), GetParam().text);
}

// 1025 / 1024 is 1.00098, which rounds to 1.00 and loses its zeros; 1126 / 1024 is 1.0996, giving
// 1.10 and then 1.1. UINT64_MAX becomes 2^64 as a double, exactly 16 EiB.
INSTANTIATE_TEST_SUITE_P(
    formatters, ByteFormatterTest,
    ::testing::Values(BytesCase{"size_zero", ByteFormatter::Size, 0, "0B"},
                    BytesCase{"size_512", ByteFormatter::Size, 512, "512B"},
                    BytesCase{"size_1023", ByteFormatter::Size, 1023, "1023B"},
                    BytesCase{"size_1024", ByteFormatter::Size, 1024, "1KiB"},
                    BytesCase{"size_1025", ByteFormatter::Size, 1025, "1KiB"},
                    BytesCase{"size_1126", ByteFormatter::Size, 1126, "1.1KiB"},
                    BytesCase{"size_1536", ByteFormatter::Size, 1536, "1.5KiB"},
                    BytesCase{"size_1mib", ByteFormatter::Size, 1048576, "1MiB"},
                    BytesCase{"size_two_decimals", ByteFormatter::Size, 1300, "1.27KiB"},
                    BytesCase{"size_no_grouping", ByteFormatter::Size, 1023ull << 50, "1023PiB"},
                    BytesCase{"size_largest", ByteFormatter::Size, UINT64_MAX, "16EiB"},
                    BytesCase{"size_gb_1_5", ByteFormatter::SizeGB, 1610612736, "1.5GiB"},
                    BytesCase{"size_gb_half", ByteFormatter::SizeGB, 536870912, "0.5GiB"},
                    BytesCase{"size_gb_zero", ByteFormatter::SizeGB, 0, "0GiB"},
                    BytesCase{"speed_zero", ByteFormatter::Speed, 0, "0B/s"},
                    BytesCase{"speed_1536", ByteFormatter::Speed, 1536, "1.5KiB/s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ByteFormatterPairTest, formatters_SizeOf) {
  EXPECT_EQ(ByteFormatter::SizeOf(0, 10737418240ull).toStdString(), "0GiB / 10GiB");
}

class DateTimeFormatterTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DateTimeFormatterTest, FormatsInUsEnglishWhateverTheLocale) {
  // The default locale is process-wide state, so it is saved here and put back at the end for the
  // tests that follow.
  QLocale before;
  QLocale::setDefault(QLocale(QString::fromLatin1(GetParam())));
  // The 59 seconds show that the minute is cut, not rounded up to 14:08.
  QDateTime time(QDate(2025, 1, 5), QTime(14, 7, 59), QTimeZone::systemTimeZone());
  EXPECT_EQ(DateTimeFormatter::Format(time).toStdString(), "Jan 5, 2025 14:07");
  QLocale::setDefault(before);
}

INSTANTIATE_TEST_SUITE_P(formatters, DateTimeFormatterTest,
                         ::testing::Values("en_US", "fa_IR", "ar_EG", "de_DE"));

struct DirectionCase {
  const char* name;
  const char16_t* text;
  Qt::LayoutDirection direction;
};

void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.name; }

class TextDirectionTest : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(TextDirectionTest, FollowsTheWords) {
  EXPECT_EQ(TextDirection(QString::fromUtf16(GetParam().text)), GetParam().direction);
}

// A text turns right-to-left above 40 percent: one of two words passes (10 > 8), one of four does
// not (10 > 16). The weak cases leave a single counted word, so the right-to-left one decides
// alone. In the mixed word the leading Latin letter makes the whole word count as left-to-right.
INSTANTIATE_TEST_SUITE_P(
    formatters, TextDirectionTest,
    ::testing::Values(
        DirectionCase{"persian_and_one_latin", u"سلام دنیا خوب VPN", Qt::RightToLeft},
        DirectionCase{"arabic_latin_half", u"مرحبا hello", Qt::RightToLeft},
        DirectionCase{"latin_majority", u"hello big world سلام", Qt::LeftToRight},
        DirectionCase{"digits_only", u"123 456", Qt::LeftToRight},
        DirectionCase{"empty", u"", Qt::LeftToRight},
        DirectionCase{"punctuation_before_rtl", u"«سلام» hi", Qt::RightToLeft},
        DirectionCase{"http_word_is_weak", u"سلام http://example.com", Qt::RightToLeft},
        DirectionCase{"digits_are_weak", u"سلام 12 34 56", Qt::RightToLeft},
        DirectionCase{"latin_before_rtl_in_word", u"aسلام", Qt::LeftToRight},
        DirectionCase{"hebrew", u"שלום", Qt::RightToLeft}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldTextDirectionTest, formatters_NoneWhileEmpty) {
  EXPECT_FALSE(FieldTextDirection(QString()).has_value());
  EXPECT_EQ(FieldTextDirection(QStringLiteral("abc")), Qt::LeftToRight);
}

// Calls at the given times (µs); which ran.
struct ThrottleCase {
  const char* name;
  std::vector<int64_t> calls;
  std::vector<bool> ran;
};

void PrintTo(const ThrottleCase& c, std::ostream* os) { *os << c.name; }

class ThrottlerTest : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(ThrottlerTest, RunsAtMostOncePerInterval) {
  app::testing::ManualClock clock;
  Throttler throttler(std::chrono::seconds(1), clock);
  std::vector<bool> ran;
  for (int64_t at : GetParam().calls) {
    clock.Advance(microseconds(at) - clock.Now());
    bool called = false;
    // The return value has to agree with whether the action really ran.
    EXPECT_EQ(throttler.Call([&] { called = true; }), called);
    ran.push_back(called);
  }
  EXPECT_EQ(ran, GetParam().ran);
}

// The gap must exceed the interval, so a call at exactly 1000000 is skipped. A skipped call
// doesn't restart the interval: 1500000 runs because the last run was at 0. After the run at
// 1000001, 1900000 is just 899999 later and is skipped.
INSTANTIATE_TEST_SUITE_P(
    formatters, ThrottlerTest,
    ::testing::Values(ThrottleCase{"first_call_runs", {5}, {true}},
                    ThrottleCase{"twice_within_a_second", {0, 400000}, {true, false}},
                    ThrottleCase{"exactly_the_interval_skipped", {0, 1000000}, {true, false}},
                    ThrottleCase{"after_one_and_a_half_seconds", {0, 1000000, 1500000},
                                 {true, false, true}},
                    ThrottleCase{"measured_from_last_run", {0, 900000, 1000001, 1900000},
                                 {true, false, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallbackDebouncerTest, formatters_RunsOnlyTheLastOfABurstOneDelayLater) {
  app::testing::ManualClock clock;
  CallbackDebouncer debouncer(milliseconds(200), clock);
  std::vector<std::pair<int, int64_t>> runs;
  // Calls come at 0, 50, 100, 150 and 200 ms, each before the previous 200 ms delay has ended, and
  // the loop leaves the clock at 250.
  for (int i = 1; i <= 5; ++i) {
    debouncer.Call([&, i] { runs.emplace_back(i, clock.Now().count()); });
    clock.Advance(milliseconds(50));
  }
  // The fifth call was at 200 ms.
  clock.Advance(milliseconds(149));
  // At 399 ms, one short of 200 + 200.
  EXPECT_TRUE(runs.empty());
  clock.Advance(milliseconds(1));
  EXPECT_EQ(runs, (std::vector<std::pair<int, int64_t>>{{5, 400000}}));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(runs.size(), 1u);
  // Cancelled before the delay ends, the sixth action must not run.
  debouncer.Call([&] { runs.emplace_back(6, 0); });
  debouncer.Cancel();
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(runs.size(), 1u);
}

}  // namespace
}  // namespace app::utils
