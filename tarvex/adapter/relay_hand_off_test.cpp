#include "tarvex/adapter/relay_hand_off.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarvex::adapter {
namespace {

// Step names: their addresses.
const char kInbound = 'i', kRouter = 'r', kOutbound = 'o', kUnaware = 'u';

// Only the step a holder named can take the hand-off, once; a step the chain does not know
// (it never passes on) leaves every step below it without the hand-off.
TEST(RelayHandOffTest, OnlyTheNamedStepTakesIt) {
  auto hand_off = std::make_shared<RelayHandOff>(&kInbound);
  Context ctx = WithRelayHandOff(Context(), hand_off);
  EXPECT_EQ(TakeRelayHandOff(Context(), &kInbound), nullptr) << "a context without one";
  EXPECT_EQ(TakeRelayHandOff(ctx, &kRouter), nullptr) << "not passed to the router yet";
  EXPECT_EQ(TakeRelayHandOff(ctx, nullptr), nullptr);
  ASSERT_EQ(TakeRelayHandOff(ctx, &kInbound), hand_off.get());
  EXPECT_EQ(TakeRelayHandOff(ctx, &kInbound), nullptr) << "taken, it is passed to no one";

  hand_off->PassTo(&kUnaware);
  EXPECT_EQ(TakeRelayHandOff(ctx, &kRouter), nullptr) << "an unaware step stands between";
  hand_off->PassTo(&kRouter);
  ASSERT_EQ(TakeRelayHandOff(ctx, &kRouter), hand_off.get());
  hand_off->PassTo(&kOutbound);
  ASSERT_NE(TakeRelayHandOff(ctx, &kOutbound), nullptr);
  EXPECT_FALSE(hand_off->Detached());
  hand_off->Detach();
  EXPECT_TRUE(hand_off->Detached());
  hand_off->PassTo(&kRouter);
  EXPECT_EQ(TakeRelayHandOff(ctx, &kRouter), nullptr) << "a detached hand-off is not taken again";
  hand_off->Finish({});
}

// The steps' end work runs once, in the order it was registered, each step seeing the end as
// the steps before it left it; work registered after the end runs at once.
TEST(RelayHandOffTest, EndWorkRunsInOrderOnceAndLateWorkAtOnce) {
  auto hand_off = std::make_shared<RelayHandOff>(&kInbound);
  std::vector<std::string> seen;
  hand_off->OnEnd([&](RelayHandOff::End& end) {
    seen.push_back("inner:" + end.status.error().message());
    EXPECT_TRUE(end.fault);
    end.fault = nullptr;
    end.status = Error::New("rewritten");
  });
  hand_off->OnEnd([&](RelayHandOff::End& end) {
    seen.push_back("outer:" + end.status.error().message());
    EXPECT_FALSE(end.fault);
  });
  EXPECT_TRUE(seen.empty());
  hand_off->Finish({Error::New("reset"), std::make_exception_ptr(std::runtime_error("fault"))});
  hand_off->Finish({Ok(), nullptr});
  hand_off->OnEnd([&](RelayHandOff::End& end) {
    seen.push_back("late:" + end.status.error().message());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"inner:reset", "outer:rewritten", "late:rewritten"}));
}

// End work may hold a context that carries the hand-off: finishing lets go of it, so neither
// outlives the other.
TEST(RelayHandOffTest, FinishingLetsGoOfTheWork) {
  auto hand_off = std::make_shared<RelayHandOff>(&kInbound);
  std::weak_ptr<RelayHandOff> weak = hand_off;
  Context ctx = WithRelayHandOff(Context(), std::move(hand_off));
  weak.lock()->OnEnd([ctx](RelayHandOff::End&) {});
  ctx = Context();
  ASSERT_FALSE(weak.expired()) << "the registered work holds it";
  weak.lock()->Finish({});
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tarvex::adapter
