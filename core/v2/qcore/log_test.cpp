/*
 * Checks the log path from Log to a subscriber's queue and to the captured output, and the
 * channel's promise not to block publishers. The log tests subscribe first, log a text holding a
 * marker, then look for that marker with NextWith. They share the process-wide debug flag and log
 * channel, so each sets the flag it depends on and unsubscribes at its end.
 */
#include "core/v2/qcore/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/v2/qcore/core_test_support.h"
#include "core/v2/qcore/observer.h"
#include "tarvex/log/level.h"

namespace core::v2::qcore {
namespace {

using ::testing::HasSubstr;

using testing::CaptureOutput;

// The next entry of a subscription, skipping what other code published before.
::qcore::LogMessage NextWith(const ObserverChannel<::qcore::LogMessage>::Subscription& sub,
                             std::string_view marker) {
  // Ends when Pop yields nothing; the test is then marked failed and gets an empty entry, so its
  // later checks still run.
  while (auto entry = sub.queue->Pop()) {
    if (entry->message().find(marker) != std::string::npos) return *entry;
  }
  ADD_FAILURE() << "no entry with " << marker;
  return {};
}

TEST(LogTest, DebugEntriesAreQuietWithoutTheFlagButAlwaysPublished) {
  auto sub = LogObserver().Subscribe();
  ASSERT_TRUE(sub.ok());
  SetDebug(false);
  CaptureOutput quiet;
  // With the flag off this entry must skip the echo yet still reach the subscriber, which the two
  // groups of checks below confirm.
  Log(::qcore::DEBUG, ::qcore::CORE, "quiet-marker");
  std::string printed = quiet.Take();
  EXPECT_EQ(printed, "");
  auto entry = NextWith(*sub, "quiet-marker");
  EXPECT_EQ(entry.level(), ::qcore::DEBUG);
  EXPECT_GT(entry.time().seconds(), 0);

  CaptureOutput loud;
  // The space before 42 comes from the literal itself: Join adds none next to a text.
  Log(::qcore::WARNING, ::qcore::CORE, "loud-marker ", 42);
  std::string echoed = loud.Take();
  // Once on standard output and once on standard error (the same file here); the engine's
  // standard logger writes its own line too.
  EXPECT_THAT(echoed, HasSubstr("WARNING CORE loud-marker 42\nWARNING CORE loud-marker 42\n"));
  LogObserver().UnSubscribe(*sub);
}

TEST(LogTest, ValuesAreJoinedAsGoPrintsOperandsAndMasked) {
  auto sub = LogObserver().Subscribe();
  ASSERT_TRUE(sub.ok());
  SetDebug(true);
  CaptureOutput out;
  // Traced through Join: 1 follows a text, so no space; 2 follows a number, so one space; "x" and
  // STARTED each have a text beside them, so none; 9 follows an enumeration value, so one space. 9
  // has no name in CoreStates and prints as its number.
  Log(::qcore::INFO, ::qcore::CORE, "join-marker:", 1, 2, "x", ::qcore::STARTED,
      static_cast<::qcore::CoreStates>(9));
  // Queues hold one entry: take each before the next is published.
  EXPECT_EQ(NextWith(*sub, "join-marker").message(), "join-marker:1 2xSTARTED 9");
  Log(::qcore::ERROR, ::qcore::CONFIG, "mask-marker vless://uuid@host:443");
  (void)out.Take();
  SetDebug(false);
  // The search is for the replacement text because the mask swaps out the whole message,
  // "mask-marker" included.
  auto masked = NextWith(*sub, "REDACTED");
  EXPECT_EQ(masked.message(), "[REDACTED sensitive payload]");
  EXPECT_EQ(masked.type(), ::qcore::CONFIG);
  LogObserver().UnSubscribe(*sub);
}

TEST(LogTest, EngineLevelsMapOntoTheCoreLevels) {
  EXPECT_EQ(LogInterface::MapLevel(tarvex::log::kLevelFatal), ::qcore::FATAL);
  EXPECT_EQ(LogInterface::MapLevel(tarvex::log::kLevelError), ::qcore::ERROR);
  EXPECT_EQ(LogInterface::MapLevel(tarvex::log::kLevelWarn), ::qcore::WARNING);
  EXPECT_EQ(LogInterface::MapLevel(tarvex::log::kLevelInfo), ::qcore::INFO);
  EXPECT_EQ(LogInterface::MapLevel(tarvex::log::kLevelDebug), ::qcore::DEBUG);
  // Panic and trace both give 5, a value without a name, which is why the echoed line further down
  // starts with the digit.
  EXPECT_EQ(LogInterface::MapLevel(tarvex::log::kLevelPanic), 5);
  EXPECT_EQ(LogInterface::MapLevel(tarvex::log::kLevelTrace), 5);

  auto sub = LogObserver().Subscribe();
  ASSERT_TRUE(sub.ok());
  LogInterface writer;
  EXPECT_TRUE(writer.DisableColors());
  CaptureOutput out;
  // Trace maps to 5, not to DEBUG, so the line is echoed even with the debug flag off.
  writer.WriteMessage(tarvex::log::kLevelTrace, "trace-marker");
  std::string echoed = out.Take();
  auto entry = NextWith(*sub, "trace-marker");
  EXPECT_EQ(entry.level(), 5);
  EXPECT_EQ(entry.type(), ::qcore::SERVICE);
  EXPECT_THAT(echoed, HasSubstr("5 SERVICE trace-marker\n"));
  LogObserver().UnSubscribe(*sub);
}

TEST(ObserverChannelTest, APublisherNeverWaitsForASubscriber) {
  ObserverChannel<int> channel(1);
  auto stalled = channel.Subscribe();  // never read
  ASSERT_TRUE(stalled.ok());
  // Getting past this loop is itself the check: a publisher that waited for room would hang at the
  // second value, since the queue holds one.
  for (int i = 0; i < 10000; ++i) channel.Publish(i);
  // Nothing waited; the stalled subscriber holds at most its one entry.
  EXPECT_LE(stalled->queue->size(), 1u);
  channel.Close();
  EXPECT_TRUE(stalled->done.Done());
  EXPECT_FALSE(channel.Subscribe().ok());
  channel.Publish(1);  // after the end: nothing happens
}

}  // namespace
}  // namespace core::v2::qcore
