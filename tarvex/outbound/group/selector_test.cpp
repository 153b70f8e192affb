/*
 * Checks the selector against in-memory parts: which member Start picks, what a switch stores,
 * what the next start reads back, and which connections a switch closes. Each test builds a
 * Fixture, whose Make creates a selector over the same three members, router and cache. Calling
 * Make twice with one tag therefore acts like a restart with the same cache file. Only the last
 * test moves real bytes, through a local server.
 */
#include "tarvex/outbound/group/selector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tarvex/adapter/pipe.h"
#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/common/ipinfo/server_test_support.h"
#include "tarvex/outbound/group/check.h"
#include "tarvex/outbound/group/internal/group_test_support.h"

namespace tarvex::outbound::group {
namespace {

using testing::Env;
using testing::MemoryCache;
using testing::TestOutbound;

struct Fixture {
  Fixture() {
    for (const char* tag : {"a", "b", "c"}) {
      // Port 1 is a placeholder; a test that really dials a member sets another port first.
      auto o = std::make_shared<TestOutbound>(tag, 1);
      members[tag] = o;
      router.outbounds[tag] = o;
    }
    // Registered under the interface type, because that is the type the selector asks the context
    // for.
    env.registry->Register<adapter::CacheFile>(cache);
  }

  Result<std::shared_ptr<Selector>> Make(std::string tag, std::vector<std::string> tags,
                                         std::string default_tag = "", bool with_cache = true,
                                         bool interrupt_external = false) {
    option::SelectorOutboundOptions options;
    options.outbounds = std::move(tags);
    options.default_ = std::move(default_tag);
    options.interrupt_exist_connections = interrupt_external;
    // An empty context has no services at all, which is how the "no cache file" case is made.
    Context ctx = with_cache ? env.ctx : Context();
    return Selector::New(ctx, &router, logger, std::move(tag), options);
  }

  Env env;
  common::dialer::testing::FakeRouter router;
  std::shared_ptr<MemoryCache> cache = std::make_shared<MemoryCache>();
  std::shared_ptr<testing::Logger> logger = std::make_shared<testing::Logger>();
  std::map<std::string, std::shared_ptr<TestOutbound>> members;
};

TEST(SelectorTest, StartChoices) {
  struct Case {
    const char* name;
    std::string stored;  // "" : nothing stored
    std::string default_tag;
    bool with_cache;
    std::string own_tag;
    std::string want;  // "" : Start fails
    std::string error;
  };
  // Each row is traced through Start. For "gone" with default "b", the lookup returns "gone", the
  // member map has no such entry, and the default "b" is taken; without a default the first tag
  // "a" is. In the second row the stored "c" returns before the default "zz" is examined.
  const Case cases[] = {
      {"stored member wins over default", "c", "b", true, "select", "c", ""},
      {"stored member beats a broken default", "c", "zz", true, "select", "c", ""},
      {"stored non-member falls back to default", "gone", "b", true, "select", "b", ""},
      {"stored non-member, no default: first", "gone", "", true, "select", "a", ""},
      {"broken default without stored choice", "", "zz", true, "select", "",
       "default outbound not found: zz"},
      {"no cache file: default", "c", "b", false, "select", "b", ""},
      {"empty own tag: nothing read", "c", "", true, "", "a", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Always stored under "select", so the row with an empty own tag has a stored "c" that must
    // not be used.
    if (!c.stored.empty()) f.cache->selected["select"] = c.stored;
    auto s = f.Make(c.own_tag, {"a", "b", "c"}, c.default_tag, c.with_cache);
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_EQ((*s)->Now(), "a") << c.name << ": before Start, the first tag";
    EXPECT_EQ((*s)->Network(), (std::vector<std::string>{"tcp", "udp"})) << c.name;
    auto status = (*s)->Start();
    if (c.want.empty()) {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    EXPECT_EQ((*s)->Now(), c.want) << c.name;
    // The load counter proves that the cache was not asked, which the chosen member alone would
    // not show.
    if (c.own_tag.empty()) EXPECT_EQ(f.cache->loads, 0) << c.name;
    // A stored non-member is left in the cache file.
    if (!c.stored.empty() && c.with_cache && !c.own_tag.empty()) {
      EXPECT_EQ(f.cache->selected["select"], c.stored) << c.name;
    }
  }
}

TEST(SelectorTest, ConstructionAndStartErrors) {
  Fixture f;
  auto empty = f.Make("select", {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "missing tags");
  // Construction accepts the unknown tag, since tags are resolved only by Start. "a" has index 0,
  // so the error names outbound 1.
  auto s = f.Make("select", {"a", "nope"});
  ASSERT_TRUE(s.ok());
  auto status = (*s)->Start();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "outbound 1 not found: nope");
  EXPECT_EQ((*s)->Type(), "selector");
  // The dependencies are the configured tags, so they can be read whether or not the start
  // succeeded.
  EXPECT_EQ((*s)->Dependencies(), (std::vector<std::string>{"a", "nope"}));
}

// The first selector starts at its default "b" without storing anything, and the switch to "c"
// makes the one store. The second one finds "c" in the cache and prefers it to "b".
TEST(SelectorTest, SelectionSurvivesARestartWithTheSameCacheFile) {
  Fixture f;
  auto first = f.Make("select", {"a", "b", "c"}, "b");
  ASSERT_TRUE(first.ok() && (*first)->Start().ok());
  EXPECT_EQ((*first)->Now(), "b");
  EXPECT_TRUE((*first)->SelectOutbound("c"));
  EXPECT_EQ(f.cache->stores, 1);

  auto second = f.Make("select", {"a", "b", "c"}, "b");
  ASSERT_TRUE(second.ok() && (*second)->Start().ok());
  EXPECT_EQ((*second)->Now(), "c");

  // The next configuration no longer has "c": the default applies.
  auto third = f.Make("select", {"a", "b"}, "b");
  // The cache still says "c", but the member map now holds only "a" and "b", so the stored name is
  // passed over.
  ASSERT_TRUE(third.ok() && (*third)->Start().ok());
  EXPECT_EQ((*third)->Now(), "b");
}

TEST(SelectorTest, SelectOutbound) {
  Fixture f;
  auto s = *f.Make("select", {"a", "b", "c"});
  ASSERT_TRUE(s->Start().ok());
  EXPECT_FALSE(s->SelectOutbound("zz"));
  EXPECT_EQ(s->Now(), "a");
  EXPECT_TRUE(s->SelectOutbound("a"));  // already current: nothing stored
  EXPECT_EQ(f.cache->stores, 0);
  // From here on the cache refuses to store. The call must still return true, change the member
  // and log exactly one line.
  f.cache->fail_store = true;
  EXPECT_TRUE(s->SelectOutbound("b"));  // the switch stands
  EXPECT_EQ(s->Now(), "b");
  EXPECT_EQ(f.logger->Count("store selected: disk full"), 1u);
}

// `inner` currently uses "c" and `outer` currently uses "inner". Asking `outer` gives "inner" and
// not "c", so nested groups are not followed to the end; a plain outbound gives its own tag.
TEST(SelectorTest, RealTagLooksThroughOneLevel) {
  Fixture f;
  auto inner = *f.Make("inner", {"b", "c"}, "c");
  ASSERT_TRUE(inner->Start().ok());
  // The router must know the inner group before `outer` starts, because Start resolves the tags
  // through it.
  f.router.outbounds["inner"] = inner;
  auto outer = *f.Make("outer", {"a", "inner"}, "inner");
  ASSERT_TRUE(outer->Start().ok());
  EXPECT_EQ(RealTag(*inner), "c");
  EXPECT_EQ(RealTag(*outer), "inner");
  EXPECT_EQ(RealTag(*f.members["a"]), "a");
}

// Two connections are dialled through "a", one with a plain context and one marked as external,
// and then the group switches to "b". The plain one must be closed in both rounds, the marked one
// only when the option is on. "b" is never dialled, so its port does not matter.
TEST(SelectorTest, SwitchClosesDialledConnectionsButNotRoutedOnes) {
  for (bool interrupt_external : {false, true}) {
    Fixture f;
    common::ipinfo::testing::TestServer server(
        {{"*", common::ipinfo::testing::Route{200, 0, "x"}}});
    ASSERT_TRUE(server.ready());
    f.members["a"]->port = server.port();
    auto s = *f.Make("select", {"a", "b"}, "", true, interrupt_external);
    ASSERT_TRUE(s->Start().ok());
    Destination dest(IPAddr::V4(127, 0, 0, 1), server.port());
    auto plain = testing::Run(f.env, s->DialContext(Context(), "tcp", dest));
    auto external = testing::Run(
        f.env,
        s->DialContext(common::interrupt::ContextWithIsExternalConnection(Context()), "tcp", dest));
    ASSERT_TRUE(plain.ok() && external.ok());
    ASSERT_TRUE(s->SelectOutbound("b"));
    // The stream is a parameter, so the coroutine frame holds its own reference. The lambda itself
    // outlives the read because Run waits for it.
    auto read = [&](adapter::StreamPtr conn) -> asio::awaitable<Result<size_t>> {
      uint8_t buf[8];
      co_return co_await conn->ReadSome(buf);
    };
    // The closed one fails at once; the one left open would wait for the server.
    EXPECT_FALSE(testing::Run(f.env, read(*plain)).ok());
    // Read only when it should be closed: on a live connection Run could block, since no request
    // was sent to the server.
    if (interrupt_external) {
      EXPECT_FALSE(testing::Run(f.env, read(*external)).ok());
    } else {
      (*external)->Close();
    }
  }
}

}  // namespace
}  // namespace tarvex::outbound::group
