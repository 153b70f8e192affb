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
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tarvex/common/tvx/rule_set_writer_test_support.h"
#include "tarvex/common/tvx/succinct_set.h"
#include "tarvex/experimental/cachefile/cache_file.h"
#include "tarvex/log/file_service.h"
#include "tarvex/route/ruleset/router_test_support.h"

namespace tarvex::route::ruleset {
namespace {

using namespace std::chrono_literals;
using testing::BaseFolder;
using tarvex::testing::FreePort;
using tarvex::testing::Process;
using tarvex::testing::TempDir;
using tarvex::testing::WaitForPort;

// Keeps lines from any thread.
class Lines final : public log::ContextLogger {
 public:
  Lines() : log::ContextLogger(&Gate()) {}
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& text) {
    for (const auto& l : Snapshot()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  void Write(const Context*, log::Level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
  }

 private:
  static const std::atomic<int>& Gate() {
    static std::atomic<int> gate{log::kLevelTrace};
    return gate;
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

adapter::InboundContext ToDomain(std::string domain) {
  adapter::InboundContext m;
  m.network = "tcp";
  m.destination = Destination(std::move(domain), 443);
  return m;
}

bool Matches(adapter::RuleSet& set, const std::string& domain) {
  auto m = ToDomain(domain);
  return set.Match(m);
}

void WriteFile(const std::string& path, const std::string& text) {
  // Written beside and renamed, as editors and downloaders replace files.
  std::ofstream(path + ".tmp", std::ios::binary) << text;
  std::filesystem::rename(path + ".tmp", path);
}

std::string SourceOf(const std::string& domain) {
  return "{\n  // rules\n  \"version\": 2,\n  \"rules\": [{\"domain\": [\"" + domain + "\"]}]\n}\n";
}

template <class P>
bool Eventually(P predicate, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

option::RuleSet Entry(std::string type, std::string format = "") {
  option::RuleSet o;
  o.type = std::move(type);
  o.tag = "t";
  o.format = std::move(format);
  return o;
}

TEST(RuleSetTest, ConstructionByType) {
  auto unknown = NewRuleSet(Context(), nullptr, nullptr, Entry("weird"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown rule-set type: weird");

  auto empty = NewRuleSet(Context(), nullptr, nullptr, Entry("inline"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty inline rule-set");

  auto o = Entry("inline");
  option::HeadlessRule good, bad;
  good.type = "default";
  good.default_options.domain_suffix = {"example.org"};
  bad.type = "default";
  bad.default_options.domain_regex = {"(unclosed"};
  o.inline_options.rules = {good, bad};
  auto failed = NewRuleSet(Context(), nullptr, nullptr, o);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("parse rule_set.rules.[1]: domain_regex", 0), 0u)
      << failed.error().message();

  o.inline_options.rules = {good};
  auto set = NewRuleSet(Context(), nullptr, nullptr, o);
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ((*set)->Name(), "t");
  EXPECT_TRUE(Matches(**set, "www.example.org"));
  EXPECT_FALSE(Matches(**set, "example.com"));
  EXPECT_EQ((*set)->RegisterCallback([](adapter::RuleSet&) {}), 0u);
  EXPECT_TRUE((*set)->ExtractIPSet().empty());
  // Referenced sets keep their rules through the clean-up; unreferenced ones give them up but
  // keep their metadata.
  (*set)->IncRef();
  (*set)->Cleanup();
  EXPECT_TRUE(Matches(**set, "example.org"));
  (*set)->DecRef();
  (*set)->Cleanup();
  EXPECT_FALSE(Matches(**set, "example.org"));
  EXPECT_TRUE((*set)->Close().ok());
}

TEST(RuleSetTest, SourceFormat) {
  EXPECT_EQ(RemoveComments("a # c\nb // d\n'#x' \"/*\\\"*/\" /* e\nf */ g / h"),
            "a \nb \n'#x' \"/*\\\"*/\" \n g / h");
  auto ok = DecodeSource("# head\n{\"version\": 1, /* x */ \"rules\": [{\"network\": \"tcp\"}]}");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->version, 1);
  ASSERT_EQ(ok->options.rules.size(), 1u);

  auto syntax = DecodeSource("{\n  \"version\": 2,\n  \"rules\": [}\n");
  ASSERT_FALSE(syntax.ok());
  EXPECT_NE(syntax.error().message().find(": row 3, column 12"), std::string::npos)
      << syntax.error().message();
  auto version = DecodeSource("{\"version\": 3, \"rules\": []}");
  ASSERT_FALSE(version.ok());
  EXPECT_NE(version.error().message().find("unknown rule-set version: 3"), std::string::npos);
}

TEST(RuleSetTest, LocalBinaryFileResolvedAgainstTheBaseFolder) {
  TempDir dir;
  auto set = tvx::SuccinctDomainSet::FromDomains(std::vector<std::string>{"bin.test"}, {});
  ASSERT_TRUE(set.ok());
  tvx::testing::BodyWriter body;
  body.Varint(1).Byte(0).DomainSet(tvx::kItemDomain, *set).EndRule();
  auto file = tvx::testing::FileOf(body.bytes(), 1);
  WriteFile(dir.File("rules.tvx"), std::string(file.begin(), file.end()));

  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register<log::FileService>(std::make_shared<BaseFolder>(dir.path()));
  Context ctx = WithRegistry(Context(), registry);
  auto o = Entry("", "binary");
  o.local_options.path = "rules.tvx";
  auto rs = NewRuleSet(ctx, nullptr, nullptr, o);
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  EXPECT_TRUE(Matches(**rs, "bin.test"));

  // Version 0 passes the reader and is refused by the loader; a bad format is named.
  auto v0 = tvx::testing::FileOf(tvx::testing::BodyWriter().Varint(0).bytes(), 0);
  WriteFile(dir.File("v0.tvx"), std::string(v0.begin(), v0.end()));
  o.local_options.path = "v0.tvx";
  auto refused = NewRuleSet(ctx, nullptr, nullptr, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unknown rule-set version: 0");
  o.format = "yaml";
  auto format = NewRuleSet(ctx, nullptr, nullptr, o);
  ASSERT_FALSE(format.ok());
  EXPECT_EQ(format.error().message(), "unknown rule-set format: yaml");
}

// The watcher follows the file that was read, even when the base folder is not the current one.
TEST(RuleSetTest, LocalFileReloadsOnChangeAndKeepsRulesOnABadRewrite) {
  TempDir dir;
  std::string path = dir.File("rules.json");
  WriteFile(path, SourceOf("one.test"));
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register<log::FileService>(std::make_shared<BaseFolder>(dir.path()));
  auto logger = std::make_shared<Lines>();
  auto o = Entry("local", "source");
  o.local_options.path = "rules.json";
  auto rs = NewRuleSet(WithRegistry(Context(), registry), nullptr, logger, o);
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  auto& set = **rs;
  ASSERT_TRUE(set.StartContext(Context(), nullptr).ok());
  EXPECT_TRUE(Matches(set, "one.test"));

  WriteFile(path, SourceOf("two.test"));
  EXPECT_TRUE(Eventually([&] { return Matches(set, "two.test"); }));
  EXPECT_FALSE(Matches(set, "one.test"));

  WriteFile(path,
            "{\"version\": 2, \"rules\": [{\"domain\": \"x.test\"}, {\"domain_regex\": \"(\"}]}");
  EXPECT_TRUE(Eventually([&] { return logger->Has("reload rule-set t: "); }));
  EXPECT_TRUE(logger->Has("reload rule-set t: parse rule_set.rules.[1]: domain_regex"));
  EXPECT_TRUE(Matches(set, "two.test"));
  EXPECT_TRUE(set.Close().ok());
}

// The remote set against a loopback server with entity tags, and a real cache file.
class RemoteRuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.File("www"));
    WriteFile(dir_.File("www/rules.json"), SourceOf("remote.test"));
    port_ = FreePort();
    // Tests run in their source folder.
    std::string script = std::filesystem::absolute("testdata_server.py").string();
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"python3", script, dir_.File("www"), dir_.File("requests.log"),
                                 std::to_string(port_)},
        dir_.File("server.out"));
    ASSERT_TRUE(WaitForPort(port_));
    router_.default_outbound = std::make_shared<testing::LoopbackOutbound>();
    registry_->Register<log::FileService>(std::make_shared<BaseFolder>(dir_.path()));
    registry_->Register<common::IoPool>(pool_);
  }

  std::shared_ptr<adapter::CacheFile> OpenCache() {
    auto cache = std::make_shared<experimental::cachefile::CacheFile>(
        WithRegistry(Context(), registry_), option::CacheFileOptions{});
    auto s = cache->PreStart();
    EXPECT_TRUE(s.ok()) << s.error().message();
    registry_->Register<adapter::CacheFile>(cache);
    return cache;
  }

  std::shared_ptr<adapter::RuleSet> Make(const std::string& path,
                                         std::chrono::seconds interval = std::chrono::hours(1)) {
    auto o = Entry("remote", "source");
    o.remote_options.url = "http://rules.test:" + std::to_string(port_) + path;
    o.remote_options.update_interval = interval;
    auto rs = NewRuleSet(WithRegistry(Context(), registry_), &router_, logger_, o);
    EXPECT_TRUE(rs.ok());
    return *rs;
  }

  std::vector<std::string> Requests() {
    std::ifstream in(dir_.File("requests.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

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
  auto start = adapter::NewHTTPStartContext(DownloadClientFactory());
  {
    auto set = Make("/rules.json");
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
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_TRUE(set->Close().ok());
  }
  ASSERT_EQ(Requests().size(), 1u);
  auto saved = cache->LoadRuleSet("t");
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->last_etag.empty());

  // A restart within the interval restores from the cache file and asks nothing.
  {
    auto set = Make("/rules.json");
    ASSERT_TRUE(set->StartContext(Context(), start.get()).ok());
    EXPECT_TRUE(Matches(*set, "remote.test"));
    ASSERT_TRUE(set->PostStart().ok());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Requests().size(), 1u);
    EXPECT_TRUE(set->Close().ok());
  }

  // With an interval already passed, the update task asks at once with the entity tag and the
  // unchanged file answers 304: the rules stay.
  {
    auto set = Make("/rules.json", std::chrono::seconds(1));
    set->IncRef();
    ASSERT_TRUE(set->StartContext(Context(), start.get()).ok());
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(set->PostStart().ok());
    EXPECT_TRUE(Eventually([&] { return logger_->Has("update rule-set t: not modified"); }));
    auto requests = Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], "/rules.json " + saved->last_etag);
    EXPECT_TRUE(Matches(*set, "remote.test"));
    EXPECT_TRUE(set->Close().ok());
    set->DecRef();
  }
  EXPECT_GT(cache->LoadRuleSet("t")->last_updated, saved->last_updated);
  (void)cache->Close();
}

TEST_F(RemoteRuleSetTest, FailedDownloadsKeepTheRulesAndDoNotHangTheStart) {
  SetDownloadLimits({std::chrono::milliseconds(500), kMaxRuleSetFileBytes});
  auto missing = Make("/missing.json");
  ASSERT_TRUE(missing->StartContext(Context(), nullptr).ok());
  EXPECT_TRUE(logger_->Has("initial rule-set: t: unexpected status: 404 Not Found"));
  EXPECT_FALSE(Matches(*missing, "remote.test"));
  EXPECT_TRUE(missing->Close().ok());

  auto hang = Make("/hang");
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(hang->StartContext(Context(), nullptr).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(logger_->Has("initial rule-set: t: "));
  EXPECT_TRUE(hang->Close().ok());
  SetDownloadLimits(DownloadLimits{});

  // A detour that does not exist fails the start.
  auto o = Entry("remote", "source");
  o.remote_options.download_detour = "nope";
  auto rs = NewRuleSet(Context(), &router_, logger_, o);
  ASSERT_TRUE(rs.ok());
  auto s = (*rs)->StartContext(Context(), nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "download_detour not found: nope");
}

}  // namespace
}  // namespace tarvex::route::ruleset
