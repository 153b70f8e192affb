// The engine cache file: many groups storing their selection at once (an engine start with many
// selectors, or the control API switching several), and the cost of the lookups on the
// connection and DNS paths.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarvex/experimental/cachefile/cache_file.h"

namespace tarvex::experimental::cachefile {
namespace {

class TempFile {
 public:
  TempFile() {
    char tmpl[] = "/tmp/cachefile-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    option::CacheFileOptions o;
    o.path = dir_ + "/cache.db";
    o.store_rdrc = true;
    file_ = std::make_unique<CacheFile>(WithValue(Context::Background(), PathPolicy{true}), o);
    if (!file_->PreStart().ok()) std::abort();
  }
  ~TempFile() {
    file_.reset();
    std::filesystem::remove_all(dir_);
  }
  CacheFile& file() { return *file_; }

 private:
  std::string dir_;
  std::unique_ptr<CacheFile> file_;
};

// `callers` threads, started once, each doing one call per round.
class Callers {
 public:
  Callers(int callers, std::function<void(int)> call) : call_(std::move(call)) {
    for (int i = 0; i < callers; ++i) {
      threads_.emplace_back([this, i] {
        uint64_t seen = 0;
        for (;;) {
          {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return round_ != seen || stop_; });
            if (stop_) return;
            seen = round_;
          }
          call_(i);
          std::lock_guard lock(mu_);
          if (--running_ == 0) done_.notify_one();
        }
      });
    }
  }
  ~Callers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Releases every caller once and waits until all have returned.
  void Round() {
    std::unique_lock lock(mu_);
    running_ = static_cast<int>(threads_.size());
    ++round_;
    cv_.notify_all();
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::function<void(int)> call_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  uint64_t round_ = 0;
  int running_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// 1,000 concurrent StoreSelected calls per iteration; counters give the calls each write
// transaction took.
void BM_StoreSelectedConcurrent(benchmark::State& state) {
  TempFile temp;
  const int callers = static_cast<int>(state.range(0));
  uint64_t round = 0;
  Callers pool(callers, [&](int i) {
    (void)temp.file().StoreSelected("group-" + std::to_string(i),
                                    "member-" + std::to_string(round));
  });
  auto before = temp.file().BatchStats();
  for (auto _ : state) {
    ++round;
    pool.Round();
  }
  auto after = temp.file().BatchStats();
  double calls = static_cast<double>(after.first - before.first);
  double txns = static_cast<double>(after.second - before.second);
  state.counters["calls_per_txn"] = txns > 0 ? calls / txns : 0;
  state.counters["calls"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreSelectedConcurrent)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the same 1,000 calls one after another, one write transaction each.
void BM_StoreSelectedSequential(benchmark::State& state) {
  TempFile temp;
  const int calls = static_cast<int>(state.range(0));
  uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    for (int i = 0; i < calls; ++i) {
      (void)temp.file().StoreSelected("group-" + std::to_string(i),
                                      "member-" + std::to_string(round));
    }
  }
}
BENCHMARK(BM_StoreSelectedSequential)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A lookup of a stored selection among 1,000 (a selector group at start).
void BM_LoadSelected(benchmark::State& state) {
  static TempFile* temp = nullptr;
  if (state.thread_index() == 0) {
    temp = new TempFile();
    for (int i = 0; i < 1000; ++i) {
      (void)temp->file().StoreSelected("group-" + std::to_string(i), "member");
    }
  }
  std::string group = "group-" + std::to_string(state.thread_index() * 7 % 1000);
  for (auto _ : state) benchmark::DoNotOptimize(temp->file().LoadSelected(group));
  if (state.thread_index() == 0) {
    delete temp;
    temp = nullptr;
  }
}
BENCHMARK(BM_LoadSelected)->ThreadRange(1, 8)->UseRealTime();

// The DNS path: a rejected-response lookup that misses (the common case) and one that hits a
// stored entry, and a fake-IP reverse lookup in the file.
void BM_LoadRDRC(benchmark::State& state) {
  TempFile temp;
  (void)temp.file().SaveRDRC("dns-remote", "ads.example", 1);
  const bool hit = state.range(0) == 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        temp.file().LoadRDRC("dns-remote", hit ? "ads.example" : "www.example", 1));
  }
}
BENCHMARK(BM_LoadRDRC)->ArgName("hit")->Arg(0)->Arg(1);

void BM_FakeIPLoad(benchmark::State& state) {
  TempFile temp;
  auto address = *ParseAddr("198.18.0.77");
  (void)temp.file().FakeIPStore(address, "stored.example");
  for (auto _ : state) benchmark::DoNotOptimize(temp.file().FakeIPLoad(address));
}
BENCHMARK(BM_FakeIPLoad);

}  // namespace
}  // namespace tarvex::experimental::cachefile
