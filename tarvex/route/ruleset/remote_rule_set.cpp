// Remote rule sets: downloaded through an outbound, kept in the cache file, refreshed by a task.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/common/context_asio.h"
#include "tarvex/common/httpclient/client.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/pause.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/route/ruleset/internal/rule_list.h"
#include "tarvex/route/ruleset/rule_set.h"

namespace tarvex::route::ruleset {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

constexpr auto kDefaultUpdateInterval = std::chrono::hours(24);
// Tick period after a failed first download, in place of the configured interval.
constexpr auto kRetryInterval = std::chrono::seconds(10);

std::mutex limits_mu;
DownloadLimits limits;  // guarded by limits_mu

// Uses the pool registered in the context. Without one, a fallback pool is made on first use and
// shared by later callers; it is never deleted, so its executor stays valid for the life of the
// process.
asio::any_io_executor ExecutorFrom(const Context& ctx) {
  if (auto pool = ServiceFromContext<common::IoPool>(ctx)) return pool->executor();
  static auto* pool = new common::IoPool(2);
  return pool->executor();
}

// The URL without its query and fragment, which may carry access tokens.
std::string LoggableURL(const std::string& url) {
  // Without a query or fragment, end is npos and substr takes the whole URL.
  auto end = url.find_first_of("?#");
  auto at = url.find('@');
  std::string out = url.substr(0, end);
  auto scheme = out.find("://");
  if (at != std::string::npos && scheme != std::string::npos && at < end &&
      at < out.find('/', scheme + 3)) {
    out.erase(scheme + 3, at + 1 - (scheme + 3));
  }
  return out;
}

// The download client handed out by the start context.
class DownloadClient final : public adapter::CachedHTTPClient {
 public:
  // The limits are read once here. A later SetDownloadLimits does not change an existing client;
  // only the timeout that FetchOnce puts on each request follows it.
  explicit DownloadClient(std::shared_ptr<adapter::Dialer> dialer) {
    common::httpclient::Options options;
    options.dialer = std::move(dialer);
    auto l = GetDownloadLimits();
    options.timeout = l.total_timeout;
    options.max_body_size = l.max_body_bytes;
    client_ = std::make_shared<common::httpclient::Client>(std::move(options));
  }
  void CloseIdleConnections() override { client_->CloseIdleConnections(); }
  std::shared_ptr<common::httpclient::Client> client() const { return client_; }

 private:
  std::shared_ptr<common::httpclient::Client> client_;
};

// A rule set kept up to date by downloads. StartContext picks the dialer, restores the cached copy
// and downloads at once only if no update time is known; PostStart then spawns LoopUpdate, which
// runs until its context is cancelled. The coroutines hold a shared_ptr to the set and are spawned
// on one strand, so fetches of the loop follow one another.
class RemoteRuleSet final : public internal::RuleListSet,
                            public std::enable_shared_from_this<RemoteRuleSet> {
 public:
  RemoteRuleSet(const Context& ctx, adapter::Router* router,
                std::shared_ptr<log::ContextLogger> logger, const option::RuleSet& options)
      : RuleListSet(router, std::move(logger), options.tag),
        options_(options),
        executor_(asio::make_strand(ExecutorFrom(ctx))) {
    // A child context, so that Close can stop the loop without cancelling the caller's context.
    std::tie(ctx_, cancel_) = WithCancel(ctx);
    auto interval = options.remote_options.update_interval.chrono();
    // Zero and negative intervals mean the default.
    update_interval_ = interval > std::chrono::nanoseconds::zero()
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(interval)
                           : std::chrono::milliseconds(kDefaultUpdateInterval);
    ticker_period_ = update_interval_;
    pause_manager_ = ServiceFromContext<common::PauseManager>(ctx);
  }

  Status StartContext(const Context& ctx, adapter::HTTPStartContext* start_context) override {
    cache_file_ = ServiceFromContext<adapter::CacheFile>(ctx_);
    const auto& detour = options_.remote_options.download_detour;
    if (!detour.empty()) {
      auto outbound = router_ ? router_->Outbound(detour) : nullptr;
      if (!outbound) return Error::New("download_detour not found: " + detour);
      dialer_ = outbound;
    } else {
      // No detour is named, so the router's default TCP outbound carries the download.
      if (!router_) return Error::New("missing router");
      TVX_ASSIGN_OR_RETURN(auto outbound, router_->DefaultOutbound("tcp"));
      dialer_ = outbound;
    }
    if (cache_file_) {
      if (auto saved = cache_file_->LoadRuleSet(tag_)) {
        // Restored bytes take the same way as downloaded ones, callbacks included. Content that
        // does not load fails the start.
        if (auto s = LoadBytes(saved->content); !s.ok()) {
          return Error::Wrap("restore cached rule-set", s.error());
        }
        std::lock_guard lock(mu_);
        last_updated_ = saved->last_updated;
        last_etag_ = saved->last_etag;
      }
    }
    ticker_period_ = update_interval_;
    // The default time_point means that no content has been loaded yet, from the cache or the
    // network.
    if (LastUpdated() == Clock::time_point{}) {
      // The calling thread blocks in get() until the fetch on executor_ has ended, so StartContext
      // must not be called from that strand. The fetch runs under the start's context, not ctx_.
      auto fetch = asio::co_spawn(executor_, FetchOnce(shared_from_this(), ctx, start_context),
                                  asio::use_future);
      Status s = fetch.get();
      if (!s.ok()) {
        if (logger_) logger_->Error("initial rule-set: ", tag_, ": ", s.error());
        // The start still succeeds, with no rules loaded, and the loop ticks at the short period.
        ticker_period_ = std::chrono::milliseconds(kRetryInterval);
      }
    }
    return Ok();
  }

  // The coroutine owns a shared_ptr to the set, so a started set is freed only after the loop has
  // ended; dropping the other references is not enough. Close cancels the context that the loop
  // waits on.
  Status PostStart() override {
    asio::co_spawn(executor_, LoopUpdate(shared_from_this()), asio::detached);
    return Ok();
  }

  adapter::RuleSetCallbackHandle RegisterCallback(adapter::RuleSetUpdateCallback cb) override {
    std::lock_guard lock(callback_mu_);
    // The increment comes first, so handles start at 1.
    auto handle = ++next_handle_;
    callbacks_.emplace(handle, std::move(cb));
    return handle;
  }
  void UnregisterCallback(adapter::RuleSetCallbackHandle handle) override {
    std::lock_guard lock(callback_mu_);
    callbacks_.erase(handle);
  }

  Status Close() override {
    DropRules();
    cancel_();
    return Ok();
  }

 private:
  Clock::time_point LastUpdated() {
    std::lock_guard lock(mu_);
    return last_updated_;
  }

  Status LoadBytes(std::span<const uint8_t> content) {
    TVX_RETURN_IF_ERROR(LoadContent(content, options_.format, /*allow_empty_format=*/false));
    std::vector<adapter::RuleSetUpdateCallback> callbacks;
    {
      std::lock_guard lock(callback_mu_);
      // Copied so that the callbacks run without callback_mu_ held and may themselves register or
      // unregister without a deadlock.
      for (const auto& [handle, cb] : callbacks_) callbacks.push_back(cb);
    }
    for (const auto& cb : callbacks) cb(*this);
    return Ok();
  }

  static asio::awaitable<Status> FetchOnce(std::shared_ptr<RemoteRuleSet> self, Context ctx,
                                           adapter::HTTPStartContext* start_context) {
    const auto& url = self->options_.remote_options.url;
    if (self->logger_) {
      self->logger_->Debug("updating rule-set ", self->tag_, " from URL: ", LoggableURL(url));
    }
    std::shared_ptr<common::httpclient::Client> client;
    if (start_context) {
      auto cached =
          start_context->HTTPClient(self->options_.remote_options.download_detour, self->dialer_);
      if (auto dc = std::dynamic_pointer_cast<DownloadClient>(cached)) client = dc->client();
    }
    if (!client) {
      // Reached without a start context, or when that gave no DownloadClient. The client is made
      // once and kept for later updates.
      if (!self->client_) self->client_ = DownloadClient(self->dialer_).client();
      client = self->client_;
    }
    common::httpclient::Request request;
    request.url = url;
    std::string etag;
    {
      std::lock_guard lock(self->mu_);
      etag = self->last_etag_;
    }
    // Lets the server answer 304 without a body when the content still carries this ETag.
    if (!etag.empty()) request.headers.push_back({"If-None-Match", etag});
    // Bound here as well, whichever client serves the request.
    auto [request_ctx, cancel] = WithTimeout(ctx, GetDownloadLimits().total_timeout);
    auto response = co_await client->Do(request_ctx, std::move(request));
    cancel();
    if (!response.ok()) co_return response.error();
    if (response->status == 200) {
      std::vector<uint8_t> body(response->body.begin(), response->body.end());
      // The body is loaded before its ETag and time are stored. Were the ETag stored first, a body
      // that fails to decode could be followed by a 304, and its rules would never be loaded.
      if (auto s = self->LoadBytes(body); !s.ok()) co_return s;
      adapter::SavedRuleSet saved;
      {
        std::lock_guard lock(self->mu_);
        auto new_etag = response->Get("Etag");
        if (!new_etag.empty()) self->last_etag_ = new_etag;
        self->last_updated_ = Clock::now();
        saved.content = std::move(body);
        saved.last_updated = self->last_updated_;
        saved.last_etag = self->last_etag_;
      }
      if (self->cache_file_) {
        // A failed cache write is only logged, since the new rules are already in use.
        if (auto s = self->cache_file_->SaveRuleSet(self->tag_, saved); !s.ok() && self->logger_) {
          self->logger_->Error("save rule-set cache: ", s.error());
        }
      }
      if (self->logger_) self->logger_->Info("updated rule-set ", self->tag_);
      co_return Ok();
    }
    // Not modified: the rules stay and only the update time moves, in memory and in the cached
    // copy, so that a restart measures the age from this check.
    if (response->status == 304) {
      Clock::time_point now = Clock::now();
      {
        std::lock_guard lock(self->mu_);
        self->last_updated_ = now;
      }
      if (self->cache_file_) {
        if (auto saved = self->cache_file_->LoadRuleSet(self->tag_)) {
          saved->last_updated = now;
          if (auto s = self->cache_file_->SaveRuleSet(self->tag_, *saved); !s.ok()) {
            if (self->logger_) self->logger_->Error("save rule-set updated time: ", s.error());
            co_return Ok();
          }
        }
      }
      if (self->logger_) self->logger_->Info("update rule-set ", self->tag_, ": not modified");
      co_return Ok();
    }
    // Any status but 200 and 304 counts as a failed attempt and leaves rules, ETag and time alone.
    co_return Error::New("unexpected status: " + response->Status());
  }

  // Called after the fetches of LoopUpdate, not after the first one in StartContext. A failure
  // keeps the current rules and tick period. After a success an unreferenced set drops its rules,
  // while for a referenced one a success inside the loop restores the configured interval and so
  // ends the short retries.
  void AfterAttempt(const Status& s, bool in_loop) {
    if (!s.ok()) {
      if (logger_) logger_->Error("fetch rule-set ", tag_, ": ", s.error());
      return;
    }
    if (Refs() == 0) {
      DropRules();
    } else if (in_loop) {
      ticker_period_ = update_interval_;
    }
  }

  static asio::awaitable<void> LoopUpdate(std::shared_ptr<RemoteRuleSet> self) {
    Context ctx = self->ctx_;
    // Catches up at once when the content is older than the interval. With 24 hours, a copy from
    // 30 hours ago is fetched now; one from 5 hours ago waits a full 24 hours from here, not the
    // remaining 19.
    if (Clock::now() - self->LastUpdated() > self->update_interval_) {
      Status s = co_await FetchOnce(self, ctx, nullptr);
      self->AfterAttempt(s, false);
    }
    for (;;) {
      // The timeout serves as a timer that cancelling ctx also ends; the check of ctx below tells
      // the two apart. The period is loaded anew each round, so a change counts from the next
      // tick.
      auto [tick, cancel] = WithTimeout(ctx, self->ticker_period_.load());
      (void)co_await common::Wait(tick);
      cancel();
      if (ctx.Done()) co_return;
      if (self->pause_manager_) {
        // During a pause the update is held back here, not skipped, and runs once the wait ends.
        Status active = co_await common::AsyncWaitActive(*self->pause_manager_, ctx);
        if (!active.ok()) co_return;
      }
      Status s = co_await FetchOnce(self, ctx, nullptr);
      self->AfterAttempt(s, true);
    }
  }

  const option::RuleSet options_;
  asio::strand<asio::any_io_executor> executor_;
  Context ctx_;
  CancelFunc cancel_;
  std::chrono::milliseconds update_interval_;
  // Written by StartContext on the caller's thread and by AfterAttempt within the loop.
  std::atomic<std::chrono::milliseconds> ticker_period_;
  std::shared_ptr<common::PauseManager> pause_manager_;
  std::shared_ptr<adapter::CacheFile> cache_file_;
  std::shared_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<common::httpclient::Client> client_;  // used on executor_ only

  std::mutex mu_;
  Clock::time_point last_updated_;  // guarded by mu_
  std::string last_etag_;           // guarded by mu_

  std::mutex callback_mu_;
  adapter::RuleSetCallbackHandle next_handle_ = 0;                                      // guarded
  std::map<adapter::RuleSetCallbackHandle, adapter::RuleSetUpdateCallback> callbacks_;  // guarded
};

}  // namespace

// Returns a copy, so the caller can read it without the lock.
DownloadLimits GetDownloadLimits() {
  std::lock_guard lock(limits_mu);
  return limits;
}

void SetDownloadLimits(DownloadLimits l) {
  std::lock_guard lock(limits_mu);
  limits = l;
}

// FetchOnce recognises clients of this factory by a cast to DownloadClient; for a client of
// another type it falls back to its own.
adapter::HTTPClientFactory DownloadClientFactory() {
  return [](std::shared_ptr<adapter::Dialer> dialer) -> std::shared_ptr<adapter::CachedHTTPClient> {
    return std::make_shared<DownloadClient>(std::move(dialer));
  };
}

// Only constructs the set; the cache, the download and errors such as an unknown detour come with
// StartContext.
std::shared_ptr<adapter::RuleSet> NewRemoteRuleSet(const Context& ctx, adapter::Router* router,
                                                   std::shared_ptr<log::ContextLogger> logger,
                                                   const option::RuleSet& options) {
  return std::make_shared<RemoteRuleSet>(ctx, router, std::move(logger), options);
}

Result<std::shared_ptr<adapter::RuleSet>> NewRuleSet(const Context& ctx, adapter::Router* router,
                                                     std::shared_ptr<log::ContextLogger> logger,
                                                     const option::RuleSet& options) {
  if (options.type.empty() || options.type == option::kRuleSetTypeLocal ||
      options.type == option::kRuleSetTypeInline) {
    return NewLocalRuleSet(ctx, router, std::move(logger), options);
  }
  if (options.type == option::kRuleSetTypeRemote) {
    return NewRemoteRuleSet(ctx, router, std::move(logger), options);
  }
  return Error::New("unknown rule-set type: " + options.type);
}

}  // namespace tarvex::route::ruleset
