#include "tarvex/box/box.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include "tarvex/experimental/cachefile/cache_file.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>
#include <mutex>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/box/debug.h"
#include "tarvex/common/conntrack/killer.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/experimental/servers.h"
#include "tarvex/include/include.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::box {
namespace {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// Test parts.

// Records the order in which the stages reach the parts.
struct Journal {
  // Guards `Add`, so parts may report from other threads. The tests read `events` without the
  // lock, after the call under test has returned.
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// Implements `PreStarter` as well, so the cast in the pre-start stage finds it. The results of
// `PreStart` and `Close` are fixed at construction, and each call is recorded before its result is
// returned, so a failing step shows up in the journal too.
class TestService : public adapter::Service, public adapter::PreStarter {
 public:
  TestService(std::string name, Journal* journal, Status close = Ok(), Status pre_start = Ok())
      : name_(std::move(name)), journal_(journal), close_(close), pre_start_(pre_start) {}
  Status PreStart() override {
    journal_->Add("pre-start " + name_);
    return pre_start_;
  }
  Status Start() override {
    journal_->Add("start " + name_);
    return Ok();
  }
  Status Close() override {
    journal_->Add("close " + name_);
    return close_;
  }

 private:
  std::string name_;
  // Not owned. The tests declare the journal before the box, so it is still there if the box's
  // destructor closes the parts.
  Journal* journal_;
  Status close_, pre_start_;
};

// Being a `Service` besides an `Outbound` makes the start and close code call it. `Dependencies`
// returns the given list unchanged, which is how the tests steer the start order. Dialling fails
// with a plain error because no traffic is sent through it.
class TestOutbound : public adapter::Outbound, public adapter::Service {
 public:
  TestOutbound(std::string tag, std::vector<std::string> dependencies, Journal* journal)
      : tag_(std::move(tag)), dependencies_(std::move(dependencies)), journal_(journal) {}
  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination) override {
    co_return Error::New("no");
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("no");
  }
  std::vector<std::string> Dependencies() const override { return dependencies_; }
  std::vector<std::string> Network() const override { return {"tcp", "udp"}; }
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr,
                                        adapter::InboundContext) override {
    co_return Ok();
  }
  asio::awaitable<Status> NewPacketConnection(Context, adapter::PacketConnPtr,
                                              adapter::InboundContext) override {
    co_return Ok();
  }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "test"; }
  Status Start() override {
    journal_->Add("start outbound " + Label());
    return Ok();
  }
  Status Close() override {
    journal_->Add("close outbound " + Label());
    return Ok();
  }

 private:
  // Applies to the journal alone; the box itself names an untagged outbound by its index.
  std::string Label() const { return tag_.empty() ? "(untagged)" : tag_; }
  std::string tag_;
  std::vector<std::string> dependencies_;
  Journal* journal_;
};

// Its type "test" and its index make up the error prefix on close, as in "close inbound/test[1]",
// while the journal shows the tag.
class TestInbound : public adapter::Inbound {
 public:
  TestInbound(std::string tag, Journal* journal, Status close = Ok())
      : tag_(std::move(tag)), journal_(journal), close_(close) {}
  Status Start() override {
    journal_->Add("start inbound " + tag_);
    return Ok();
  }
  Status Close() override {
    journal_->Add("close inbound " + tag_);
    return close_;
  }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "test"; }

 private:
  std::string tag_;
  Journal* journal_;
  Status close_;
};

// Passing one of these to `New` has a side effect: any platform writer makes it want the cache
// file and the clash API, so both must be provided for.
class CollectingWriter : public log::PlatformWriter {
 public:
  bool DisableColors() override { return true; }
  void WriteMessage(log::Level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
  }
  // Matches within a single line; a text spread over two messages is not found.
  bool Has(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keeps the mode list it was built with, and hands routed connections back unchanged with no
// tracker.
class StubClashServer : public adapter::ClashServer {
 public:
  explicit StubClashServer(std::vector<std::string> modes) : modes_(std::move(modes)) {}
  Status Close() override { return Ok(); }
  Status Start() override { return Ok(); }
  Status PreStart() override { return Ok(); }
  std::shared_ptr<common::urltest::HistoryStorage> HistoryStorage() override { return nullptr; }
  std::string Mode() const override { return "Rule"; }
  std::vector<std::string> ModeList() const override { return modes_; }
  std::pair<adapter::StreamPtr, adapter::TrackerPtr> RoutedConnection(
      const Context&, adapter::StreamPtr conn, const adapter::InboundContext&,
      std::shared_ptr<adapter::Rule>) override {
    return {conn, nullptr};
  }
  std::pair<adapter::PacketConnPtr, adapter::TrackerPtr> RoutedPacketConnection(
      const Context&, adapter::PacketConnPtr conn, const adapter::InboundContext&,
      std::shared_ptr<adapter::Rule>) override {
    return {conn, nullptr};
  }

 private:
  std::vector<std::string> modes_;
};

// ---------------------------------------------------------------------------------------------
// Helpers.

Result<std::unique_ptr<Box>> Build(const std::string& config,
                                   std::shared_ptr<log::PlatformWriter> writer = nullptr) {
  auto options = option::ParseOptions(config);
  if (!options.ok()) return options.error();
  BoxOptions box_options;
  box_options.options = std::move(*options);
  box_options.platform_log_writer = std::move(writer);
  return New(std::move(box_options));
}

// Turns a list into one string, such as "a, b", so that a mismatch in order can be read at a
// glance. An empty list gives an empty string.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Tests.

TEST(BoxTest, WithoutOutboundsStartsWithTheFallbackAndClosesOnce) {
  auto writer = std::make_shared<CollectingWriter>();
  // A platform writer asks for the cache file and the control API whatever the configuration
  // says; register stand-ins for both.
  std::vector<std::string> modes_seen;
  include::Register();  // first, so that the constructors replaced below stay replaced
  // A null constructor stands for a build without this part, which yields the "not included" error
  // expected below.
  experimental::RegisterCacheFileConstructor(nullptr);
  // The lambda refers to the local `modes_seen`, so the constructor has to be taken out again
  // before the test ends.
  experimental::RegisterClashServerConstructor(
      [&](const Context&, adapter::Router*, std::shared_ptr<log::ObservableFactory>,
          const option::ClashAPIOptions& o) -> Result<std::shared_ptr<adapter::ClashServer>> {
        modes_seen = o.mode_list;
        return std::shared_ptr<adapter::ClashServer>(
            std::make_shared<StubClashServer>(o.mode_list));
      });
  auto box = Build(R"({"log": {"level": "info"}})", writer);
  // `New` deals with the cache file ahead of the clash API and stops there, so the stub server is
  // not built in this attempt.
  ASSERT_FALSE(box.ok());
  EXPECT_EQ(box.error().message(), "create cache file: cache file is not included in this build");

  // With a cache file already in the context's registry, that one is used.
  Journal journal;
  // Nothing is registered in this registry, so `New` turns to the cache file constructor.
  auto registry = std::make_shared<ServiceRegistry>();
  auto options = option::ParseOptions(R"({"log": {"level": "info"},
      "route": {"rules": [{"clash_mode": "Global", "outbound": "direct"}]}})");
  ASSERT_TRUE(options.ok());
  BoxOptions box_options;
  box_options.options = std::move(*options);
  box_options.platform_log_writer = writer;
  box_options.context = WithRegistry(Context(), registry);
  // Captures the local journal by reference, hence the reset to null once this part is done.
  experimental::RegisterCacheFileConstructor(
      [&](const Context&, const option::CacheFileOptions&) -> std::shared_ptr<adapter::CacheFile> {
        journal.Add("cache file built");
        return nullptr;
      });
  box = New(std::move(box_options));
  // The stand-in constructor made nothing, which reads as "not included".
  ASSERT_FALSE(box.ok());
  // One event shows that the constructor was called exactly once and that its null result, not a
  // skipped call, caused the failure.
  EXPECT_EQ(journal.events, std::vector<std::string>{"cache file built"});
  experimental::RegisterCacheFileConstructor(nullptr);

  // Without a platform writer neither is wanted.
  box = Build(R"({"log": {"level": "info", "output": "stderr"}})");
  ASSERT_TRUE(box.ok()) << box.error().message();
  ASSERT_TRUE((*box)->Start().ok());
  // The configuration names no outbound, so the single one here is the fallback that the pre-start
  // stage appended. The router must see the same one.
  ASSERT_EQ((*box)->outbounds().size(), 1u);
  EXPECT_EQ((*box)->outbounds()[0]->Type(), "direct");
  EXPECT_EQ((*box)->outbounds()[0]->Tag(), "direct");
  EXPECT_EQ((*box)->Router()->Outbounds().size(), 1u);
  EXPECT_EQ((*box)->DiagnosticLogLevel(), "info");
  EXPECT_TRUE((*box)->Close().ok());
  // The first close set the done flag, so this call is refused without touching the parts.
  EXPECT_EQ((*box)->Close().error().message(), "file already closed");
  experimental::RegisterClashServerConstructor(nullptr);
  EXPECT_TRUE(modes_seen.empty());  // the control API was never built
}

// The instance runs its connections on event loops of its own, unless its context's registry
// already holds some; its own leave the registry when it closes.
TEST(BoxTest, MakesItsEventLoopsUnlessTheRegistryHasThem) {
  // Builds with the given registry in the context and no platform writer, so that neither the
  // cache file nor the clash API gets in the way.
  auto with_registry = [](std::shared_ptr<ServiceRegistry> registry) {
    auto options = option::ParseOptions(R"({"log": {"level": "warn", "output": "stderr"}})");
    EXPECT_TRUE(options.ok());
    BoxOptions box_options;
    box_options.options = std::move(*options);
    box_options.context = WithRegistry(Context(), std::move(registry));
    return New(std::move(box_options));
  };
  auto registry = std::make_shared<ServiceRegistry>();
  auto box = with_registry(registry);
  ASSERT_TRUE(box.ok()) << box.error().message();
  // This reference keeps the pool object alive beyond the instance, but not in the registry, which
  // is what the check after the close looks at.
  auto pool = registry->Get<common::IoPool>();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->size(), common::IoPool::DefaultSize());
  ASSERT_TRUE((*box)->Start().ok());
  EXPECT_TRUE((*box)->Close().ok());
  EXPECT_EQ(registry->Get<common::IoPool>(), nullptr);
  // `box->` reaches the `unique_ptr` inside the result, so this destroys the instance, and its
  // destructor stops the loops it made.
  box->reset();

  // A pool the caller shares is used and left running.
  auto shared = std::make_shared<common::IoPool>(1);
  registry->Register<common::IoPool>(shared);
  box = with_registry(registry);
  ASSERT_TRUE(box.ok());
  ASSERT_TRUE((*box)->Start().ok());
  // Dropped without `Close` on purpose: the destructor then does the closing, and it must leave
  // the shared pool alone.
  box->reset();
  EXPECT_EQ(registry->Get<common::IoPool>(), shared);
  // A task that runs shows that the loops still turn; being registered would not prove it. The ten
  // seconds are an upper bound, so a stopped pool fails the check instead of hanging the test.
  std::promise<void> ran;
  asio::post(shared->executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(BoxTest, LogsTheStartWithElapsedSeconds) {
  auto writer = std::make_shared<CollectingWriter>();
  // Needed because the platform writer below makes `New` want the clash API. This lambda captures
  // nothing, unlike the one in the first test.
  experimental::RegisterClashServerConstructor(
      [](const Context&, adapter::Router*, std::shared_ptr<log::ObservableFactory>,
         const option::ClashAPIOptions& o) -> Result<std::shared_ptr<adapter::ClashServer>> {
        return std::shared_ptr<adapter::ClashServer>(
            std::make_shared<StubClashServer>(o.mode_list));
      });
  Journal journal;
  auto registry = std::make_shared<ServiceRegistry>();
  // The cache file found in the registry is taken as it is; a do-nothing stand-in serves here.
  class NullCacheFile : public adapter::CacheFile {
   public:
    // Loads report nothing stored and saves report success, so the rest of the instance behaves as
    // with an empty cache.
    Status Close() override { return Ok(); }
    Status Start() override { return Ok(); }
    Status PreStart() override { return Ok(); }
    std::optional<std::string> FakeIPLoad(const IPAddr&) override { return std::nullopt; }
    std::optional<IPAddr> FakeIPLoadDomain(const std::string&, bool) override {
      return std::nullopt;
    }
    std::optional<adapter::FakeIPMetadata> FakeIPMetadata() override { return std::nullopt; }
    Status FakeIPReset() override { return Ok(); }
    Status FakeIPSaveMetadata(const adapter::FakeIPMetadata&) override { return Ok(); }
    void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata&) override {}
    Status FakeIPStore(const IPAddr&, const std::string&) override { return Ok(); }
    void FakeIPStoreAsync(const IPAddr&, const std::string&,
                          std::shared_ptr<log::ContextLogger>) override {}
    std::optional<bool> LoadGroupExpand(const std::string&) override { return std::nullopt; }
    std::string LoadMode() override { return ""; }
    bool LoadRDRC(const std::string&, const std::string&, uint16_t) override { return false; }
    std::optional<adapter::SavedRuleSet> LoadRuleSet(const std::string&) override {
      return std::nullopt;
    }
    std::string LoadSelected(const std::string&) override { return ""; }
    Status SaveRDRC(const std::string&, const std::string&, uint16_t) override { return Ok(); }
    void SaveRDRCAsync(const std::string&, const std::string&, uint16_t,
                       std::shared_ptr<log::ContextLogger>) override {}
    Status SaveRuleSet(const std::string&, const adapter::SavedRuleSet&) override { return Ok(); }
    bool StoreFakeIP() override { return false; }
    Status StoreGroupExpand(const std::string&, bool) override { return Ok(); }
    Status StoreMode(const std::string&) override { return Ok(); }
    bool StoreRDRC() override { return false; }
    Status StoreSelected(const std::string&, const std::string&) override { return Ok(); }
  };
  // Registered under the interface type, since that is the type `New` asks the registry for.
  // Finding it there, `New` does not call the cache file constructor.
  registry->Register<adapter::CacheFile>(std::make_shared<NullCacheFile>());
  auto options = option::ParseOptions(R"({"log": {"level": "info"}})");
  BoxOptions box_options;
  box_options.options = std::move(*options);
  box_options.platform_log_writer = writer;
  box_options.context = WithRegistry(Context(), registry);
  auto box = New(std::move(box_options));
  ASSERT_TRUE(box.ok()) << box.error().message();
  // The configuration has no clash API section, so a server here comes from the platform writer
  // alone.
  ASSERT_TRUE((*box)->Router()->ClashServer() != nullptr);
  ASSERT_TRUE((*box)->Start().ok());
  // Matches any time below one second, counted from the beginning of `New`, without fixing the two
  // decimals.
  EXPECT_TRUE(writer->Has("Tarvex started (0."));
  EXPECT_TRUE(writer->Has("s)"));
  EXPECT_TRUE((*box)->Close().ok());
  // The registration outlives the test, so it is cleared for those that follow.
  experimental::RegisterClashServerConstructor(nullptr);
}

// The options reader refuses types it does not know, so a type without constructor reaches
// `New` only through options made in memory (or a type the reader knows and this build lacks).
option::Options WithEntry(option::Options options, option::Outbound entry) {
  // The entry goes to the end, so its index equals the number of outbounds parsed before it.
  options.outbounds.push_back(std::move(entry));
  return options;
}

TEST(BoxTest, BuildsTheCacheFileItWasAskedFor) {
  // Other tests replace the cache-file constructor; put the real one back.
  experimental::cachefile::RegisterConstructor();
  // `mkdtemp` overwrites the X's in place, which is why this is a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/box-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The cache file stays inside the working folder.
  std::string path = std::string(dir) + "/cache.db";
  auto previous = std::filesystem::current_path();
  // The working folder belongs to the whole process. It is put back below before the temporary
  // folder is removed, so later tests do not run inside a deleted one.
  std::filesystem::current_path(dir);
  auto box = Build(R"({"experimental": {"cache_file": {"enabled": true}}})");
  ASSERT_TRUE(box.ok()) << box.error().message();
  auto registry = RegistryFromContext((*box)->context());
  // The context came without a registry, so both the registry and the cache file in it were made
  // by `New`.
  ASSERT_TRUE(registry && registry->Get<adapter::CacheFile>());
  Status started = (*box)->Start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  // Looked for after `Start`; this test does not say whether building alone creates the file.
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  EXPECT_TRUE((*box)->Close().ok());
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}

TEST(BoxTest, InvalidOutboundsAreReplacedAndPrinted) {
  auto options = option::ParseOptions(
      R"({"outbounds": [{"type": "direct", "tag": "a"}, {"type": "direct"}]})");
  ASSERT_TRUE(options.ok());
  // Takes index 2, after the two outbounds from the text, and that number appears in the printed
  // line.
  option::Outbound foo;
  foo.type = "foo";
  foo.tag = "bad";
  BoxOptions box_options;
  box_options.options = WithEntry(std::move(*options), foo);
  ::testing::internal::CaptureStdout();
  auto box = New(std::move(box_options));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(box.ok()) << box.error().message();
  // An unregistered type's error is printed word for word. The exact comparison also proves that
  // nothing else goes to standard output during the build.
  EXPECT_EQ(out, "parse outbound[2] error: unknown outbound type: foo\n");
  ASSERT_EQ((*box)->outbounds().size(), 3u);
  // The second outbound has no tag and takes its index as one.
  EXPECT_EQ((*box)->outbounds()[1]->Tag(), "1");
  // The placeholder shows the build error as its type and keeps the configured tag.
  EXPECT_EQ((*box)->outbounds()[2]->Type(), "unknown outbound type: foo");
  EXPECT_EQ((*box)->outbounds()[2]->Tag(), "bad");
  // A placeholder holds up neither the start nor the close.
  EXPECT_TRUE((*box)->Start().ok());
  EXPECT_TRUE((*box)->Close().ok());
}

TEST(BoxTest, ConstructionFailuresCarryTheirPrefixes) {
  // Each text passes the parser, so the message comes from `New`. The bad rule is reported while
  // the router is being built, before its unknown outbound "x" matters. The debug refusal has no
  // prefix, because `New` returns that error unwrapped.
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {R"({"experimental": {"v2ray_api": {"listen": "127.0.0.1:8080"}}})",
       "create v2ray api server: v2ray api is not included in this build, rebuild with -tags "
       "with_v2ray_api"},
      {R"({"route": {"final": "x", "rules": [{"domain": "a", "outbound": "x", "ip_version": 5}]}})",
       "parse route options: parse rule[0]: invalid ip version: 5"},
      {R"({"log": {"level": "loud"}})",
       "create log factory: parse log level: unknown log level: loud"},
      {R"({"experimental": {"debug": {"listen": "0.0.0.0:6060"}}})",
       "debug listener refused: 0.0.0.0:6060 is not a loopback address"},
  };
  for (const auto& c : cases) {
    auto box = Build(c.config);
    ASSERT_FALSE(box.ok()) << c.config;
    EXPECT_EQ(box.error().message(), c.message);
  }
  BoxOptions box_options;
  // Made in memory, since the reader would refuse the type. The index in the message shows which
  // entry failed.
  option::Inbound foo;
  foo.type = "foo";
  box_options.options.inbounds.push_back(foo);
  auto box = New(std::move(box_options));
  ASSERT_FALSE(box.ok());
  EXPECT_EQ(box.error().message(), "parse inbound[0]: unknown inbound type: foo");
}

TEST(BoxTest, OutboundsStartInDependencyPassesOrFailWithADiagnosis) {
  struct Out {
    std::string tag;
    std::vector<std::string> deps;
  };
  // `starts` holds the start events expected even when `error` is set. In the longer cycle "ok"
  // starts in the first pass and the second makes no progress. The walk then begins at a, the
  // first blocked one, and closes at b, so the message keeps a in front. In the untagged case the
  // last outbound sits at index 3 and meets the tag "3".
  struct Case {
    std::string name;
    std::vector<Out> outbounds;
    std::string error;
    std::vector<std::string> starts;
  } cases[] = {
      {"duplicate tags", {{"proxy", {}}, {"proxy", {}}}, "outbound tag proxy duplicated", {}},
      {"untagged index beside a tag",
       {{"a", {}}, {"b", {}}, {"3", {}}, {"", {}}},
       "outbound tag 3 duplicated",
       {}},
      {"cycle", {{"a", {"b"}}, {"b", {"a"}}}, "circular outbound dependency: a -> b -> a", {}},
      {"longer cycle behind a good one",
       {{"ok", {}}, {"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}},
       "circular outbound dependency: a -> b -> c -> b",
       {"start outbound ok"}},
      {"missing", {{"a", {"x"}}}, "dependency[x] not found for outbound[a]", {}},
      {"missing behind a chain",
       {{"a", {"b"}}, {"b", {"x"}}},
       "dependency[x] not found for outbound[b]",
       {}},
      {"dependency listed later",
       {{"a", {"b"}}, {"b", {}}},
       "",
       {"start outbound b", "start outbound a"}},
  };
  for (const auto& c : cases) {
    // A fresh journal for each case, declared before the box that writes to it.
    Journal journal;
    auto box = Build("{}");
    ASSERT_TRUE(box.ok());
    for (const auto& o : c.outbounds) {
      (*box)->AddOutbound(std::make_shared<TestOutbound>(o.tag, o.deps, &journal));
    }
    Status s = (*box)->Start();
    std::vector<std::string> starts;
    for (const auto& e : journal.events) {
      // Keeps events that begin with this text. A failed start closes the outbounds as well, and
      // those close events would otherwise spoil the comparison.
      if (e.rfind("start outbound", 0) == 0) starts.push_back(e);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().message();
      EXPECT_TRUE((*box)->Close().ok());
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().message(), c.error) << c.name;
      // A failed start has closed the instance.
      EXPECT_EQ((*box)->Close().error().message(), "file already closed") << c.name;
    }
    // Compared for failing cases too: an expected empty list shows that no outbound was started
    // before the error was found.
    EXPECT_EQ(Join(starts), Join(c.starts)) << c.name;
  }
}

TEST(BoxTest, StagesVisitServicesInboundsAndOutboundsInOrder) {
  Journal journal;
  // The configured outbound "d" is a real one and leaves no trace in the journal.
  auto box = Build(R"({"outbounds": [{"type": "direct", "tag": "d"}]})");
  ASSERT_TRUE(box.ok());
  (*box)->AddPreService("pre", std::make_shared<TestService>("pre", &journal));
  (*box)->AddPostService("post", std::make_shared<TestService>("post", &journal));
  (*box)->AddInbound(std::make_shared<TestInbound>("in0", &journal));
  (*box)->AddInbound(std::make_shared<TestInbound>("in1", &journal, Error::New("stuck")));
  (*box)->AddOutbound(std::make_shared<TestOutbound>("g", std::vector<std::string>{"m"}, &journal));
  (*box)->AddOutbound(std::make_shared<TestOutbound>("m", std::vector<std::string>{}, &journal));
  ASSERT_TRUE((*box)->Start().ok());
  Status closed = (*box)->Close();
  // The number is the inbound's index, not its tag "in1". It is the whole message, so the steps
  // that succeeded add nothing to it.
  EXPECT_EQ(closed.error().message(), "close inbound/test[1]: stuck");
  // "g" was added first but needs "m", so "m" leads in both the start and the close. The post
  // service can pre-start too, yet only its start is recorded, because the pre-start stage does
  // not visit that map. Everything after "in1" still closes despite its failure.
  EXPECT_EQ(Join(journal.events),
            "pre-start pre, start outbound m, start outbound g, start pre, start inbound in0, "
            "start inbound in1, start post, close post, close inbound in0, close inbound in1, "
            "close outbound m, close outbound g, close pre");
}

TEST(BoxTest, CloseJoinsTheFailuresOfInboundsAndRouter) {
  Journal journal;
  auto options =
      option::ParseOptions(R"({"route": {"rules": [{"domain": "a", "outbound": "direct"}]}})");
  ASSERT_TRUE(options.ok());
  BoxOptions box_options;
  box_options.options = std::move(*options);
  // Starts normally and matches nothing; its failing `Close` is the point, as the router passes it
  // on with the rule's index.
  class StuckRule : public adapter::Rule {
   public:
    bool Match(adapter::InboundContext&) override { return false; }
    std::string String() const override { return "stuck"; }
    Status Close() override { return Error::New("rule stuck"); }
    Status Start() override { return Ok(); }
    std::string Outbound() const override { return "direct"; }
    std::string Type() const override { return "default"; }
    Status UpdateGeosite() override { return Ok(); }
  };
  box_options.components.new_rule =
      [](const Context&, route::Router*, std::shared_ptr<log::ContextLogger>,
         const option::Rule&) -> Result<std::shared_ptr<adapter::Rule>> {
    return std::shared_ptr<adapter::Rule>(std::make_shared<StuckRule>());
  };
  auto box = New(std::move(box_options));
  ASSERT_TRUE(box.ok()) << box.error().message();
  (*box)->AddInbound(std::make_shared<TestInbound>("in0", &journal));
  (*box)->AddInbound(std::make_shared<TestInbound>("in1", &journal, Error::New("inbound stuck")));
  ASSERT_TRUE((*box)->Start().ok());
  // The errors stand in closing order, inbounds before the router, separated by " | ". Each layer
  // adds its own prefix, hence two of them before "rule stuck".
  EXPECT_EQ((*box)->Close().error().message(),
            "close inbound/test[1]: inbound stuck | close router: close rule[0]: rule stuck");
}

TEST(BoxTest, AFailedPreStartClosesTheInstance) {
  Journal journal;
  auto box = Build("{}");
  ASSERT_TRUE(box.ok());
  (*box)->AddPreService(
      "svc", std::make_shared<TestService>("svc", &journal, Ok(), Error::New("no disk")));
  Status s = (*box)->PreStart();
  // The stage's error is returned unchanged, with the prefix `Step` gave it from the service's
  // name.
  EXPECT_EQ(s.error().message(), "pre-start svc: no disk");
  // A service whose pre-start failed is closed all the same, since `Close` does not track which
  // parts came up.
  EXPECT_EQ(journal.events.back(), "close svc");
  EXPECT_EQ((*box)->Close().error().message(), "file already closed");
}

TEST(BoxTest, AFaultWhileClosingAfterAFailedStartKeepsTheStageError) {
  class ThrowingService : public adapter::Service, public adapter::PreStarter {
   public:
    Status PreStart() override { return Error::New("no disk"); }
    Status Start() override { return Ok(); }
    // Leaves `Close` by an exception and not by a returned failure, which is the case that reaches
    // the catch branch of `CloseAfterFailure`.
    Status Close() override { throw std::runtime_error("close fault"); }
  };
  auto box = Build("{}");
  ASSERT_TRUE(box.ok());
  (*box)->AddPreService("svc", std::make_shared<ThrowingService>());
  ::testing::internal::CaptureStderr();
  // Must return normally. The close that threw had already set the done flag, so the destructor
  // does not run into the same fault again.
  Status s = (*box)->Start();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.error().message(), "pre-start svc: no disk");
  // Both texts are searched for separately, because a stack trace with varying content stands
  // between them.
  EXPECT_NE(err.find("pre-start svc: no disk\n"), std::string::npos) << err;
  EXPECT_NE(err.find("panic on early start: close fault\n"), std::string::npos) << err;
}

// ---------------------------------------------------------------------------------------------
// Debug options.

using tarvex::testing::FreePort;

// Sends one request over a plain socket and returns status line, headers and body as a single
// string.
std::string Get(uint16_t port, const std::string& path) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::address_v4::loopback(), port});
  // `Connection: close` makes the server end the connection after its answer, and that end is what
  // stops the read below.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(request));
  std::string response;
  boost::system::error_code ec;
  // Reading to the end of the stream finishes with an end-of-file error; taking it in `ec` keeps
  // it from being thrown.
  boost::asio::read(s, boost::asio::dynamic_buffer(response), ec);
  return response;
}

TEST(DebugTest, ListenerAnswersOnLoopbackAndSettingsApply) {
  uint16_t port = FreePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  auto box = Build(R"({"experimental": {"debug": {"listen": ")" + listen +
                   R"(", "memory_limit": "1.5 GB", "oom_killer": true, "gc_percent": 50}}})");
  ASSERT_TRUE(box.ok()) << box.error().message();
  EXPECT_EQ(CurrentDebugSettings().listen, listen);
  // "1.5 GB" is counted in powers of two: 3 * 2^29 = 1610612736 bytes is the memory limit on the
  // connection tracking side, and the soft limit is two thirds of it, 2^30 = 1073741824.
  EXPECT_EQ(CurrentDebugSettings().soft_memory_limit, 1ull << 30);
  EXPECT_EQ(common::conntrack::MemoryLimit(), 3ull << 29);
  EXPECT_TRUE(common::conntrack::KillerEnabled());
  EXPECT_EQ(CurrentDebugSettings().gc_percent, 50);

  std::string memory = Get(port, "/debug/memory");
  EXPECT_NE(memory.find("HTTP/1.1 200"), std::string::npos) << memory;
  // Looks for keys and the start of their values, since the amounts change from run to run; `rss`
  // alone is compared with a fixed value.
  for (const char* key :
       {"\"heap\": \"", "\"stack\": \"", "\"idle\": \"", "\"threads\": ", "\"rss\": -1"}) {
    EXPECT_NE(memory.find(key), std::string::npos) << key << " in " << memory;
  }
  EXPECT_NE(Get(port, "/debug/gc").find("HTTP/1.1 204"), std::string::npos);
  // Without the trailing slash the answer is a redirect to the path that has it.
  std::string pprof = Get(port, "/debug/pprof");
  EXPECT_NE(pprof.find("HTTP/1.1 301"), std::string::npos);
  EXPECT_NE(pprof.find("Location: /debug/pprof/"), std::string::npos);
  EXPECT_NE(Get(port, "/debug/pprof/").find("HTTP/1.1 200"), std::string::npos);

  // The listener outlives the instance; the next instance's options replace it.
  ASSERT_TRUE((*box)->Close().ok());
  EXPECT_NE(Get(port, "/debug/gc").find("204"), std::string::npos);
  box = Build(R"({"experimental": {"debug": {"oom_killer": false}}})");
  ASSERT_TRUE(box.ok());
  // A debug section without `listen` clears the earlier address, so the old setting does not carry
  // over.
  EXPECT_EQ(CurrentDebugSettings().listen, "");
  EXPECT_FALSE(common::conntrack::KillerEnabled());
}

TEST(DebugTest, OnlyLoopbackAddressesMayListen) {
  struct Case {
    std::string listen;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:6060", true},  {"127.8.9.1:1", true},     {"[::1]:6060", true},
      {"localhost:6060", true},  {"0.0.0.0:6060", false},   {"[::]:6060", false},
      {"192.0.2.1:6060", false}, {"example.test:1", false}, {"6060", false},
      {":6060", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackListen(c.listen), c.loopback) << c.listen;
}

}  // namespace
}  // namespace tarvex::box
