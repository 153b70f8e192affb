/*
 * Runs remote rule sets through download, restore, update and failure against a small HTTP server
 * started as a child process. `SetUp` starts the server and points the router's default outbound
 * at loopback; `Make` then builds a set whose URL leads there. `StartContext` fills the set from
 * the cache file or a download, `PostStart` begins the periodic updates, and `Close` ends the
 * set's life. Sets and cache find each other through the shared `registry_`, so a test that wants
 * caching calls `OpenCache` first. Results are judged from three sides: the domains matched, the
 * log lines, and the requests the server wrote down.
 */
#include "tarvex/route/ruleset/rule_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/tvx/rule_set_writer_test_support.h"
#include "tarvex/common/tvx/succinct_set.h"
#include "tarvex/experimental/cachefile/cache_file.h"
#include "tarvex/log/file_service.h"
#include "tarvex/route/ruleset/internal/rule_set_test_support.h"
#include "tarvex/route/ruleset/router_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace tarvex::route::ruleset {
namespace {

using namespace testing;  // NOLINT(build/namespaces)

using namespace std::chrono_literals;
using tarvex::testing::FreePort;
using tarvex::testing::Process;
using tarvex::testing::TempDir;
using tarvex::testing::WaitForPort;
using testing::BaseFolder;

// The remote set against a loopback server with entity tags, and a real cache file.
class RemoteRuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before the rules are written into it, and both are in place before
    // the server starts.
    std::filesystem::create_directory(dir_.File("www"));
    WriteFile(dir_.File("www/rules.json"), SourceOf("remote.test"));
    port_ = FreePort();
    // Tests run in their source folder.
    std::string script = std::filesystem::absolute("testdata_server.py").string();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"python3", script, dir_.File("www"), dir_.File("requests.log"),
                                 std::to_string(port_)},
        dir_.File("server.out"));
    // The process needs time to open its port; without this wait the first download could be
    // refused. A fatal failure here also keeps the test body from running.
    ASSERT_TRUE(WaitForPort(port_));
    router_.default_outbound = std::make_shared<testing::LoopbackOutbound>();
    registry_->Register<log::FileService>(std::make_shared<BaseFolder>(dir_.path()));
    registry_->Register<common::IoPool>(pool_);
  }

  // Registers the cache only once `PreStart` has opened it. `EXPECT` is used because the fatal
  // `ASSERT` macros need a function that returns void.
  std::shared_ptr<adapter::CacheFile> OpenCache() {
    auto cache = std::make_shared<experimental::cachefile::CacheFile>(
        WithRegistry(Context(), registry_), option::CacheFileOptions{});
    auto s = cache->PreStart();
    EXPECT_TRUE(s.ok()) << s.error().message();
    registry_->Register<adapter::CacheFile>(cache);
    return cache;
  }

  // The host name need not exist, because the outbound keeps the port and replaces the host. The
  // default interval of one hour keeps updates from coming due during a test.
  std::shared_ptr<adapter::RuleSet> Make(const std::string& path,
                                         std::chrono::seconds interval = std::chrono::hours(1)) {
    auto o = Entry("remote", "source");
    o.remote_options.url = "http://rules.test:" + std::to_string(port_) + path;
    o.remote_options.update_interval = interval;
    auto rs = NewRuleSet(WithRegistry(Context(), registry_), &router_, logger_, o);
    EXPECT_TRUE(rs.ok());
    return *rs;
  }

  // One entry per request, in order of arrival: the path and, for a conditional request, a space
  // and the entity tag. The log is read afresh on each call; a log that does not exist yet gives
  // an empty list.
  std::vector<std::string> Requests() {
    std::ifstream in(dir_.File("requests.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Members are destroyed in reverse order, so the folder object outlives the server that reads
  // and writes in it.
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
  testing::TestRouter router_;
  std::shared_ptr<ServiceRegistry> registry_ = std::make_shared<ServiceRegistry>();
  std::shared_ptr<common::IoPool> pool_ = std::make_shared<common::IoPool>(2);
  std::shared_ptr<Lines> logger_ = std::make_shared<Lines>();
};

TEST_F(RemoteRuleSetTest, DownloadCacheAndNotModified) {
  auto cache = OpenCache();
  // All three starts below borrow this context by raw pointer, so it has to outlive them.
  auto start = adapter::NewHTTPStartContext(DownloadClientFactory());
  {
    auto set = Make("/rules.json");
    // The callbacks hold these by reference, so they are declared in the block that also closes
    // the set.
    int calls = 0, dropped = 0;
    set->RegisterCallback([&](adapter::RuleSet& changed) {
      EXPECT_TRUE(Matches(changed, "remote.test"));  // called after the new rules are in place
      ++calls;
    });
    auto handle = set->RegisterCallback([&](adapter::RuleSet&) { ++dropped; });
    set->UnregisterCallback(handle);
    ASSERT_TRUE(set->StartContext(Context(), start.get()).ok());
    EXPECT_TRUE(Matches(*set, "remote.test"));
    EXPECT_TRUE(logger_->Has("updated rule-set t"));
    // Checked without waiting: the callback has to have run by the time `StartContext` returns.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_TRUE(set->Close().ok());
  }
  ASSERT_EQ(Requests().size(), 1u);
  // The entry is stored under the set's tag. Its entity tag must not be empty, as the third start
  // is expected to send it back.
  auto saved = cache->LoadRuleSet("t");
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->last_etag.empty());

  // A restart within the interval restores from the cache file and asks nothing.
  {
    auto set = Make("/rules.json");
    ASSERT_TRUE(set->StartContext(Context(), start.get()).ok());
    EXPECT_TRUE(Matches(*set, "remote.test"));
    ASSERT_TRUE(set->PostStart().ok());
    // A request that should not happen cannot be waited for, so the update task gets 200 ms in
    // which a wrong one would show up in the log.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_TRUE(set->Close().ok());
  }

  // With an interval already passed, the update task asks at once with the entity tag and the
  // unchanged file answers 304: the rules stay.
  {
    auto set = Make("/rules.json", std::chrono::seconds(1));
    // Marks the set as in use while it is matched after the update; `DecRef` below gives the
    // reference back.
    set->IncRef();
    ASSERT_TRUE(set->StartContext(Context(), start.get()).ok());
    // 1100 ms is longer than the 1 s interval, so the saved copy is overdue when `PostStart` runs.
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(set->PostStart().ok());
    EXPECT_TRUE(Eventually([&] { return logger_->Has("update rule-set t: not modified"); }));
    auto requests = Requests();
    // At least two, since the short interval may already have brought a third. Entry 0 is the
    // first download and entry 1 the conditional request.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], "/rules.json " + saved->last_etag);
    EXPECT_TRUE(Matches(*set, "remote.test"));
    EXPECT_TRUE(set->Close().ok());
    set->DecRef();
  }
  // A 304 answer still has to renew the saved time, or a later start would find the copy overdue
  // although it was just confirmed.
  EXPECT_GT(cache->LoadRuleSet("t")->last_updated, saved->last_updated);
  (void)cache->Close();
}

TEST_F(RemoteRuleSetTest, AFailedUpdateKeepsTheLoadedRules) {
  auto set = Make("/rules.json", std::chrono::seconds(1));
  set->IncRef();
  // Runs without a cache file. Once the served file is removed, the rules in memory are the only
  // ones the last check can be matching.
  ASSERT_TRUE(set->StartContext(Context(), nullptr).ok());
  ASSERT_TRUE(Matches(*set, "remote.test"));
  // The file is gone when the update comes due: the server answers 404.
  std::filesystem::remove(dir_.File("www/rules.json"));
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(set->PostStart().ok());
  EXPECT_TRUE(Eventually(
      [&] { return logger_->Has("fetch rule-set t: unexpected status: 404 Not Found"); }));
  EXPECT_GE(Requests().size(), 2u);
  EXPECT_TRUE(Matches(*set, "remote.test"));
  EXPECT_TRUE(set->Close().ok());
  set->DecRef();
}

TEST_F(RemoteRuleSetTest, FailedDownloadsKeepTheRulesAndDoNotHangTheStart) {
  // The limits apply to the whole process, so they are set before the downloads and put back
  // afterwards. Half a second keeps the hanging request short.
  SetDownloadLimits({std::chrono::milliseconds(500), kMaxRuleSetFileBytes});
  auto missing = Make("/missing.json");
  // A failed first download does not fail the start: the set comes up without rules and the error
  // goes to the log.
  ASSERT_TRUE(missing->StartContext(Context(), nullptr).ok());
  EXPECT_TRUE(logger_->Has("initial rule-set: t: unexpected status: 404 Not Found"));
  EXPECT_FALSE(Matches(*missing, "remote.test"));
  EXPECT_TRUE(missing->Close().ok());

  auto hang = Make("/hang");
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(hang->StartContext(Context(), nullptr).ok());
  // The download gives up after 500 ms; the 5 s bound leaves room for a slow machine while still
  // catching a start that waits for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(logger_->Has("initial rule-set: t: "));
  EXPECT_TRUE(hang->Close().ok());
  SetDownloadLimits(DownloadLimits{});

  // A detour that does not exist fails the start.
  auto o = Entry("remote", "source");
  o.remote_options.download_detour = "nope";
  auto rs = NewRuleSet(Context(), &router_, logger_, o);
  ASSERT_TRUE(rs.ok());
  // Building the set succeeds with an unknown detour, because the name is looked up only at the
  // start.
  auto s = (*rs)->StartContext(Context(), nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "download_detour not found: nope");
}

}  // namespace
}  // namespace tarvex::route::ruleset
