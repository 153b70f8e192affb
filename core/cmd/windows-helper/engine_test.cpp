#include "core/cmd/windows-helper/engine.h"

#include <gtest/gtest.h>

namespace core::cmd::windows_helper {
namespace {

TEST(EngineTest, CloseEndsTheInstanceAndItsContext) {
  auto engine = NewEngine(tarvex::option::Options{});
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  // The context is fetched before the close, so the later checks show that the cancel reaches
  // copies already handed out.
  tarvex::Context ctx = (*engine)->Context();
  ASSERT_TRUE((*engine)->Start().ok());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE((*engine)->Close().ok());
  EXPECT_TRUE(ctx.Done());
  // A second close returns the instance's own refusal, after the cancel has run.
  auto again = (*engine)->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "file already closed");
  EXPECT_TRUE(ctx.Done());
}

TEST(EngineTest, AFailedBuildReturnsTheInstancesError) {
  tarvex::option::Options options;
  tarvex::option::Inbound foo;
  foo.type = "foo";
  // The only inbound sits at index 0, the number the expected message carries.
  options.inbounds.push_back(foo);
  auto engine = NewEngine(options);
  ASSERT_FALSE(engine.ok());
  EXPECT_EQ(engine.error().message(), "parse inbound[0]: unknown inbound type: foo");
}

}  // namespace
}  // namespace core::cmd::windows_helper
