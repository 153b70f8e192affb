// The live streams (logs, traffic, memory, connections) and the closing of connections.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "tarvex/common/context_asio.h"
#include "tarvex/experimental/clashapi/internal/api.h"
#include "tarvex/log/level.h"

namespace tarvex::experimental::clashapi {

namespace {

// The three records are written in their fields' order.
using ojson = nlohmann::ordered_json;

// Waits `period`; false when the server closed meanwhile.
asio::awaitable<bool> Sleep(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  // as_tuple delivers a cancelled wait as an error code instead of an exception, so callers can
  // end their loops with a plain co_return.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

// Subscribes to the log and streams each entry that passes the level filter as a JSON object. A
// bad level gets 400; a missing log factory or a failed subscription gets an empty reply.
asio::awaitable<void> Routes::Logs() {
  std::string name = ex.HasQuery("level") ? ex.Query("level") : "info";
  auto level = log::ParseLevel(name);
  if (!level.ok()) co_return co_await Fail(400, "Body invalid");
  if (!s.log_factory_) co_return co_await ex.NoContent();
  auto subscription = s.log_factory_->Subscribe();
  if (!subscription.ok()) co_return co_await ex.NoContent();
  // Ends the subscription on every way out of the coroutine, exceptions included. It is declared
  // after `subscription`, so it is destroyed first and its pointer is still valid then.
  struct Unsubscribe {
    log::ObservableFactory* factory;
    const log::Subscription* sub;
    ~Unsubscribe() { factory->UnSubscribe(*sub); }
  } unsubscribe{s.log_factory_.get(), &*subscription};
  const log::Level wanted = *level;
  auto queue = subscription->queue;
  Context done = s.serve_ctx_;
  auto produce = [queue, wanted, done](internal::Exchange::Send send) -> asio::awaitable<void> {
    for (;;) {
      // An empty result ends the stream, and passing `done` lets the wait end with the server's
      // serving context.
      auto entry = co_await common::AsyncPop(*queue, done);
      if (!entry) co_return;
      // The wanted level itself passes; only levels numbered above it are dropped.
      if (entry->level > wanted) continue;
      ojson j = ojson::object();
      j["type"] = std::string(log::FormatLevel(entry->level));
      j["payload"] = entry->message;
      if (!co_await send(internal::JSONText(j))) co_return;
    }
  };
  co_await ex.Stream(produce);
}

asio::awaitable<void> Routes::Traffic() {
  auto manager = s.traffic_;
  auto produce = [manager](internal::Exchange::Send send) -> asio::awaitable<void> {
    // The baseline is read before the first wait, so the first record covers bytes since the
    // stream began and not the whole total.
    auto [up, down] = manager->Total();
    for (;;) {
      if (!co_await Sleep(std::chrono::seconds(1))) co_return;
      auto [u, d] = manager->Total();
      ojson j = ojson::object();
      // Each record holds the change since the previous one: upload totals of 1000, 1500 and 1800
      // are sent as 500 and then 300.
      j["up"] = u - up;
      j["down"] = d - down;
      up = u;
      down = d;
      if (!co_await send(j.dump())) co_return;
    }
  };
  co_await ex.Stream(produce);
}

asio::awaitable<void> Routes::Memory() {
  auto manager = s.traffic_;
  auto produce = [manager](internal::Exchange::Send send) -> asio::awaitable<void> {
    bool first = true;
    for (;;) {
      if (!co_await Sleep(std::chrono::seconds(1))) co_return;
      // The first record reports 0 without taking a snapshot; later ones take a fresh one, which
      // also updates the figure Memory() returns.
      uint64_t inuse = first ? 0 : manager->TakeSnapshot().memory;
      first = false;
      ojson j = ojson::object();
      j["inuse"] = inuse;
      j["oslimit"] = 0;
      if (!co_await send(j.dump())) co_return;
    }
  };
  co_await ex.Stream(produce);
}

asio::awaitable<void> Routes::Connections() {
  // A plain request gets one snapshot and ends; only a WebSocket upgrade is streamed, and only
  // there is the interval read.
  if (!ex.IsWebSocketUpgrade()) {
    co_return co_await ex.Reply(200, s.traffic_->TakeSnapshot().MarshalJSON());
  }
  int64_t interval = 1000;
  std::string text = ex.Query("interval");
  if (!text.empty()) {
    // The number must use up the whole text, so "500ms" is refused although it starts with valid
    // digits. Without the parameter the period stays at 1000 ms.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), interval);
    // A zero or negative period would spin: it counts as a bad interval.
    if (ec != std::errc() || end != text.data() + text.size() || interval <= 0) {
      co_return co_await Fail(400, "Body invalid");
    }
  }
  auto manager = s.traffic_;
  auto produce = [manager, interval](internal::Exchange::Send send) -> asio::awaitable<void> {
    for (;;) {
      // Sending comes before waiting, so the client gets its first list at once.
      if (!co_await send(manager->TakeSnapshot().MarshalJSON())) co_return;
      if (!co_await Sleep(std::chrono::milliseconds(interval))) co_return;
    }
  };
  co_await ex.Stream(produce);
}

asio::awaitable<void> Routes::CloseAllConnections() {
  // The snapshot owns its own pointers, so trackers that leave the manager while being closed do
  // not disturb this loop. Trackers of type "dns" are not in a snapshot and stay open.
  for (const auto& tracker : s.traffic_->TakeSnapshot().connections) (void)tracker->Close();
  if (s.router_ != nullptr) (void)s.router_->ResetNetwork();
  co_await ex.NoContent();
}

asio::awaitable<void> Routes::CloseConnection(const std::string& id) {
  // Text that does not parse becomes a UUID without version bits, which NewUUID cannot produce.
  // The reply is the same whether or not a connection was found.
  auto wanted = trafficontrol::ParseUUID(id).value_or(trafficontrol::UUID{});
  for (const auto& tracker : s.traffic_->TakeSnapshot().connections) {
    if (tracker->Metadata().id == wanted) {
      (void)tracker->Close();
      break;
    }
  }
  co_await ex.NoContent();
}

}  // namespace tarvex::experimental::clashapi
