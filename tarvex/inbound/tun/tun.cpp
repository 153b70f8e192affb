/*
 * Runs a TUN device as an inbound and gives the connections its network stack finds to the router.
 * Tun::New turns the options into device options without opening anything. Start opens the device,
 * through the platform interface when there is one, and puts a stack on top with the inbound
 * itself as handler. The handler methods give each connection a log ID and metadata and wait for
 * the router. Close takes down the stack before the device and also ends the ownership cycle
 * between inbound and stack.
 */
#include "tarvex/inbound/tun/tun.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "nimbat/interface_name.h"
#include "tarvex/adapter/inbound_options.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/start_up.h"
#include "tarvex/common/taskmonitor/monitor.h"
#include "tarvex/experimental/deprecated/manager.h"
#include "tarvex/experimental/deprecated/note.h"
#include "tarvex/inbound/errors.h"
#include "tarvex/log/context.h"
#include "tarvex/option/types.h"

namespace tarvex::inbound::tun {

namespace {

using namespace std::chrono_literals;  // NOLINT(build/namespaces)

// Given to the monitor in Start, which covers opening the device and starting the stack as two
// separate steps.
constexpr auto kStepTimeout = 10s;

// The list `first` followed by the lists `more`, as one list.
template <class... L>
std::vector<IPPrefix> Merged(const option::Listable<IPPrefix>& first, const L&... more) {
  // The order is kept: the entries of `first` come first, then each further list in argument
  // order.
  std::vector<IPPrefix> out(first.begin(), first.end());
  (out.insert(out.end(), more.begin(), more.end()), ...);
  return out;
}

// The IPv4 prefixes of `prefixes` into `v4` and the IPv6 ones into `v6`, order kept.
void SplitByFamily(const std::vector<IPPrefix>& prefixes, std::vector<IPPrefix>& v4,
                   std::vector<IPPrefix>& v6) {
  for (const IPPrefix& prefix : prefixes) {
    (prefix.Addr().Is4() ? v4 : v6).push_back(prefix);
  }
}

// A boolean text as the environment gives it: 1, t, T, TRUE, true and True are true; anything
// else (the false spellings included) counts as false.
bool EnvironmentFlag(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  std::string_view v(value);
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

}  // namespace

// "1000:1999" gives start 1000 and end 1999; both sides are required. The split is at the first
// colon, so "1:2:3" leaves "2:3" to the number parser as the end.
Result<adapter::UIDRange> ParseUIDRange(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return Error::New("missing ':' in range: " + std::string(text));
  }
  if (colon == 0) return Error::New("missing range start: " + std::string(text));
  // The subtraction cannot wrap: a colon was found, so the text is not empty. A lone ":" has
  // already been reported as a missing start.
  if (colon == text.size() - 1) return Error::New("missing range end: " + std::string(text));
  auto start = option::ParseUint32Literal(text.substr(0, colon));
  if (!start.ok()) return Error::Wrap("parse range start", start.error());
  auto end = option::ParseUint32Literal(text.substr(colon + 1));
  if (!end.ok()) return Error::Wrap("parse range end", end.error());
  return adapter::UIDRange{*start, *end};
}

// Single IDs come first, each as a range of one, so 1000 becomes 1000 to 1000; the text ranges
// follow in their order. The first range that does not parse fails the whole call.
Result<std::vector<adapter::UIDRange>> BuildUIDRanges(const std::vector<uint32_t>& ids,
                                                      const std::vector<std::string>& ranges) {
  std::vector<adapter::UIDRange> out;
  out.reserve(ids.size() + ranges.size());
  for (uint32_t id : ids) out.push_back({id, id});
  for (const std::string& text : ranges) {
    TVX_ASSIGN_OR_RETURN(adapter::UIDRange range, ParseUIDRange(text));
    out.push_back(range);
  }
  return out;
}

Result<std::shared_ptr<Tun>> Tun::New(const Context& ctx, adapter::Router* router,
                                      std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                      const option::TunInboundOptions& options,
                                      std::shared_ptr<adapter::PlatformInterface> platform) {
  // The object has to be owned by a shared_ptr, because Start passes shared_from_this() to the
  // stack.
  std::shared_ptr<Tun> tun(new Tun());
  nimbat::Options& device = tun->tun_options_;

  // The general list and the two per-family lists are merged and then split again by each prefix's
  // own family. An IPv6 prefix given under inet4_address therefore still ends up among the IPv6
  // addresses. Routes and excluded routes below are treated the same way.
  SplitByFamily(Merged(options.address, options.inet4_address, options.inet6_address),
                device.inet4_address, device.inet6_address);
  SplitByFamily(
      Merged(options.route_address, options.inet4_route_address, options.inet6_route_address),
      device.inet4_route_address, device.inet6_route_address);
  SplitByFamily(Merged(options.route_exclude_address, options.inet4_route_exclude_address,
                       options.inet6_route_exclude_address),
                device.inet4_route_exclude_address, device.inet6_route_exclude_address);
  // The per-family lists are still honoured, but using any of the six is reported as deprecated,
  // with one report however many are set.
  if (!options.inet4_address.empty() || !options.inet6_address.empty() ||
      !options.inet4_route_address.empty() || !options.inet6_route_address.empty() ||
      !options.inet4_route_exclude_address.empty() ||
      !options.inet6_route_exclude_address.empty()) {
    experimental::deprecated::Report(ctx, experimental::deprecated::OptionTUNAddressX());
  }

  auto include = BuildUIDRanges(options.include_uid.items(), options.include_uid_range.items());
  if (!include.ok()) return Error::Wrap("parse include_uid_range", include.error());
  auto exclude = BuildUIDRanges(options.exclude_uid.items(), options.exclude_uid_range.items());
  if (!exclude.ok()) return Error::Wrap("parse exclude_uid_range", exclude.error());

  // The timeout is kept in whole seconds and the division drops the rest, so 90.5 seconds becomes
  // 90. An empty option takes the default instead.
  int64_t timeout = options.udp_timeout.nanoseconds() / 1'000'000'000;
  if (options.udp_timeout.IsEmpty()) timeout = kDefaultUDPTimeoutSeconds;

  tun->ctx_ = ctx;
  // The router is a plain pointer that is not owned here, so it has to outlive this inbound.
  tun->router_ = router;
  tun->logger_ = std::move(logger);
  tun->tag_ = std::move(tag);
  tun->inbound_options_ = adapter::FromOptions(options.inbound_options);
  tun->endpoint_independent_nat_ = options.endpoint_independent_nat;
  tun->udp_timeout_ = timeout;
  tun->stack_ = options.stack;
  tun->platform_interface_ = std::move(platform);
  tun->platform_options_ = options.platform.value_or(option::TunPlatformOptions());

  // May be empty at this point; Start then picks a name.
  device.name = options.interface_name;
  // Zero means "not set" for the MTU and for the two iproute2 indexes, and selects the default.
  // The two marks are asked through IsEmpty() instead.
  device.mtu = options.mtu != 0 ? options.mtu : nimbat::kDefaultMTU;
  device.gso = options.gso;
  device.auto_route = options.auto_route;
  device.iproute2_table_index = options.iproute2_table_index != 0
                                    ? options.iproute2_table_index
                                    : nimbat::kDefaultIPRoute2TableIndex;
  device.iproute2_rule_index = options.iproute2_rule_index != 0
                                   ? options.iproute2_rule_index
                                   : nimbat::kDefaultIPRoute2RuleIndex;
  device.auto_redirect_input_mark = options.auto_redirect_input_mark.IsEmpty()
                                        ? nimbat::kDefaultAutoRedirectInputMark
                                        : options.auto_redirect_input_mark.value();
  device.auto_redirect_output_mark = options.auto_redirect_output_mark.IsEmpty()
                                         ? nimbat::kDefaultAutoRedirectOutputMark
                                         : options.auto_redirect_output_mark.value();
  device.strict_route = options.strict_route;
  device.include_interface = options.include_interface.items();
  device.exclude_interface = options.exclude_interface.items();
  device.include_uid = std::move(*include);
  device.exclude_uid = std::move(*exclude);
  for (int64_t user : options.include_android_user) {
    device.include_android_user.push_back(static_cast<int>(user));
  }
  device.include_package = options.include_package.items();
  device.exclude_package = options.exclude_package.items();
  if (router != nullptr) device.interface_monitor = router->InterfaceMonitor();

  // No inbound with auto_redirect set is ever returned. Without auto_route the error names the
  // missing option; with it, the initialization error is returned.
  if (options.auto_redirect) {
    if (!options.auto_route) return Error::New("`auto_route` is required by `auto_redirect`");
    // Read for the auto-redirect's packet filter choice; this build has no auto-redirect to
    // hand it to.
    [[maybe_unused]] bool disable_nftables = EnvironmentFlag("DISABLE_NFTABLES");
    return Error::Wrap("initialize auto-redirect", ErrInvalidArgument());
  }
  return tun;
}

Tun::~Tun() = default;

// Opens the device, builds the stack over it and starts the stack. When a step after the opening
// fails, the device stays in tun_if_ and Close is what releases it.
Status Tun::Start() {
  // The name must be settled before the options are copied, because the device and the stack
  // settings both take it from tun_options_.
  if (tun_options_.name.empty()) tun_options_.name = nimbat::CalculateInterfaceName("");

  common::taskmonitor::Monitor monitor(logger_, kStepTimeout);
  monitor.Start("open tun interface");
  // Only a starting value: each branch below replaces it with a device or with its own error.
  Result<std::shared_ptr<nimbat::Tun>> opened = Error::New("no device");
  if (platform_interface_ != nullptr) {
    auto device = platform_interface_->OpenTun(nimbat::PlatformTunOptions(tun_options_),
                                               platform_options_);
    if (!device.ok()) {
      opened = device.error();
    } else if (auto packets = std::dynamic_pointer_cast<nimbat::Tun>(*device)) {
      // Both pointers share one device. Closing goes through tun_if_ alone, so the device is
      // closed once.
      platform_tun_ = *device;
      opened = std::move(packets);
    } else {
      // A device the stacks cannot read is of no use; it is closed again at once.
      (void)(*device)->Close();
      opened = Error::New("the platform's device carries no packets");
    }
  } else {
    opened = nimbat::New(tun_options_);
  }
  // Finished before the result is looked at, so the step also ends for the monitor when opening
  // failed. The stack's start below keeps the same order.
  monitor.Finish();
  if (!opened.ok()) return Error::Wrap("configure tun interface", opened.error());

  if (logger_) logger_->Trace("creating stack");
  tun_if_ = std::move(*opened);

  nimbat::StackSettings settings;
  settings.context = ctx_;
  settings.tun = tun_if_;
  settings.device_options = tun_options_;
  settings.endpoint_independent_nat = endpoint_independent_nat_;
  settings.udp_timeout = udp_timeout_;
  // From here the stack holds this inbound while tun_stack_ holds the stack, so neither can be
  // destroyed until Close lets go of the stack.
  settings.handler = shared_from_this();
  settings.logger = logger_;
  settings.bind_interface = platform_interface_ != nullptr;
  // The null check comes first, so the platform is asked only when there is one.
  settings.include_all_networks =
      platform_interface_ != nullptr && platform_interface_->IncludeAllNetworks();
  if (router_ != nullptr) settings.interface_finder = router_->InterfaceFinder();
  // The stack is stored before it is started, so Close can still reach it if its start fails.
  TVX_ASSIGN_OR_RETURN(tun_stack_, nimbat::NewStack(stack_, std::move(settings)));

  monitor.Start("initiating tun stack");
  Status started = tun_stack_->Start();
  monitor.Finish();
  if (!started.ok()) return started;

  if (logger_) logger_->Info("started at ", tun_options_.name);
  return Ok();
}

// The stack goes first, as it works on the device. A failure there does not keep the device from
// being closed, and the errors of both are joined. Both members are emptied before their Close
// calls, so a second call finds nothing to do and returns Ok.
Status Tun::Close() {
  std::vector<Error> errors;
  // The stack holds this inbound as its handler: letting go of it here ends that cycle.
  if (auto stack = std::exchange(tun_stack_, nullptr)) {
    if (Status s = stack->Close(); !s.ok()) errors.push_back(s.error());
  }
  platform_tun_.reset();
  if (auto device = std::exchange(tun_if_, nullptr)) {
    if (Status s = device->Close(); !s.ok()) errors.push_back(s.error());
  }
  if (errors.empty()) return Ok();
  return Error::Join(errors);
}

// Source and destination come from the stack's metadata; the tag, type and inbound options are the
// same for every connection of this inbound.
adapter::InboundContext Tun::Metadata(const adapter::ConnectionMetadata& upstream) const {
  adapter::InboundContext metadata;
  metadata.inbound = tag_;
  metadata.inbound_type = "tun";
  metadata.source = upstream.source;
  metadata.destination = upstream.destination;
  metadata.inbound_options = inbound_options_;
  return metadata;
}

asio::awaitable<Status> Tun::NewConnection(Context ctx, adapter::StreamPtr conn,
                                           adapter::ConnectionMetadata upstream) {
  // The new ID is put into the context first, so that the log lines here, the router and a later
  // error report all use the same one.
  ctx = log::ContextWithNewID(ctx);
  adapter::InboundContext metadata = Metadata(upstream);
  if (logger_) {
    if (upstream.protocol.empty()) {
      logger_->InfoContext(ctx, "inbound connection from ", metadata.source);
    } else {
      logger_->InfoContext(ctx, "inbound ", upstream.protocol, " connection from ",
                           metadata.source);
    }
    logger_->InfoContext(ctx, "inbound connection to ", metadata.destination);
  }
  // This needs a router, although New and Start also accept a null one. The metadata is moved away
  // here, so it has to be logged before this call.
  Status routed = co_await router_->RouteConnection(ctx, std::move(conn), std::move(metadata));
  if (!routed.ok()) NewError(ctx, routed.error());
  // A routing failure is reported through NewError and not returned, so the stack sees Ok for this
  // connection either way.
  co_return Ok();
}

// Works as NewConnection does, with a new ID, metadata and routing failures that are only
// reported, but its log lines leave out the protocol.
asio::awaitable<Status> Tun::NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                 adapter::ConnectionMetadata upstream) {
  ctx = log::ContextWithNewID(ctx);
  adapter::InboundContext metadata = Metadata(upstream);
  if (logger_) {
    logger_->InfoContext(ctx, "inbound packet connection from ", metadata.source);
    logger_->InfoContext(ctx, "inbound packet connection to ", metadata.destination);
  }
  Status routed =
      co_await router_->RoutePacketConnection(ctx, std::move(conn), std::move(metadata));
  if (!routed.ok()) NewError(ctx, routed.error());
  co_return Ok();
}

void Tun::NewError(const Context& ctx, const Error& error) {
  // The namespace is needed: a plain NewError would find this method and not the shared function.
  inbound::NewError(logger_.get(), ctx, error);
}

// Default options stand in when args carries none or none of the TUN type. A failure of Tun::New
// is returned as it is.
Result<std::shared_ptr<adapter::Inbound>> NewTun(const BuildArgs& args) {
  option::TunInboundOptions options;
  if (args.options != nullptr) {
    if (const auto* given = args.options->Get<option::TunInboundOptions>()) options = *given;
  }
  TVX_ASSIGN_OR_RETURN(std::shared_ptr<Tun> tun, Tun::New(args.ctx, args.router, args.logger,
                                                          args.tag, options, args.platform));
  return std::shared_ptr<adapter::Inbound>(std::move(tun));
}

// Makes NewTun the builder for "tun", the same type name that Metadata reports. The call is
// qualified because a plain Register would name this function itself.
TVX_START_UP void Register() { inbound::Register("tun", &NewTun); }

}  // namespace tarvex::inbound::tun
