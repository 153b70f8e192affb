#include "nimbat/interface_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvex/common/netlink/netns_test_support.h"

namespace nimbat {
namespace {

using tarvex::common::netlink::testing::AddLink;
using tarvex::common::netlink::testing::ScopedNetns;

TEST(InterfaceNameTest, NextNumberAfterTheBase) {
  struct Case {
    std::string base;
    std::vector<std::string> names;
    std::string want;
  };
  const std::vector<Case> cases = {
      // What follows the base must read as a number: "tunnel" and "tun" count for nothing.
      {"", {"lo", "tun0", "tun7", "tunnel", "tun"}, "tun8"},
      {"", {}, "tun0"},
      {"tun", {"tun0", "tun2"}, "tun3"},
      {"wg", {"lo", "tun0", "eth0"}, "wg0"},
      {"wg", {"wg3", "wg1"}, "wg4"},
      // Signs and leading zeros are read; a number below the current one changes nothing.
      {"tun", {"tun+5"}, "tun6"},
      {"tun", {"tun-3"}, "tun0"},
      {"tun", {"tun-0"}, "tun1"},
      {"tun", {"tun007"}, "tun8"},
      // Only 16-bit numbers read.
      {"tun", {"tun32767"}, "tun32768"},
      {"tun", {"tun32768", "tun-32769", "tun99999999999999999999"}, "tun0"},
      // A sign alone, spaces, signs twice and other characters do not.
      {"tun", {"tun+", "tun-", "tun 1", "tun+-1", "tun1a", "tun0x1"}, "tun0"},
      // Names are compared byte for byte.
      {"tun", {"TUN5", "Tun4"}, "tun0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::CalculateInterfaceName(c.base, c.names), c.want) << c.want;
  }
  // Without an interface list the base comes back bare.
  const tarvex::Result<std::vector<std::string>> unreadable = tarvex::Error::New("no list");
  EXPECT_EQ(internal::CalculateInterfaceName("wg", unreadable), "wg");
  EXPECT_EQ(internal::CalculateInterfaceName("", unreadable), "tun");
}

TEST(InterfaceNameTest, ReadsTheSystemsInterfaces) {
  ScopedNetns ns;
  ASSERT_TRUE(ns.error().ok()) << ns.error().message();
  for (const char* name : {"tun0", "tun7", "tunnel", "tun"}) {
    ASSERT_TRUE(AddLink(name).ok()) << name;
  }
  EXPECT_EQ(CalculateInterfaceName(""), "tun8");
  EXPECT_EQ(CalculateInterfaceName("tun"), "tun8");
  EXPECT_EQ(CalculateInterfaceName("wg"), "wg0");
}

}  // namespace
}  // namespace nimbat
