/*
 * Runs the lenient parser and the strict check over tables of texts, one row per rule or edge
 * case. The two tables overlap on purpose-built inputs such as a doubled "v", which the parser
 * reads as 0 and the check refuses.
 */
#include "tarvex/common/badversion/version.h"

#include <gtest/gtest.h>

namespace tarvex::common::badversion {

// Lets GoogleTest print readable values on a mismatch. It is found by argument-dependent lookup,
// so it has to stay in the namespace of ParsedVersion, outside the unnamed one.
void PrintTo(const ParsedVersion& v, std::ostream* os) {
  *os << v.major << "." << v.minor << "." << v.patch << " commit=\"" << v.commit << "\" pre=\""
      << v.prerelease_identifier << "\"." << v.prerelease_number;
}

namespace {

TEST(ParseTest, Table) {
  struct Case {
    const char* text;
    ParsedVersion want;
  } cases[] = {
      {"v1.11.0-beta.3", {1, 11, 0, "", "beta", 3}},
      {"1.11.0-beta.3", {1, 11, 0, "", "beta", 3}},
      {"1.10.0-alpha12", {1, 10, 0, "", "alpha", 12}},
      {"1.10.0-beta", {1, 10, 0, "", "beta", 0}},
      {"1.9.4-abcdef0", {1, 9, 4, "abcdef0", "", 0}},
      {"2", {2, 0, 0, "", "", 0}},
      {"1.12.0-rc.2.5", {1, 12, 0, "", "rc", 2}},
      {"1.12.0-rc.x", {1, 12, 0, "", "rc", 0}},
      {"1.8.0-beta.1-abc123", {1, 8, 0, "", "beta", 1}},  // a second "-" ends the identifier
      {"1.8.0--x", {1, 8, 0, "", "", 0}},
      {"1.2.3.4", {1, 2, 3, "", "", 0}},
      {"vv1.2", {0, 2, 0, "", "", 0}},  // only one "v" is dropped
      {"1.x.3", {1, 0, 3, "", "", 0}},
      {"99999999999.1", {99999999999, 1, 0, "", "", 0}},
      {"99999999999999999999.1", {0, 1, 0, "", "", 0}},
      {"", {}},
      {"unknown", {}},
      {"-", {}},
  };
  // In "1.8.0--x" the identifier between the two hyphens is empty, so the commit is too. A number
  // too large for 64 bits becomes 0 without stopping the pieces after it.
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.text;
}

TEST(IsValidSemverTest, Table) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"v1.11.0", true},
      {"1.11.0", true},
      {"v1.11.0-beta.3", true},
      {"v1.0.0-alpha.1+build.5", true},
      {"v1.0.0+20130313144700", true},
      {"v1.0.0-0.3.7", true},
      {"v1.0.0-x-y-z.--", true},
      {"vunknown", false},
      {"v", false},
      {"", false},
      {"v1", false},
      {"v1.2", false},
      {"v1.2.3.4", false},
      {"v01.2.3", false},
      {"v1.2.03", false},
      {"v1.2.3-", false},
      {"v1.2.3-01", false},
      {"v1.2.3-a..b", false},
      {"v1.2.3+", false},
      {"v1.2.3+a_b", false},
      {"v1.2.3-beta+001", true},
      {"vv1.2.3", false},
      {"v-1.2.3", false},
  };
  // "v1.0.0-x-y-z.--" passes because hyphens are identifier characters. "-01" fails while "+001"
  // passes: the leading-zero rule covers pre-release identifiers, not build metadata.
  for (const Case& c : cases) EXPECT_EQ(IsValidSemver(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tarvex::common::badversion
