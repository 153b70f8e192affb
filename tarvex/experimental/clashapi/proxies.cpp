// Outbounds, groups, selection, delay tests and rules.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <limits>
#include <set>

#include "tarvex/adapter/outbound.h"
#include "tarvex/constant/proxy.h"
#include "tarvex/experimental/clashapi/internal/api.h"
#include "tarvex/outbound/group/selector.h"

namespace tarvex::experimental::clashapi {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Upper limit on the probes one GroupDelay request runs at a time. Each request starts its own
// workers, so two requests together may run 20.
constexpr size_t kDelayTestConcurrency = 10;

// Describes one outbound for the proxy and group routes. The object is an ordered one, so the keys
// go out in the order they are set here. The history is looked up under OutboundTag, which may
// differ from the outbound's own Tag; Record's callers store under the same key.
ojson ProxyInfo(adapter::Outbound& outbound, const common::urltest::HistoryStorage* history) {
  ojson j = ojson::object();
  j["type"] = outbound.Type() == "block" ? std::string("Reject")
                                         : std::string(constant::ProxyDisplayName(outbound.Type()));
  j["name"] = outbound.Tag();
  auto networks = outbound.Network();
  j["udp"] = std::find(networks.begin(), networks.end(), "udp") != networks.end();
  // Holds one record at most, the latest stored, and stays an empty array rather than a missing
  // key when there is none.
  ojson records = ojson::array();
  if (auto h = common::urltest::LoadURLTestHistory(history, adapter::OutboundTag(outbound))) {
    records.push_back(h->ToJson());
  }
  j["history"] = std::move(records);
  // Only groups carry "now" and "all"; the cast gives null for a plain outbound.
  if (auto* group = dynamic_cast<adapter::OutboundGroup*>(&outbound)) {
    j["now"] = group->Now();
    j["all"] = group->All();
  }
  return j;
}

// A decimal integer within [min, max], or none.
std::optional<int64_t> ParseTimeout(const std::string& text, int64_t max) {
  // The whole text must be the number: "5000" gives 5000, while "5000ms", " 5000" and "" give
  // none. Negative values down to the 32-bit minimum pass, and the callers clamp them to 0. With
  // the two limits in use, 40000 is accepted by GroupDelay but refused by ProxyDelay, whose
  // maximum is 32767.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < std::numeric_limits<int32_t>::min() || value > max) return std::nullopt;
  return value;
}

std::string TestURL(const std::string& url) {
  // A plain-HTTP probe would be answered by anyone on the path: it means the default URL.
  return url.rfind("http://", 0) == 0 ? std::string() : url;
}

// Keeps the history in step with the last test: a success replaces the stored delay, a failure
// removes it, so that an old delay is not shown for an outbound that no longer answers.
void Record(common::urltest::HistoryStorage& history, const std::string& tag,
            const Result<uint16_t>& r) {
  if (!r.ok()) {
    history.DeleteURLTestHistory(tag);
    return;
  }
  common::urltest::History h;
  h.time = std::chrono::system_clock::now();
  h.delay = *r;
  history.StoreURLTestHistory(tag, h);
}

}  // namespace

asio::awaitable<void> Routes::Proxies() {
  // Outbounds without a tag are left out, since the answer is keyed by tag.
  std::vector<adapter::OutboundPtr> kept;
  for (auto& o : s.router_->Outbounds()) {
    if (o && !o->Tag().empty()) kept.push_back(o);
  }
  std::vector<std::string> all;
  for (const auto& o : kept) {
    auto type = o->Type();
    // These types are missing from GLOBAL's member list only; they still get an entry of their own
    // below, which is built from `kept`.
    if (type != "dns" && type != "block" && type != "direct") all.push_back(o->Tag());
  }
  std::string now;
  // GLOBAL stands on the router's default for TCP, else on the first listed member, else on an
  // empty string.
  if (auto fallback = s.router_->DefaultOutbound("tcp"); fallback.ok() && *fallback) {
    now = (*fallback)->Tag();
  } else if (!all.empty()) {
    now = all.front();
  }
  // Moves the current choice to the front and keeps the others in order: a, b, c with c current
  // becomes c, a, b. A default that was filtered out above, such as a direct outbound, matches
  // nothing and the list stays as it is.
  std::stable_partition(all.begin(), all.end(), [&](const std::string& t) { return t == now; });
  ojson proxies = ojson::object();
  ojson global = ojson::object();
  global["type"] = "Fallback";
  global["name"] = "GLOBAL";
  global["udp"] = true;
  global["history"] = ojson::array();
  global["now"] = now;
  global["all"] = all;
  // Inserted before the others because the ordered object keeps insertion order, which puts GLOBAL
  // first in the answer.
  proxies["GLOBAL"] = std::move(global);
  for (const auto& o : kept) proxies[o->Tag()] = ProxyInfo(*o, s.history_.get());
  ojson body = ojson::object();
  body["proxies"] = std::move(proxies);
  co_await ex.Reply(200, internal::JSONText(body), "");
}

// Dereferences the lookup unchecked: Dispatch has already answered 404 for an unknown name.
asio::awaitable<void> Routes::Proxy(const std::string& name) {
  auto o = s.router_->Outbound(name);
  co_await ex.Reply(200, internal::JSONText(ProxyInfo(*o, s.history_.get())), "");
}

asio::awaitable<void> Routes::UpdateProxy(const std::string& name) {
  // With exceptions turned off, a body that does not parse comes back as a discarded value and is
  // answered with 400 instead of throwing.
  auto body = json::parse(ex.Body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() ||
      (body.contains("name") && !body["name"].is_string() && !body["name"].is_null())) {
    co_return co_await Fail(400, "Body invalid");
  }
  // A missing or null name becomes an empty member, and SelectOutbound decides whether that is
  // found.
  std::string member = body.contains("name") && body["name"].is_string()
                           ? body["name"].get<std::string>()
                           : std::string();
  auto o = s.router_->Outbound(name);
  auto* selector = dynamic_cast<outbound::group::Selector*>(o.get());
  if (selector == nullptr) co_return co_await Fail(400, "Must be a Selector");
  if (!selector->SelectOutbound(member)) {
    co_return co_await Fail(400, "Selector update error: not found");
  }
  co_await ex.NoContent();
}

// Probes one outbound within the given limit, answers, and then updates the history.
asio::awaitable<void> Routes::ProxyDelay(const std::string& name) {
  auto timeout = ParseTimeout(ex.Query("timeout"), std::numeric_limits<int16_t>::max());
  if (!timeout) co_return co_await Fail(400, "Body invalid");
  auto o = s.router_->Outbound(name);
  std::string url = TestURL(ex.Query("url"));
  // The limit is the test's own, not the request's.
  auto [ctx, cancel] =
      WithTimeout(Context(), std::chrono::milliseconds(std::max<int64_t>(*timeout, 0)));
  auto result = co_await common::urltest::URLTest(ctx, url, *o);
  cancel();
  // The context and not the result tells a timeout apart: a probe stopped by the limit answers
  // 504, one that fails earlier answers 503.
  const bool timed_out = ctx.Err().Is(ErrDeadlineExceeded());
  if (timed_out) {
    co_await Fail(504, "Timeout");
  } else if (!result.ok() || *result == 0) {
    co_await Fail(503, "An error occurred in the delay test");
  } else {
    json j = json::object();
    j["delay"] = *result;
    co_await ex.Reply(200, internal::JSONText(j));
  }
  // A timeout is passed on as an error, so Record drops the older delay whatever the probe itself
  // returned.
  Record(*s.history_, adapter::OutboundTag(*o),
         timed_out ? Result<uint16_t>(Error::New("timeout")) : result);
}

asio::awaitable<void> Routes::Groups() {
  // An array here, where Proxies answers with an object keyed by tag.
  ojson list = ojson::array();
  for (auto& o : s.router_->Outbounds()) {
    if (dynamic_cast<adapter::OutboundGroup*>(o.get()) != nullptr) {
      list.push_back(ProxyInfo(*o, s.history_.get()));
    }
  }
  ojson body = ojson::object();
  body["proxies"] = std::move(list);
  co_await ex.Reply(200, internal::JSONText(body));
}

asio::awaitable<void> Routes::Group(const std::string& name) {
  auto o = s.router_->Outbound(name);
  if (dynamic_cast<adapter::OutboundGroup*>(o.get()) == nullptr) {
    co_return co_await Fail(404, "Resource not found");
  }
  co_await ex.Reply(200, internal::JSONText(ProxyInfo(*o, s.history_.get())));
}

// Tests a whole group. A group that is a URLTestGroup runs its own test; for the others the
// members are probed here by a few workers that share one job list.
asio::awaitable<void> Routes::GroupDelay(const std::string& name) {
  auto o = s.router_->Outbound(name);
  auto* group = dynamic_cast<adapter::OutboundGroup*>(o.get());
  if (group == nullptr) co_return co_await Fail(404, "Resource not found");
  auto timeout = ParseTimeout(ex.Query("timeout"), std::numeric_limits<int32_t>::max());
  if (!timeout) co_return co_await Fail(400, "Body invalid");
  // Named, not bound: clang 14 cannot capture structured bindings. The limit runs inside the
  // request's lifetime: a client that leaves ends the test, and its probes with it.
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithTimeout(ex.ClientContext(s.serve_ctx_),
                                      std::chrono::milliseconds(std::max<int64_t>(*timeout, 0)));
  std::string url = TestURL(ex.Query("url"));

  // The group's own test gives one result for all: an error answers 504 and no partial delays are
  // sent.
  if (auto* tester = dynamic_cast<adapter::URLTestGroup*>(group)) {
    auto result = co_await tester->URLTest(ctx);
    cancel();
    if (!result.ok()) co_return co_await Fail(504, result.error().message());
    json j = json::object();
    for (const auto& [tag, delay] : *result) j[tag] = delay;
    co_return co_await ex.Reply(200, internal::JSONText(j));
  }

  // Members by real tag, each real tag once.
  struct Job {
    // The name the answer and the log use, as the group lists it.
    std::string member;
    // The key that removes duplicates and under which the history is stored.
    std::string real;
    adapter::OutboundPtr outbound;
  };
  std::vector<Job> jobs;
  std::set<std::string> seen;
  for (const auto& tag : group->All()) {
    auto member = s.router_->Outbound(tag);
    if (!member) continue;
    std::string real = adapter::OutboundTag(*member);
    // If members m1 and m2 both lead to real tag x, only m1 is probed and reported; m2 does not
    // appear in the answer.
    if (!seen.insert(real).second) continue;
    auto target = s.router_->Outbound(real);
    if (!target) continue;
    jobs.push_back({tag, real, target});
  }
  struct Shared {
    std::vector<Job> jobs;
    // Index of the next job to hand out; workers stop once it reaches the end of the list.
    size_t next = 0;
    // Workers still at work; the one that brings it to 0 wakes the waiting request.
    size_t running = 0;
    json result = json::object();
  };
  auto shared = std::make_shared<Shared>();
  shared->jobs = std::move(jobs);
  auto executor = co_await asio::this_coro::executor;
  // Serves as an event, not as a clock: it is set to never expire, and the last worker's cancel
  // ends the wait. A cancelled wait completes with an error code, which as_tuple returns as a
  // value instead of throwing.
  asio::steady_timer all_done(executor, asio::steady_timer::time_point::max());
  auto history = s.history_;
  auto logger = s.logger_;
  // Every worker runs on this request's strand, so the shared state needs no lock.
  auto worker = [shared, &all_done, ctx, url, history, logger]() -> asio::awaitable<void> {
    while (shared->next < shared->jobs.size()) {
      // The check above and this increment have no co_await between them, so two workers cannot
      // take the same job.
      Job job = shared->jobs[shared->next++];
      auto r = co_await common::urltest::URLTest(ctx, url, *job.outbound);
      if (!r.ok()) {
        if (logger) logger->Debug("outbound ", job.member, " unavailable: ", r.error());
      } else {
        if (logger) logger->Debug("outbound ", job.member, " available: ", *r, "ms");
        // Only members that answered get a key; if all of them fail, the client receives 200 with
        // an empty object.
        shared->result[job.member] = *r;
      }
      Record(*history, job.real, r);
    }
    if (--shared->running == 0) all_done.cancel();
  };
  // 25 jobs start 10 workers, 3 jobs start 3. With no jobs none starts, and the wait below must be
  // skipped because nobody would cancel the timer.
  size_t workers = std::min(kDelayTestConcurrency, shared->jobs.size());
  shared->running = workers;
  for (size_t i = 0; i < workers; ++i) asio::co_spawn(executor, worker(), asio::detached);
  if (workers > 0) {
    (void)co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  cancel();
  co_await ex.Reply(200, internal::JSONText(shared->result));
}

asio::awaitable<void> Routes::Rules() {
  ojson list = ojson::array();
  // Rules are listed in the order the router gives them.
  for (const auto& rule : s.router_->Rules()) {
    ojson r = ojson::object();
    r["type"] = rule->Type();
    r["payload"] = rule->String();
    r["proxy"] = rule->Outbound();
    list.push_back(std::move(r));
  }
  ojson body = ojson::object();
  body["rules"] = std::move(list);
  co_await ex.Reply(200, internal::JSONText(body));
}

}  // namespace tarvex::experimental::clashapi
