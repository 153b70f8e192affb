/*
 * Checks inline and file-based rule sets and the source decoder, with no network and a null
 * router. Each set is built from an `Entry` of options through `NewRuleSet`, which already loads
 * the rules, so most checks need no `StartContext`. File tests write into a temporary folder and
 * register a `BaseFolder` in the context, so that relative paths lead there. The reload test also
 * starts the set, rewrites its file and waits for the change to show in the matches or the log.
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
using tarvex::testing::TempDir;
using testing::BaseFolder;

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
  // One bad rule refuses the whole set. Rules are counted from 0, so the second one is reported as
  // `[1]`.
  o.inline_options.rules = {good, bad};
  auto failed = NewRuleSet(Context(), nullptr, nullptr, o);
  ASSERT_FALSE(failed.ok());
  // `rfind` with position 0 returning 0 means "starts with"; the rest is the regex library's
  // wording and is only printed on failure.
  EXPECT_EQ(failed.error().message().rfind("parse rule_set.rules.[1]: domain_regex", 0), 0u)
      << failed.error().message();

  o.inline_options.rules = {good};
  auto set = NewRuleSet(Context(), nullptr, nullptr, o);
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ((*set)->Name(), "t");
  EXPECT_TRUE(Matches(**set, "www.example.org"));
  EXPECT_FALSE(Matches(**set, "example.com"));
  EXPECT_EQ((*set)->RegisterCallback([](adapter::RuleSet&) {}), 0u);
  // The one rule names a domain suffix and no addresses, so there is no IP set to extract.
  EXPECT_TRUE((*set)->ExtractIPSet().empty());
  // Referenced sets keep their rules through the clean-up; unreferenced ones give them up but
  // keep their metadata.
  (*set)->IncRef();
  (*set)->Cleanup();
  EXPECT_TRUE(Matches(**set, "example.org"));
  (*set)->DecRef();
  (*set)->Cleanup();
  // The count is back at zero, so this clean-up drops the rules; the set can still be asked and
  // simply matches nothing.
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

  // The stray `}` is at offset 30. Two line breaks come before it, giving row 3, and twelve
  // characters precede it in its line, giving column 12, as columns count from 0.
  auto syntax = DecodeSource("{\n  \"version\": 2,\n  \"rules\": [}\n");
  ASSERT_FALSE(syntax.ok());
  EXPECT_NE(syntax.error().message().find(": row 3, column 12"), std::string::npos)
      << syntax.error().message();
  // This text is valid JSON, so it passes the parser and is refused when its values are read.
  auto version = DecodeSource("{\"version\": 3, \"rules\": []}");
  ASSERT_FALSE(version.ok());
  EXPECT_NE(version.error().message().find("unknown rule-set version: 3"), std::string::npos);
}

TEST(RuleSetTest, LocalBinaryFileResolvedAgainstTheBaseFolder) {
  TempDir dir;
  auto set = common::tvx::SuccinctDomainSet::FromDomains(std::vector<std::string>{"bin.test"}, {});
  ASSERT_TRUE(set.ok());
  common::tvx::testing::BodyWriter body;
  body.Varint(1).Byte(0).DomainSet(common::tvx::kItemDomain, *set).EndRule();
  auto file = common::tvx::testing::FileOf(body.bytes(), 1);
  WriteFile(dir.File("rules.tvx"), std::string(file.begin(), file.end()));

  // The file service reaches the set through the registry in the context; it turns "rules.tvx"
  // into the path written above.
  auto registry = std::make_shared<ServiceRegistry>();
  registry->Register<log::FileService>(std::make_shared<BaseFolder>(dir.path()));
  Context ctx = WithRegistry(Context(), registry);
  auto o = Entry("", "binary");
  o.local_options.path = "rules.tvx";
  auto rs = NewRuleSet(ctx, nullptr, nullptr, o);
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  // Matches without a start, so the file was read while the set was built.
  EXPECT_TRUE(Matches(**rs, "bin.test"));

  // Version 0 passes the reader and is refused by the loader; a bad format is named.
  auto v0 = common::tvx::testing::FileOf(common::tvx::testing::BodyWriter().Varint(0).bytes(), 0);
  WriteFile(dir.File("v0.tvx"), std::string(v0.begin(), v0.end()));
  o.local_options.path = "v0.tvx";
  auto refused = NewRuleSet(ctx, nullptr, nullptr, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "unknown rule-set version: 0");
  // The path still names the version 0 file, so getting the format error shows that the format is
  // checked before the content.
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
  // Names the same file as `path`, but relative to the base folder, so the rewrites below hit the
  // file that the set has read.
  o.local_options.path = "rules.json";
  auto rs = NewRuleSet(WithRegistry(Context(), registry), nullptr, logger, o);
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  auto& set = **rs;
  ASSERT_TRUE(set.StartContext(Context(), nullptr).ok());
  EXPECT_TRUE(Matches(set, "one.test"));

  WriteFile(path, SourceOf("two.test"));
  EXPECT_TRUE(Eventually([&] { return Matches(set, "two.test"); }));
  // Needs no wait: the list is swapped as a whole, so the old rule is gone as soon as the new one
  // matches.
  EXPECT_FALSE(Matches(set, "one.test"));

  // The first rule is valid and the second has a broken regex, so a reload that published rules
  // one by one would lose `two.test`.
  WriteFile(path,
            "{\"version\": 2, \"rules\": [{\"domain\": \"x.test\"}, {\"domain_regex\": \"(\"}]}");
  // The reload runs in the background. Waiting for its log line first makes the checks after it
  // meaningful, since the old rules would match before the reload too.
  EXPECT_TRUE(Eventually([&] { return logger->Has("reload rule-set t: "); }));
  EXPECT_TRUE(logger->Has("reload rule-set t: parse rule_set.rules.[1]: domain_regex"));
  EXPECT_TRUE(Matches(set, "two.test"));
  EXPECT_TRUE(set.Close().ok());
}

}  // namespace
}  // namespace tarvex::route::ruleset
