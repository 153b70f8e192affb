/*
 * Checks that the fixed errors keep their texts and are told apart by identity: wrapping preserves
 * it, while a new error with the same text does not match.
 */
#include "nimbat/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbat {
namespace {

TEST(NimbatErrorsTest, FixedErrorsAreKnownByIdentity) {
  struct Entry {
    const char* name;
    const tarvex::Error& error;
    std::string text;
  };
  const std::vector<Entry> entries = {
      {"ErrNoRouteToInternet", ErrNoRouteToInternet(), "no route to internet"},
      {"ErrTooManySegments", ErrTooManySegments(), "too many segments"},
      {"ErrIncludeAllNetworks", ErrIncludeAllNetworks(),
       "`system` and `mixed` stack are not available when `includeAllNetworks` is enabled. See "
       "https://tarvex.quarnvpn.org/configuration/inbound/tun/#include-all-networks"},
  };
  for (const auto& a : entries) {
    EXPECT_EQ(a.error.message(), a.text) << a.name;
    EXPECT_TRUE(tarvex::Error::Wrap("outer", a.error).Is(a.error)) << a.name;
    EXPECT_FALSE(tarvex::Error::New(a.text).Is(a.error)) << a.name;
    // Compares all pairs, so an error has to match itself and neither of the others; the entries'
    // own addresses tell which case applies.
    for (const auto& b : entries) EXPECT_EQ(a.error.Is(b.error), &a == &b) << a.name << b.name;
  }
}

}  // namespace
}  // namespace nimbat
