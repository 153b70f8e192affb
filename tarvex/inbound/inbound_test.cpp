/*
 * Checks that New picks a builder by the entry's type, with separate errors for an empty and an
 * unregistered type, and passes on the builder's own error.
 */
#include "tarvex/inbound/inbound.h"

#include <gtest/gtest.h>

namespace tarvex::inbound {
namespace {

TEST(InboundRegistryTest, BuildsRegisteredTypesAndRefusesOthers) {
  option::Inbound entry;
  EXPECT_EQ(New(Context(), nullptr, nullptr, "0", entry, nullptr).error().message(),
            "missing inbound type");
  entry.type = "foo";
  EXPECT_EQ(New(Context(), nullptr, nullptr, "0", entry, nullptr).error().message(),
            "unknown inbound type: foo");

  std::string seen_tag;
  Register("foo", [&](const BuildArgs& args) -> Result<std::shared_ptr<adapter::Inbound>> {
    seen_tag = args.tag;
    return Error::New("foo refuses");
  });
  EXPECT_TRUE(IsRegistered("foo"));
  EXPECT_EQ(New(Context(), nullptr, nullptr, "in", entry, nullptr).error().message(),
            "foo refuses");
  EXPECT_EQ(seen_tag, "in");
  // A null builder unregisters the type; the lambda refers to the local seen_tag, so it must not
  // stay registered after the test.
  Register("foo", nullptr);
  EXPECT_FALSE(IsRegistered("foo"));
}

}  // namespace
}  // namespace tarvex::inbound
