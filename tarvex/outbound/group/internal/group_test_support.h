/*
 * The pieces here let a group run without a real engine. A test puts TestOutbound members behind a
 * router, hands the group the context from Env and a Logger, and drives its coroutines from the
 * test thread with Run. Dials then happen on the pool's threads, so the switches and counters of
 * TestOutbound are atomics, and Logger and MemoryCache lock a mutex. Background work that no call
 * waits for is observed by polling with Eventually.
 */
#pragma once

// For tests only: member outbounds that dial loopback, a logger that keeps its lines, an
// in-memory cache file, and an engine-like context with an I/O pool, a pause manager and a
// URL-test history.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/pause.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/urltest/urltest.h"
#include "tarvex/log/logger.h"

namespace tarvex::outbound::group::testing {

namespace asio = boost::asio;

// Dials 127.0.0.1 at `port` (or, with port 0, at the destination's port) unless `fail` is set.
class TestOutbound : public adapter::Outbound {
 public:
  // The default networks include "udp", so a group will pick such a member for UDP although
  // ListenPacket refuses. Pass {"tcp"} to get a member that UDP selection skips.
  TestOutbound(std::string tag, uint16_t port, std::string type = "direct",
               std::vector<std::string> network = {"tcp", "udp"})
      : port(port), tag_(std::move(tag)), type_(std::move(type)), network_(std::move(network)) {}

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context, std::string_view,
                                                          Destination destination) override {
    // Counted before the `fail` check, so refused attempts are in `dials` too.
    ++dials;
    if (fail.load()) {
      co_return Error::Wrap("dial " + tag_,
                            Error::FromCode(std::make_error_code(std::errc::connection_refused)));
    }
    uint16_t p = port.load() != 0 ? port.load() : destination.port;
    auto conn = co_await adapter::DialTcp(co_await asio::this_coro::executor,
                                          Destination(IPAddr::V4(127, 0, 0, 1), p));
    if (!conn.ok()) co_return conn.error();
    co_return adapter::StreamPtr(*conn);
  }
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context, Destination) override {
    co_return Error::New("no packets here");
  }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::vector<std::string> Network() const override { return network_; }
  asio::awaitable<Status> NewConnection(Context, adapter::StreamPtr,
                                        adapter::InboundContext) override {
    co_return Ok();
  }
  asio::awaitable<Status> NewPacketConnection(Context, adapter::PacketConnPtr,
                                              adapter::InboundContext) override {
    co_return Ok();
  }
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return type_; }

  // Atomics, because a test changes them from its own thread while pool threads may be dialling.
  std::atomic<uint16_t> port;
  std::atomic<bool> fail{false};
  std::atomic<int> dials{0};

 private:
  std::string tag_, type_;
  std::vector<std::string> network_;
};

class Logger final : public log::ContextLogger {
 public:
  // The base is constructed before `gate_`, so only the address of `gate_` may be used at this
  // point, not its value.
  Logger() : log::ContextLogger(&gate_) {}

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts lines, not occurrences: a line holding the needle twice adds one. The search runs on
  // the copy from Lines, so writers are not held up by it.
  size_t Count(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 protected:
  void Write(const Context*, log::Level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(message));
  }

 private:
  std::atomic<int> gate_{log::kLevelTrace};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Keeps the selections only; everything else is refused or empty.
class MemoryCache final : public adapter::CacheFile {
 public:
  // An empty result stands for "nothing stored", which is how a group tells a missing choice from
  // a saved one.
  std::string LoadSelected(const std::string& group) override {
    std::lock_guard lock(mu);
    ++loads;
    auto it = selected.find(group);
    return it == selected.end() ? "" : it->second;
  }
  Status StoreSelected(const std::string& group, const std::string& tag) override {
    std::lock_guard lock(mu);
    // Raised before the failure switch is looked at, so a refused store is counted as well, while
    // `selected` keeps its old value.
    ++stores;
    if (fail_store) return Error::New("disk full");
    selected[group] = tag;
    return Ok();
  }

  Status Start() override { return Ok(); }
  Status Close() override { return Ok(); }
  Status PreStart() override { return Ok(); }
  std::optional<bool> LoadGroupExpand(const std::string&) override { return std::nullopt; }
  std::string LoadMode() override { return ""; }
  bool LoadRDRC(const std::string&, const std::string&, uint16_t) override { return false; }
  std::optional<adapter::SavedRuleSet> LoadRuleSet(const std::string&) override {
    return std::nullopt;
  }
  Status SaveRDRC(const std::string&, const std::string&, uint16_t) override { return Ok(); }
  void SaveRDRCAsync(const std::string&, const std::string&, uint16_t,
                     std::shared_ptr<log::ContextLogger>) override {}
  Status SaveRuleSet(const std::string&, const adapter::SavedRuleSet&) override { return Ok(); }
  bool StoreFakeIP() override { return false; }
  Status StoreGroupExpand(const std::string&, bool) override { return Ok(); }
  Status StoreMode(const std::string&) override { return Ok(); }
  bool StoreRDRC() override { return false; }
  std::optional<std::string> FakeIPLoad(const IPAddr&) override { return std::nullopt; }
  std::optional<IPAddr> FakeIPLoadDomain(const std::string&, bool) override { return std::nullopt; }
  std::optional<adapter::FakeIPMetadata> FakeIPMetadata() override { return std::nullopt; }
  Status FakeIPReset() override { return Ok(); }
  Status FakeIPSaveMetadata(const adapter::FakeIPMetadata&) override { return Ok(); }
  void FakeIPSaveMetadataAsync(const adapter::FakeIPMetadata&) override {}
  Status FakeIPStore(const IPAddr&, const std::string&) override { return Ok(); }
  void FakeIPStoreAsync(const IPAddr&, const std::string&,
                        std::shared_ptr<log::ContextLogger>) override {}

  // Public so that tests can seed and inspect the maps directly. A test that does so without
  // taking `mu` must be sure that no group call is running at that moment.
  std::mutex mu;
  std::map<std::string, std::string> selected;
  int loads = 0, stores = 0;
  bool fail_store = false;
};

// An engine-like context.
struct Env {
  // The field initialisers have run by now, so every service exists before it is registered. The
  // context is made last, from the filled registry.
  Env() {
    // Not owned by the registry: a task that holds the last reference to a context must not
    // destroy the pool from one of its own threads.
    registry->Register(std::shared_ptr<common::IoPool>(std::shared_ptr<void>(), pool.get()));
    registry->Register(pause);
    registry->Register(history);
    ctx = WithRegistry(Context(), registry);
  }
  // Keep `pool` as the first field. Fields are destroyed in reverse order, so the context and the
  // registry, which hold only the pool's address, go before the pool does.
  std::shared_ptr<common::IoPool> pool = std::make_shared<common::IoPool>(4);
  std::shared_ptr<common::PauseManager> pause = std::make_shared<common::PauseManager>();
  std::shared_ptr<common::urltest::HistoryStorage> history =
      std::make_shared<common::urltest::HistoryStorage>();
  std::shared_ptr<ServiceRegistry> registry = std::make_shared<ServiceRegistry>();
  Context ctx;
};

// Blocks the calling thread until the task is done, so the task may refer to locals of the test.
// An exception thrown by the task comes out of get() here. Calling it from a pool thread would tie
// up that thread for the whole wait.
template <class T>
T Run(Env& env, asio::awaitable<T> task) {
  return asio::co_spawn(env.pool->MakeStrand(), std::move(task), asio::use_future).get();
}

// Waits up to `limit` for `pred`.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Uses the steady clock, so a change of the wall clock cannot cut the wait short. With a limit
  // of 25 ms the predicate runs at about 0, 10 and 20 ms.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline. It makes the predicate run at least once even with a limit
  // of zero, and it catches a change that came during the final sleep.
  return pred();
}

}  // namespace tarvex::outbound::group::testing
