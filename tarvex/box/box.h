#pragma once

// The engine instance: built from one engine configuration, started in stages, closed as a
// whole.
//
//   auto box = tarvex::box::New(options);        // builds; starts nothing
//   if (!box.ok()) ... box.error().message()      // "parse inbound[0]: unknown inbound type: foo"
//   Status s = (*box)->Start();                   // pre-start, start, post-start, clean-up
//   ...
//   (*box)->Close();                              // once; a second call: "file already closed"
//
// Stages: pre-start (router initialisation, log factory, pre-start services, router pre-start,
// outbounds in dependency order, router start), start (services, inbounds), post-start
// (post-start services, outbounds, router, inbounds). Close: post-start services, inbounds,
// outbounds in dependency order, router, services, log factory. Slow steps log "<step> take
// too much time to finish!" (10 s for pre-start and the outbounds, 5 s for close) and go on.
//
// Concurrency: the owner serialises `New`, `Start` and `Close`; `Close` may come from any thread,
// and of two concurrent calls exactly one closes. `AddPreService`, `AddPostService`,
// `AddInbound` and `AddOutbound` are for the time between `New` and `Start`.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/lifecycle.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/platform.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/include/components.h"
#include "tarvex/log/factory.h"
#include "tarvex/log/writer.h"
#include "tarvex/option/options.h"
#include "tarvex/route/router.h"

namespace tarvex::common {
class IoPool;
}  // namespace tarvex::common

namespace tarvex::box {

struct BoxOptions {
  option::Options options;
  // The parent context; the background context when left as it is.
  Context context;
  // The host's platform; may be null.
  std::shared_ptr<adapter::PlatformInterface> platform_interface;
  // Receives every log line; may be null.
  std::shared_ptr<log::PlatformWriter> platform_log_writer;
  // The router's parts; `include::DefaultComponents()` unless replaced.
  route::Components components = include::DefaultComponents();
};

class Box {
 public:
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // The pre-start stage alone ("Tarvex pre-started (<s>s)"); an alternative to `Start`.
  Status PreStart();
  // All stages and the router's clean-up; logs "Tarvex started (<s>s)" with the seconds since
  // `New` began, two decimals. On failure the instance closes itself and the stage's failure is
  // returned.
  Status Start();
  // Closes everything once; a second call fails with "file already closed" and touches nothing.
  // The failures of all steps joined.
  Status Close();

  std::shared_ptr<adapter::Router> Router() const { return router_; }
  void AddPreService(const std::string& name, std::shared_ptr<adapter::Service> service);
  void AddPostService(const std::string& name, std::shared_ptr<adapter::Service> service);
  void AddInbound(std::shared_ptr<adapter::Inbound> inbound);
  void AddOutbound(adapter::OutboundPtr outbound);
  std::shared_ptr<log::ContextLogger> GetLogger() const { return logger_; }
  // The log factory's level as a name: "panic" ... "trace", "unknown" for other values.
  std::string DiagnosticLogLevel() const;

  // The instance context (with its service registry and pause manager).
  const Context& context() const { return ctx_; }
  // The outbounds in configuration order (the fallback appended when one was made).
  const std::vector<adapter::OutboundPtr>& outbounds() const { return outbounds_; }

 private:
  friend Result<std::unique_ptr<Box>> New(BoxOptions options);
  using ServiceMap = std::map<std::string, std::shared_ptr<adapter::Service>>;

  Box() = default;
  Status PreStartStage();
  Status StartStage();
  Status PostStartStage();
  Status StartOutbounds();
  // Raises the soft limit of open files to the hard limit, warning when the hard limit is
  // short of what the configuration needs.
  void RaiseOpenFiles();
  // Closes after a failed stage; a fault inside the close is reported on standard error.
  void CloseAfterFailure(const Error& stage_error, const char* fault_prefix);
  std::string Elapsed() const;
  // Takes the pool this instance made out of the registry, so a later instance on the same
  // registry makes its own.
  void ReleasePool();

  // The event loops, when this instance made them: stopped when it is destroyed, and
  // destroyed last, after every part whose sockets and timers live on them.
  std::shared_ptr<common::IoPool> own_pool_;
  Context ctx_;
  std::chrono::steady_clock::time_point created_at_;
  std::shared_ptr<route::Router> router_;
  std::vector<std::shared_ptr<adapter::Inbound>> inbounds_;
  std::vector<adapter::OutboundPtr> outbounds_;
  // Gives the buffer pools' and the heap's idle memory back while the instance runs.
  std::unique_ptr<common::BufferPoolTrimmer> pool_trimmer_;
  std::shared_ptr<log::ObservableFactory> log_factory_;
  std::shared_ptr<log::ContextLogger> logger_;
  ServiceMap pre_services1_;
  ServiceMap pre_services2_;
  ServiceMap post_services_;
  std::atomic<bool> done_{false};
};

// Builds an instance from `options`; starts nothing. Failures: "create log factory: ...",
// "parse route options: ...", "parse inbound[i]: ...", "initialize platform interface: ...",
// "create cache file: ...", "create clash api server: ...", "create v2ray api server: ...", and
// the debug listener's refusal of a non-loopback address. An outbound that fails to build does
// not fail `New`: one line "parse outbound[i] error: <cause>" goes to standard output and an
// invalid-configuration outbound takes its place.
Result<std::unique_ptr<Box>> New(BoxOptions options);

}  // namespace tarvex::box
