#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tarvex/log/context.h"
#include "tarvex/log/factory.h"

namespace tarvex::log {
namespace {

class CountingWriter : public Writer {
 public:
  void Write(std::string_view) override { lines.fetch_add(1); }
  std::atomic<int> lines{0};
};

std::shared_ptr<ObservableFactory> NewObservable(std::shared_ptr<Writer> writer) {
  auto factory = New(Context(), Options{}, true, std::move(writer), Clock::now(), nullptr);
  EXPECT_TRUE(factory.ok());
  return *factory;
}

TEST(ObservableTest, SubscriberText) {
  auto factory = NewObservable(DiscardWriter());
  auto sub = factory->Subscribe();
  ASSERT_TRUE(sub.ok());
  Context conn = ContextWithNewID(Context());
  factory->NewLogger("inbound/mixed[mixed-in]")
      ->InfoContext(conn, "inbound connection to 1.2.3.4:443");
  factory->Logger()->Warn("plain\n");

  auto first = sub->queue->Pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->level, kLevelInfo);
  // Never coloured, although the console line is. The connection's age is 0 ms unless the
  // machine stalled the test between the context's making and the line: any count is read as 0.
  EXPECT_EQ(std::regex_replace(first->message, std::regex(" [0-9]+ms\\]"), " 0ms]"),
            "[" + std::to_string(IDFromContext(conn)->id) +
                " 0ms] inbound/mixed[mixed-in]: inbound connection to 1.2.3.4:443");
  auto second = sub->queue->Pop();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->level, kLevelWarn);
  EXPECT_EQ(second->message, "plain\n");

  ASSERT_TRUE(factory->Close().ok());
  EXPECT_TRUE(sub->queue->IsClosed());
  EXPECT_TRUE(sub->done.Done());
}

TEST(ObservableTest, StalledSubscriberNeverBlocksLogging) {
  auto writer = std::make_shared<CountingWriter>();
  auto factory = NewObservable(writer);
  auto stalled = factory->Subscribe();
  ASSERT_TRUE(stalled.ok());
  auto reader = factory->Subscribe();
  ASSERT_TRUE(reader.ok());
  std::vector<int> seen;
  std::thread reading([&] {
    while (auto entry = reader->queue->Pop()) seen.push_back(std::stoi(entry->message));
  });

  auto logger = factory->Logger();
  constexpr int kMessages = 5000;
  for (int i = 0; i < kMessages; ++i) logger->Info(i);
  EXPECT_EQ(writer->lines.load(), kMessages);  // every line written, none waited for

  ASSERT_TRUE(factory->Close().ok());
  reading.join();
  // The first 128 entries always fit the publisher queue; the stalled subscription keeps the
  // first 64 of them and loses the rest.
  ASSERT_EQ(stalled->queue->size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(stalled->queue->TryPop()->message, std::to_string(i));
  // The reader sees entries in order, some possibly lost, never duplicated.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

TEST(ObservableTest, SubscribeAndUnSubscribe) {
  auto factory = NewObservable(DiscardWriter());
  auto a = factory->Subscribe();
  auto b = factory->Subscribe();
  ASSERT_TRUE(a.ok() && b.ok());
  factory->UnSubscribe(*a);
  factory->UnSubscribe(*a);  // unknown by now: ignored
  EXPECT_TRUE(a->queue->IsClosed());
  factory->Logger()->Info("x");
  ASSERT_TRUE(factory->Close().ok());
  EXPECT_EQ(a->queue->size(), 0u);
  EXPECT_EQ(b->queue->size(), 1u);
  factory->Logger()->Info("after close");  // the closed queue drops it
  EXPECT_EQ(b->queue->size(), 1u);

  auto plain = New(Context(), Options{}, false, DiscardWriter(), Clock::now(), nullptr);
  ASSERT_TRUE(plain.ok());
  auto refused = (*plain)->Subscribe();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid argument");
  auto nop = NewNOPFactory()->Subscribe();
  ASSERT_FALSE(nop.ok());
  EXPECT_TRUE(nop.error().Is(std::make_error_code(std::errc::invalid_argument)));
}

}  // namespace
}  // namespace tarvex::log
