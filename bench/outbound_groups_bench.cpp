// The URL-test group's choice work over large member lists: one selection, and the choice
// update that every finished probe runs, with the history filled in.

#include <benchmark/benchmark.h>

#include "tarvex/common/dialer/router_test_support.h"
#include "tarvex/outbound/group/internal/group_test_support.h"
#include "tarvex/outbound/group/urltest_group.h"

namespace tarvex::outbound::group {
namespace {

// Each member gets one stored test result, so the choice has delays to compare. They lie between
// 100 and 999: member 0 gets 100, member 1 gets 137 and member 25 wraps round to 125. As 37 and
// 900 share no factor, no two of the 500 members in the largest case are equal.
struct Group {
  explicit Group(int members) {
    std::vector<adapter::OutboundPtr> list;
    for (int i = 0; i < members; ++i) {
      std::string tag = "proxy-" + std::to_string(i);
      auto o = std::make_shared<testing::TestOutbound>(tag, 1);
      list.push_back(o);
      env.history->StoreURLTestHistory(
          tag, {std::chrono::system_clock::now(), static_cast<uint16_t>(100 + (i * 37) % 900),
                std::nullopt});
    }
    group = *URLTestGroup::New(env.ctx, &router, nullptr, list, {""}, {}, 0, {}, false, "auto");
  }
  // Declared before the group because members are destroyed in reverse order: the group, built
  // from env.ctx and a plain pointer to the router, has to go first.
  testing::Env env;
  common::dialer::testing::FakeRouter router;
  std::shared_ptr<URLTestGroup> group;
};

void BM_Select(benchmark::State& state) {
  Group g(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(g.group->Select("tcp"));
  // Counts members, not calls, so the rates of the three sizes can be compared.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Select)->Arg(10)->Arg(100)->Arg(500);

void BM_PerformUpdateCheck(benchmark::State& state) {
  Group g(static_cast<int>(state.range(0)));
  for (auto _ : state) g.group->PerformUpdateCheck();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PerformUpdateCheck)->Arg(10)->Arg(100)->Arg(500);

}  // namespace
}  // namespace tarvex::outbound::group
