// The formatting of questions in the DNS router's log lines.

#include "tarvex/dns/router/router.h"

#include <gtest/gtest.h>

namespace tarvex::dns::router {
namespace {

TEST(FormatQuestionTest, CollapsesBlanks) {
  EXPECT_EQ(FormatQuestion(";a.test.\tIN\t A"), "a.test. IN A");
  EXPECT_EQ(FormatQuestion("a.test.  \t IN   AAAA"), "a.test. IN AAAA");
  EXPECT_EQ(FormatQuestion(""), "");
}

}  // namespace
}  // namespace tarvex::dns::router
