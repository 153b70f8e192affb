/*
 * Checks the parser through two tables, one of command lines with the exact fields they must
 * produce and one of command lines that must fail. Neither needs a process or a release, as
 * parsing works on the argument list alone.
 */
#include "core/cmd/windows-helper/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core::cmd::windows_helper {
namespace {

using Args = std::vector<std::string>;

// Several rows pin limits. An owner of 4294967296 is one more than 32 bits hold and still parses,
// because the entry refuses it later. "-pipe=" counts as having an empty value, so the "-owner"
// after it is read as a flag. In "-verify-install true" the second word is left as a positional
// argument.
TEST(ParseFlagsTest, TakesBothDashFormsAndBothValueForms) {
  struct Case {
    Args args;
    // The fields follow the order of `HelperFlags`: install check, pipe, owner, owner start,
    // positional.
    HelperFlags want;
  } cases[] = {
      {{}, {}},
      {{"-verify-install"}, {true, "", 0, 0, {}}},
      {{"--verify-install=true"}, {true, "", 0, 0, {}}},
      {{"-verify-install=0"}, {false, "", 0, 0, {}}},
      {{"--pipe", "/p", "--owner", "42", "--owner-start", "18446744073709551615"},
       {false, "/p", 42, 18446744073709551615u, {}}},
      {{"-pipe=/p", "-owner=4294967296", "-owner-start=7"}, {false, "/p", 4294967296u, 7, {}}},
      {{"-pipe=", "-owner", "1"}, {false, "", 1, 0, {}}},
      {{"-owner", "1", "-owner", "2"}, {false, "", 2, 0, {}}},
      // The first argument that is not a flag, or "--", starts the positional ones.
      {{"-verify-install", "extra", "-owner", "1"}, {true, "", 0, 0, {"extra", "-owner", "1"}}},
      {{"--", "-owner"}, {false, "", 0, 0, {"-owner"}}},
      {{"-", "x"}, {false, "", 0, 0, {"-", "x"}}},
      {{"-verify-install", "true"}, {true, "", 0, 0, {"true"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseFlags(c.args);
    ASSERT_TRUE(got.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got->verify_install, c.want.verify_install);
    EXPECT_EQ(got->pipe, c.want.pipe);
    EXPECT_EQ(got->owner, c.want.owner);
    EXPECT_EQ(got->owner_start, c.want.owner_start);
    EXPECT_EQ(got->positional, c.want.positional) << ::testing::PrintToString(c.args);
  }
}

// The owner start 18446744073709551616 is one above the largest 64-bit value, which the other test
// accepts. "-owner -1" fails as a number, since "-1" is consumed as the value and not read as a
// flag. "-Owner" shows that names are case-sensitive.
TEST(ParseFlagsTest, RefusesHelpUnknownFlagsAndBadValues) {
  for (const Args& args : std::vector<Args>{{"-help"},
                                            {"--help"},
                                            {"-h"},
                                            {"-unknown"},
                                            {"---owner", "1"},
                                            {"-=1"},
                                            {"-owner"},
                                            {"-owner", "-1"},
                                            {"-owner", "0x10"},
                                            {"-owner", "1e3"},
                                            {"-owner", ""},
                                            {"-owner", " 1"},
                                            {"-owner-start", "18446744073709551616"},
                                            {"-owner", "99999999999999999999999"},
                                            {"-verify-install=yes"},
                                            {"-pipe"},
                                            {"-Owner", "1"}}) {
    EXPECT_FALSE(ParseFlags(args).ok()) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace core::cmd::windows_helper
