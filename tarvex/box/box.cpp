/*
 * Builds an engine instance from its options, brings it up in stages and takes it down again.
 * `New` fills a `Box` part by part: context and registry, log factory, router, inbounds,
 * outbounds, then the helper services. `PreStart` and `Start` run the stage methods until one
 * fails, and a failure leads through `CloseAfterFailure` into `Close`. `Close` goes on past steps
 * that return a failure and joins their errors. The flag `done_` ties these together: the first
 * close sets it, a discarded build sets it too, and the destructor closes only while it is unset.
 */
#include "tarvex/box/box.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include "tarvex/box/debug.h"
#include "tarvex/box/open_files.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/pause.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/taskmonitor/monitor.h"
#include "tarvex/experimental/servers.h"
#include "tarvex/inbound/inbound.h"
#include "tarvex/include/include.h"
#include "tarvex/log/level.h"
#include "tarvex/log/writer.h"
#include "tarvex/outbound/outbound.h"

namespace tarvex::box {

namespace {

using common::taskmonitor::Monitor;
using namespace std::chrono_literals;  // NOLINT(build/namespaces)

// Limits handed to the monitor. `Step` runs its work on the calling thread, so a step that exceeds
// its limit is reported, not cut short.
constexpr auto kStartTimeout = 10s;
constexpr auto kCloseTimeout = 5s;

// Runs a step under the monitor and wraps its failure with `text`.
template <class F>
Status Step(Monitor& monitor, const std::string& text, F&& step,
            const std::string& prefix = std::string()) {
  // `text` names the step for the monitor and, unless `prefix` is given, the error as well.
  // `Close` passes both for inbounds and outbounds: the monitor line shows the tag, the error
  // shows the index, as in "close inbound/test[1]: stuck" for an inbound tagged "in1".
  monitor.Start(text);
  Status result = step();
  monitor.Finish();
  if (!result.ok()) return Error::Wrap(prefix.empty() ? text : prefix, result.error());
  return result;
}

// An untagged entry goes by its position: an empty tag at index 3 becomes "3". That can equal a
// real tag "3" elsewhere in the list; for outbounds `StartOutbounds` refuses the clash.
std::string TagOrIndex(const std::string& tag, size_t index) {
  return tag.empty() ? std::to_string(index) : tag;
}

// The cause printed for an outbound that failed to build. Construction errors of a type may
// quote option values (passwords, keys, identifiers) and this line bypasses the log, so only
// the registry's own refusals, which name nothing but the type, are printed as they are.
std::string PrintableCause(const option::Outbound& options, const Error& error) {
  if (options.type.empty() || options.type == "shadowsocksr" ||
      !outbound::IsRegistered(options.type)) {
    return error.message();
  }
  // The full error still reaches the instance's logger, which `New` calls right after printing
  // this line.
  return "invalid " + options.type + " outbound configuration (the log has the details)";
}

// Writes straight to the descriptor, past stdio's buffer, so a caller that mixes it with `fprintf`
// flushes first to keep the order of the output.
void WriteStackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// An `exception_ptr` cannot be looked into directly, so the fault is thrown again here and caught
// by type. Anything not derived from `std::exception` has no text to offer.
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

Box::~Box() {
  if (!done_.load()) {
    // An instance dropped without `Close` is closed here; a fault inside must not end the
    // process.
    try {
      (void)Close();
    } catch (...) {
      std::fprintf(stderr, "close on destruction: %s\n",
                   FaultText(std::current_exception()).c_str());
    }
  }
  // `Close` has normally done this already, and a second call changes nothing. It matters for a
  // build that failed after registering its pool and for a close that a fault cut short before its
  // last lines.
  ReleasePool();
  // What the closed components left on the loops ends with them.
  if (own_pool_) own_pool_->Stop();
}

// A null `own_pool_` means the caller shared its pool, which stays registered. The identity check
// likewise spares a pool that somebody else has registered in the meantime. The pool object itself
// is kept: its loops run on until the destructor stops them.
void Box::ReleasePool() {
  if (!own_pool_) return;
  auto registry = RegistryFromContext(ctx_);
  if (registry && registry->Get<common::IoPool>() == own_pool_) {
    registry->Register<common::IoPool>(nullptr);
  }
}

// ---------------------------------------------------------------------------------------------
// Construction.

Result<std::unique_ptr<Box>> New(BoxOptions options) {
  // Registration comes before the first lookup of a constructor by type. Calling it again leaves
  // constructors that were replaced after an earlier call as they are.
  include::Register();
  std::unique_ptr<Box> box(new Box());
  // A failed build is discarded without being closed: nothing of it was started.
  struct Discard {
    // Declared after `box`, so on an early return it is destroyed first and sets `done_` before
    // `~Box` looks at it. Without it the destructor would call `Close` on an instance whose
    // router, log factory or logger may still be null.
    Box* box;
    ~Discard() {
      if (box != nullptr) box->done_ = true;
    }
  } discard{box.get()};
  // The start time for `Elapsed` comes from the steady clock, so a change of the system time does
  // not distort the logged seconds. The log factory gets its own base time from the log clock.
  box->created_at_ = std::chrono::steady_clock::now();
  const log::Time base_time = log::Clock::now();
  const option::Options& o = options.options;

  Context ctx = options.context;
  auto registry = RegistryFromContext(ctx);
  // A registry or pause manager brought along by the caller is used as it is; just the absent ones
  // are made.
  if (!registry) {
    registry = std::make_shared<ServiceRegistry>();
    ctx = WithRegistry(ctx, registry);
  }
  if (!registry->Get<common::PauseManager>()) {
    registry->Register<common::PauseManager>(std::make_shared<common::PauseManager>());
  }
  // The event loops of the instance's connections, unless the caller shares its own.
  if (!registry->Get<common::IoPool>()) {
    box->own_pool_ = std::make_shared<common::IoPool>(common::IoPool::DefaultSize());
    registry->Register<common::IoPool>(box->own_pool_);
  }
  // Set ahead of the first return that can fail, because `ReleasePool` finds the registry through
  // `ctx_` when a discarded instance is destroyed.
  box->ctx_ = ctx;

  const option::ExperimentalOptions experimental =
      o.experimental ? *o.experimental : option::ExperimentalOptions();
  // Called without a debug section too, then with null. The debug listener outlives an instance,
  // so the settings are applied anew by each build that gets this far.
  TVX_RETURN_IF_ERROR(ApplyDebugOptions(experimental.debug ? &*experimental.debug : nullptr));

  const bool has_platform_writer = options.platform_log_writer != nullptr;
  // A platform writer switches on the cache file and the clash API even if the configuration
  // mentions neither; default options fill in for the absent sections below.
  const bool cache_file_wanted =
      (experimental.cache_file && experimental.cache_file->enabled) || has_platform_writer;
  const bool clash_api_wanted = experimental.clash_api.has_value() || has_platform_writer;
  const bool v2ray_api_wanted = experimental.v2ray_api && !experimental.v2ray_api->listen.empty();

  log::Options log_options;
  if (o.log) {
    log_options.disabled = o.log->disabled;
    log_options.level = o.log->level;
    log_options.output = o.log->output;
    log_options.timestamp = o.log->timestamp;
    log_options.disable_color = o.log->disable_color;
  }
  auto factory = log::New(ctx, log_options, clash_api_wanted,
                          has_platform_writer ? log::DiscardWriter() : nullptr, base_time,
                          options.platform_log_writer);
  if (!factory.ok()) return Error::Wrap("create log factory", factory.error());
  box->log_factory_ = *factory;

  // The route, DNS, NTP and inbound pointers lead into `options`, a parameter of this call, so
  // they are valid only until `New` returns. Moving `components` out does not disturb `o`, which
  // refers to another member.
  route::RouterArgs router_args;
  router_args.ctx = ctx;
  router_args.log_factory = box->log_factory_;
  router_args.route = o.route ? &*o.route : nullptr;
  router_args.dns = o.dns ? &*o.dns : nullptr;
  router_args.ntp = o.ntp ? &*o.ntp : nullptr;
  router_args.inbounds = &o.inbounds;
  router_args.platform = options.platform_interface;
  router_args.components = std::move(options.components);
  auto router = route::NewRouter(router_args);
  if (!router.ok()) return Error::Wrap("parse route options", router.error());
  box->router_ = *router;

  for (size_t i = 0; i < o.inbounds.size(); ++i) {
    const auto& entry = o.inbounds[i];
    // The tag handed on is already filled in, so an untagged inbound at index 0 reports "0" from
    // here on. An inbound that fails to build ends `New`, unlike an outbound.
    std::string tag = TagOrIndex(entry.tag, i);
    auto logger = box->log_factory_->NewLogger("inbound/" + entry.type + "[" + tag + "]");
    auto inbound = inbound::New(ctx, box->router_.get(), std::move(logger), tag, entry,
                                options.platform_interface);
    if (!inbound.ok()) {
      return Error::Wrap("parse inbound[" + std::to_string(i) + "]", inbound.error());
    }
    box->inbounds_.push_back(std::move(*inbound));
  }

  for (size_t i = 0; i < o.outbounds.size(); ++i) {
    const auto& entry = o.outbounds[i];
    std::string tag = TagOrIndex(entry.tag, i);
    std::string name = "outbound/" + entry.type + "[" + tag + "]";
    auto built =
        outbound::New(ctx, box->router_.get(), box->log_factory_->NewLogger(name), tag, entry);
    if (built.ok()) {
      box->outbounds_.push_back(std::move(*built));
      continue;
    }
    // The failed entry keeps its slot and tag through a placeholder, so the outbounds after it
    // keep their indexes and with them the tags derived from position.
    std::printf("parse outbound[%zu] error: %s\n", i, PrintableCause(entry, built.error()).c_str());
    std::fflush(stdout);
    auto logger = box->log_factory_->NewLogger(name);
    logger->Error("parse outbound[", i, "]: ", built.error());
    box->outbounds_.push_back(outbound::NewInvalidConfig(std::move(logger), tag, built.error()));
  }

  if (options.platform_interface) {
    if (Status s = options.platform_interface->Initialize(ctx, box->router_.get()); !s.ok()) {
      return Error::Wrap("initialize platform interface", s.error());
    }
  }

  // A cache file already in the registry wins over building one. Either way it joins
  // `pre_services1_`, so this instance pre-starts, starts and closes it, including one the caller
  // registered. The first map is walked before the second, which puts the cache file ahead of the
  // API servers.
  if (cache_file_wanted) {
    auto cache_file = registry->Get<adapter::CacheFile>();
    if (!cache_file) {
      auto made = experimental::NewCacheFile(
          ctx, experimental.cache_file ? *experimental.cache_file : option::CacheFileOptions());
      if (!made.ok()) return Error::Wrap("create cache file", made.error());
      cache_file = *made;
      registry->Register<adapter::CacheFile>(cache_file);
    }
    box->pre_services1_["cache file"] = cache_file;
  }
  if (clash_api_wanted) {
    option::ClashAPIOptions clash =
        experimental.clash_api ? *experimental.clash_api : option::ClashAPIOptions();
    // The mode list is computed from the whole configuration and overwrites whatever the section
    // held.
    clash.mode_list = experimental::CalculateClashModeList(o);
    auto server = experimental::NewClashServer(ctx, box->router_.get(), box->log_factory_, clash);
    if (!server.ok()) return Error::Wrap("create clash api server", server.error());
    box->router_->SetClashServer(*server);
    box->pre_services2_["clash api"] = *server;
  }
  if (v2ray_api_wanted) {
    auto server = experimental::NewV2RayServer(box->log_factory_->NewLogger("v2ray-api"),
                                               *experimental.v2ray_api);
    if (!server.ok()) return Error::Wrap("create v2ray api server", server.error());
    box->router_->SetV2RayServer(*server);
    box->pre_services2_["v2ray api"] = *server;
  }
  box->logger_ = box->log_factory_->Logger();
  // From here the instance belongs to the caller. Left set, the guard would mark it as done, and
  // its first `Close` would answer "file already closed" and close nothing.
  discard.box = nullptr;
  return box;
}

// ---------------------------------------------------------------------------------------------
// Stages.

void Box::RaiseOpenFiles() {
  // The limit is the process's: raised, and a short hard limit reported, once.
  static std::once_flag once;
  // Later instances skip the whole block, so the needed number of descriptors is worked out from
  // the inbounds of the first one. Trouble here is logged and does not fail the start.
  std::call_once(once, [this] {
    auto limit = RaiseOpenFileLimit();
    if (!limit.ok()) {
      logger_->Warn(limit.error());
      return;
    }
    std::string warning = OpenFileLimitWarning(*limit, DescriptorsNeeded(inbounds_.size()));
    if (!warning.empty()) logger_->Warn(warning);
  });
}

Status Box::PreStartStage() {
  Monitor monitor(logger_, kStartTimeout);
  // Handed to the router, which asks for it when it needs a default outbound. Appending the result
  // to `outbounds_` is what gets it started and closed with the others; a failed build is reported
  // to the router as null.
  auto fallback = [this]() -> adapter::OutboundPtr {
    option::Outbound entry;
    entry.type = "direct";
    entry.tag = "direct";
    auto built = outbound::New(ctx_, router_.get(), log_factory_->NewLogger("outbound/direct"),
                               "direct", entry);
    if (!built.ok()) return nullptr;
    outbounds_.push_back(*built);
    return *built;
  };
  TVX_RETURN_IF_ERROR(router_->Initialize(inbounds_, outbounds_, fallback));
  // The log factory starts ahead of the open-file check and the services, which may log.
  TVX_RETURN_IF_ERROR(Step(monitor, "start logger", [&] { return log_factory_->Start(); }));
  RaiseOpenFiles();
  for (auto* services : {&pre_services1_, &pre_services2_}) {
    for (const auto& [name, service] : *services) {
      // Pre-starting is optional: a service takes part by also implementing `PreStarter`. Within
      // one map the order is that of the names, not of insertion.
      auto* pre_starter = dynamic_cast<adapter::PreStarter*>(service.get());
      if (pre_starter == nullptr) continue;
      TVX_RETURN_IF_ERROR(
          Step(monitor, "pre-start " + name, [&] { return pre_starter->PreStart(); }));
    }
  }
  if (Status s = router_->PreStart(); !s.ok()) return Error::Wrap("pre-start router", s.error());
  TVX_RETURN_IF_ERROR(StartOutbounds());
  return router_->Start();
}

// The inbounds come last, when router, outbounds and services are already running.
Status Box::StartStage() {
  for (auto* services : {&pre_services1_, &pre_services2_}) {
    for (const auto& [name, service] : *services) {
      if (Status s = service->Start(); !s.ok()) return Error::Wrap("start " + name, s.error());
    }
  }
  for (size_t i = 0; i < inbounds_.size(); ++i) {
    const auto& inbound = inbounds_[i];
    if (Status s = inbound->Start(); !s.ok()) {
      return Error::Wrap(
          "initialize inbound/" + inbound->Type() + "[" + TagOrIndex(inbound->Tag(), i) + "]",
          s.error());
    }
  }
  return Ok();
}

// `PostStarter` is optional for outbounds and inbounds, and those without it are passed over.
Status Box::PostStartStage() {
  for (const auto& [name, service] : post_services_) {
    if (Status s = service->Start(); !s.ok()) return Error::Wrap("start " + name, s.error());
  }
  for (const auto& outbound : outbounds_) {
    auto* post_starter = dynamic_cast<adapter::PostStarter*>(outbound.get());
    if (post_starter == nullptr) continue;
    if (Status s = post_starter->PostStart(); !s.ok()) {
      return Error::Wrap("post-start outbound/" + outbound->Tag(), s.error());
    }
  }
  TVX_RETURN_IF_ERROR(router_->PostStart());
  for (const auto& inbound : inbounds_) {
    auto* post_starter = dynamic_cast<adapter::PostStarter*>(inbound.get());
    if (post_starter == nullptr) continue;
    if (Status s = post_starter->PostStart(); !s.ok()) {
      return Error::Wrap("post-start inbound/" + inbound->Tag(), s.error());
    }
  }
  return Ok();
}

// Starts the outbounds in passes over the list, taking each one whose dependencies have all
// started. With a needing b and b needing nothing, the first pass skips a and starts b, the second
// starts a. An outbound started in a pass already counts for those after it. A pass without
// progress ends in a diagnosis.
Status Box::StartOutbounds() {
  Monitor monitor(logger_, kStartTimeout);
  const size_t n = outbounds_.size();
  std::vector<std::string> labels;
  std::map<std::string, size_t> by_label;
  for (size_t i = 0; i < n; ++i) {
    std::string label = TagOrIndex(outbounds_[i]->Tag(), i);
    // Unique labels are what lets the loops below end: `started` is a set of labels compared with
    // `n`, and two equal labels would keep its size short of `n` for good. An untagged outbound at
    // index 3 beside one tagged "3" is refused here.
    if (!by_label.emplace(label, i).second) {
      return Error::New("outbound tag " + label + " duplicated");
    }
    labels.push_back(std::move(label));
  }
  std::set<std::string> started;
  std::vector<bool> is_started(n, false);
  while (started.size() < n) {
    bool progressed = false;
    for (size_t i = 0; i < n; ++i) {
      if (is_started[i]) continue;
      bool ready = true;
      for (const auto& dependency : outbounds_[i]->Dependencies()) {
        if (started.count(dependency) == 0) {
          ready = false;
          break;
        }
      }
      if (!ready) continue;
      // Marked before the start call, and also for an outbound that is no `Service`, since others
      // may depend on it. A failing start returns at once, so the early mark misleads nobody.
      started.insert(labels[i]);
      is_started[i] = true;
      progressed = true;
      auto* service = dynamic_cast<adapter::Service*>(outbounds_[i].get());
      if (service == nullptr) continue;
      TVX_RETURN_IF_ERROR(
          Step(monitor, "initialize outbound/" + outbounds_[i]->Type() + "[" + labels[i] + "]",
               [&] { return service->Start(); }));
    }
    if (progressed) continue;

    // No outbound could start: name the cycle or the missing dependency.
    size_t current = 0;
    while (is_started[current]) ++current;
    std::vector<std::string> path{labels[current]};
    // Follows the first unmet dependency from one blocked outbound to the next. Each has one, or
    // the last pass would have started it. The path gains a new label each round, so the walk ends
    // at a repeated label or an unknown one. For a needing b, b needing c and c needing b it reads
    // "a -> b -> c -> b".
    for (;;) {
      std::string missing;
      for (const auto& dependency : outbounds_[current]->Dependencies()) {
        if (started.count(dependency) == 0) {
          missing = dependency;
          break;
        }
      }
      for (const auto& label : path) {
        if (label != missing) continue;
        std::string text = "circular outbound dependency: ";
        for (const auto& step : path) text += step + " -> ";
        return Error::New(text + missing);
      }
      auto it = by_label.find(missing);
      if (it == by_label.end()) {
        return Error::New("dependency[" + missing + "] not found for outbound[" + labels[current] +
                          "]");
      }
      path.push_back(missing);
      current = it->second;
    }
  }
  return Ok();
}

Status Box::PreStart() {
  Status s = PreStartStage();
  if (!s.ok()) {
    CloseAfterFailure(s.error(), "panic on early close: ");
    return s;
  }
  logger_->Info("Tarvex pre-started (", Elapsed(), "s)");
  return Ok();
}

Status Box::Start() {
  Status s = PreStartStage();
  // Each stage runs only if the one before succeeded, so `s` keeps the first failure.
  if (s.ok()) s = StartStage();
  if (s.ok()) s = PostStartStage();
  if (s.ok()) s = router_->Cleanup();
  if (!s.ok()) {
    CloseAfterFailure(s.error(), "panic on early start: ");
    return s;
  }
  // Created after the last step that can fail; `Close` drops it before anything else.
  pool_trimmer_ = std::make_unique<common::BufferPoolTrimmer>();
  logger_->Info("Tarvex started (", Elapsed(), "s)");
  return Ok();
}

void Box::CloseAfterFailure(const Error& stage_error, const char* fault_prefix) {
  std::exception_ptr fault;
  // Failures that `Close` returns are dropped, since the caller returns the stage's own error.
  // Only a thrown fault reaches the output below.
  try {
    (void)Close();
    return;
  } catch (...) {
    fault = std::current_exception();
  }
  // A fault inside a component's close must not hide the stage's failure, which is returned.
  std::fprintf(stderr, "%s\n", stage_error.message().c_str());
  std::fflush(stderr);
  WriteStackTrace();
  std::fprintf(stderr, "%s%s\n", fault_prefix, FaultText(fault).c_str());
  std::fflush(stderr);
}

Status Box::Close() {
  // The exchange lets exactly one caller through. A second one returns immediately, even while the
  // first is still closing.
  if (done_.exchange(true)) return ErrFileClosed();
  pool_trimmer_.reset();
  Monitor monitor(logger_, kCloseTimeout);
  // Successful steps add an empty error as well, which `Join` leaves out of the message. No
  // returned failure ends the function early, so the remaining parts still get closed.
  std::vector<Error> errors;
  // Plain loop variables: lambdas cannot capture structured bindings before C++20 in clang 14.
  for (const auto& entry : post_services_) {
    auto* service = entry.second.get();
    errors.push_back(
        Step(monitor, "close " + entry.first, [&] { return service->Close(); }).error());
  }
  for (size_t i = 0; i < inbounds_.size(); ++i) {
    const auto& inbound = inbounds_[i];
    errors.push_back(Step(
                         monitor, "close inbound/" + inbound->Type() + "[" + inbound->Tag() + "]",
                         [&] { return inbound->Close(); },
                         "close inbound/" + inbound->Type() + "[" + std::to_string(i) + "]")
                         .error());
  }
  // The outbounds in dependency order; any the router never saw (a close before its
  // initialisation) come after, so that nothing is left open.
  std::vector<adapter::OutboundPtr> to_close = router_->SortedOutboundsByDependenciesKelvane();
  std::set<adapter::Outbound*> listed;
  for (const auto& outbound : to_close) listed.insert(outbound.get());
  for (const auto& outbound : outbounds_) {
    // `insert` reports true just for an outbound not yet in the set, which keeps one from being
    // closed twice.
    if (listed.insert(outbound.get()).second) to_close.push_back(outbound);
  }
  for (size_t i = 0; i < to_close.size(); ++i) {
    const auto& outbound = to_close[i];
    auto* service = dynamic_cast<adapter::Service*>(outbound.get());
    if (service == nullptr) continue;
    // The index in the error is the position in `to_close`, which can differ from the position in
    // the configuration.
    errors.push_back(Step(
                         monitor,
                         "close outbound/" + outbound->Type() + "[" + outbound->Tag() + "]",
                         [&] { return service->Close(); },
                         "close outbound/" + outbound->Type() + "[" + std::to_string(i) + "]")
                         .error());
  }
  errors.push_back(Step(monitor, "close router", [&] { return router_->Close(); }).error());
  for (auto* services : {&pre_services1_, &pre_services2_}) {
    for (const auto& entry : *services) {
      auto* service = entry.second.get();
      errors.push_back(
          Step(monitor, "close " + entry.first, [&] { return service->Close(); }).error());
    }
  }
  monitor.Finish();
  // Closed after the other parts, because they and the monitor may log until then; for the same
  // reason it does not run under the monitor.
  if (Status s = log_factory_->Close(); !s.ok()) {
    errors.push_back(Error::Wrap("close logger", s.error()));
  }
  ReleasePool();
  return Error::Join(errors);
}

// ---------------------------------------------------------------------------------------------
// Small operations.

void Box::AddPreService(const std::string& name, std::shared_ptr<adapter::Service> service) {
  // Lands in the second map, so it is reached after the cache file. A name already present, such
  // as "clash api", has its service replaced.
  pre_services2_[name] = std::move(service);
}

void Box::AddPostService(const std::string& name, std::shared_ptr<adapter::Service> service) {
  post_services_[name] = std::move(service);
}

void Box::AddInbound(std::shared_ptr<adapter::Inbound> inbound) {
  inbounds_.push_back(std::move(inbound));
}

// Neither tag nor dependencies are checked here; `StartOutbounds` does that. An untagged outbound
// takes its index after the configured ones.
void Box::AddOutbound(adapter::OutboundPtr outbound) { outbounds_.push_back(std::move(outbound)); }

std::string Box::DiagnosticLogLevel() const {
  return std::string(log::FormatLevel(log_factory_->Level()));
}

std::string Box::Elapsed() const {
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - created_at_);
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", elapsed.count());
  return text;
}

}  // namespace tarvex::box
