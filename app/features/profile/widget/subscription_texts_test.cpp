/*
 * Checks the usage texts and the values behind them with tables of edge cases, all measured from
 * one fixed time. Each row goes through Info(), which turns an offset in seconds into an expiry
 * date. The extreme rows hold the largest and smallest 64-bit values, where plain 64-bit sums
 * would overflow.
 */
#include "app/features/profile/widget/subscription_texts.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace app::features::profile::widget {
namespace {

using model::SubscriptionInfo;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kDay = 24 * 3600;

class SubscriptionTextsTest : public ::testing::Test {
 protected:
  // A subscription expiring `seconds` after now.
  SubscriptionInfo Info(int64_t upload, int64_t download, int64_t total, int64_t seconds) const {
    SubscriptionInfo info;
    info.upload = upload;
    info.download = download;
    info.total = total;
    // Zero gives an expiry at this very moment, a negative offset one in the past.
    info.expire = now_.addSecs(seconds);
    return info;
  }

  const QDateTime now_ = QDateTime(QDate(2026, 3, 1), QTime(12, 0));
  std::shared_ptr<core::localization::Translations> t_ =
      core::localization::Translations::CreateEnglish();
};

TEST_F(SubscriptionTextsTest, TrafficTextShowsAmountsUpToTenTebibytes) {
  struct Case {
    int64_t upload, download, total;
    const char* text;
  };
  // The limit of 10 TiB is itself still shown, as 10240 GiB; one byte more gives the infinity
  // sign. The last row adds 2^63 - 1 twice, which is 2^64 - 2 bytes and rounds to 2^34 =
  // 17179869184 GiB.
  const std::vector<Case> cases = {
      {kGiB, kGiB / 2, 10 * kGiB, "1.5 GiB / 10 GiB"},
      {0, 0, kUnlimitedTotal, "0 GiB / 10240 GiB"},
      {0, 0, kUnlimitedTotal + 1, "\u221e GiB"},
      {0, 0, std::numeric_limits<int64_t>::max(), "\u221e GiB"},
      // Provider values below zero read as nothing used; sums beyond the type do not wrap.
      {-5 * kGiB, 0, 2 * kGiB, "0 GiB / 2 GiB"},
      {0, 0, -kGiB, "0 GiB / 0 GiB"},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 4 * kGiB,
       "17179869184 GiB / 4 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrafficText(Info(c.upload, c.download, c.total, kDay)), QString::fromUtf8(c.text));
  }
}

TEST_F(SubscriptionTextsTest, TrafficLabelUsesTheRealTotal) {
  // A total of 20 TiB is where the visible text gives up on numbers, while the label still spells
  // out 20480 GiB.
  EXPECT_EQ(TrafficLabel(Info(kGiB, 0, kUnlimitedTotal * 2, kDay), *t_),
            QStringLiteral("1 GiB of 20480 GiB traffic consumed"));
}

TEST_F(SubscriptionTextsTest, RemainingTextTakesTheFirstRuleThatApplies) {
  struct Case {
    const char* what;
    SubscriptionInfo info;
    const char* text;
    bool error;
  };
  // The first row meets both error rules and shows that expiry wins. A use of 6 + 4 out of 10 GiB
  // is a ratio of exactly 1, which already counts as out of quota.
  const std::vector<Case> cases = {
      {"expired and over quota", Info(20 * kGiB, 0, 10 * kGiB, -kDay), "Expired", true},
      {"expires right now", Info(0, 0, 10 * kGiB, 0), "Expired", true},
      {"ratio exactly one", Info(6 * kGiB, 4 * kGiB, 10 * kGiB, 30 * kDay), "Out of quota", true},
      {"over quota", Info(11 * kGiB, 0, 10 * kGiB, 30 * kDay), "Out of quota", true},
      {"under a day left", Info(0, 0, 10 * kGiB, kDay - 1), "0 days remaining", false},
      {"whole days", Info(kGiB, 0, 10 * kGiB, 21 * kDay + 3600), "21 days remaining", false},
      {"365 days", Info(0, 0, 10 * kGiB, 365 * kDay + 60), "365 days remaining", false},
      {"366 days", Info(0, 0, 10 * kGiB, 366 * kDay), "\u221e days remaining", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RemainingText text = RemainingTextOf(c.info, *t_, now_);
    EXPECT_EQ(text.text, QString::fromUtf8(c.text));
    EXPECT_EQ(text.error, c.error);
  }
  // An invalid date leaves zero time remaining, which reads as expired.
  SubscriptionInfo unknown_expiry = Info(0, 0, 10 * kGiB, 0);
  unknown_expiry.expire = QDateTime();
  EXPECT_EQ(RemainingTextOf(unknown_expiry, *t_, now_).text, QStringLiteral("Expired"));
}

TEST_F(SubscriptionTextsTest, DerivedValuesStayInTheirRanges) {
  struct Case {
    int64_t upload, download, total;
    double ratio;
    int64_t remaining_bw;
    double remaining_ratio;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // With -1 GiB used of 4, 5 GiB are left and the ratio of 1.25 is cut to 1. The last two rows
  // leave about -2^64 and 3 * 2^63 bytes, which saturate at the ends of the 64-bit range.
  const std::vector<Case> cases = {
      {kGiB, kGiB, 4 * kGiB, 0.5, 2 * kGiB, 0.5},
      {5 * kGiB, 0, 4 * kGiB, 1.0, -kGiB, 0.0},
      {0, 0, 0, 0.0, 0, 0.0},
      {1, 0, 0, 1.0, -1, 0.0},
      {-kGiB, 0, 4 * kGiB, 0.0, 5 * kGiB, 1.0},
      {kMax, kMax, 1, 1.0, kMin, 0.0},
      {kMin, kMin, kMax, 0.0, kMax, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.upload << " " << c.download << " " << c.total);
    const SubscriptionInfo info = Info(c.upload, c.download, c.total, kDay);
    EXPECT_DOUBLE_EQ(Ratio(info), c.ratio);
    EXPECT_EQ(RemainingBW(info), c.remaining_bw);
    EXPECT_DOUBLE_EQ(RemainingBWRatio(info), c.remaining_ratio);
  }
  EXPECT_EQ(Remaining(Info(0, 0, 1, -90), now_), std::chrono::seconds(-90));
  EXPECT_FALSE(IsExpired(Info(0, 0, 1, 1), now_));
  EXPECT_TRUE(IsExpired(Info(0, 0, 1, 0), now_));
}

}  // namespace
}  // namespace app::features::profile::widget
