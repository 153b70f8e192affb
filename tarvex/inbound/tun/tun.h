#pragma once

// The "tun" inbound: the traffic of a TUN device turned into connections and packet
// connections for the router.
//
// `NewTun` reads the `tun` option block into the device options of nimbat (addresses split by
// family, user-ID ranges, the defaults for zeros). `Start` names the device when no name is
// given, opens it through the engine's platform when the engine has one (the platform's device
// must also be a `nimbat::Tun`, which carries the packets), else through nimbat, whose own
// device this build refuses; then it puts the stack of the configured name on it. The stack
// hands every flow back to `NewConnection` or `NewPacketConnection`, which label it and route
// it; a routing failure goes to the inbound error policy, and the stack always sees success.
//
// This build has no auto-redirect: an inbound that asks for one fails to build.
//
// Lifecycle: `NewTun`, `Start`, `PostStart` and `Close` run on the engine's start and close
// path, one at a time. The flow callbacks run on the stack's tasks, many at once; they read
// only what `Start` has finished writing. `Close` closes the stack, then the device.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nimbat/options.h"
#include "nimbat/stack.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/platform.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/inbound/inbound.h"
#include "tarvex/log/logger.h"
#include "tarvex/option/inbound_records.h"

namespace tarvex::inbound::tun {

namespace asio = boost::asio;

// What UDP flows idle for before they end when the configuration gives no timeout.
inline constexpr int64_t kDefaultUDPTimeoutSeconds = 300;

// One user-ID range text: a start and an end joined by a colon, each an unsigned 32-bit
// integer literal (decimal, 0x, 0o or a leading 0, 0b; "_" between digits). Failures, in the
// order they are checked: "missing ':' in range: ", "missing range start: " and "missing range
// end: " followed by the text; "parse range start" or "parse range end" around the number's
// error. A start above the end is kept as given.
Result<adapter::UIDRange> ParseUIDRange(std::string_view text);

// One range per single ID of `ids` (start and end equal), then those of `ranges`, in order.
Result<std::vector<adapter::UIDRange>> BuildUIDRanges(const std::vector<uint32_t>& ids,
                                                      const std::vector<std::string>& ranges);

class Tun final : public adapter::Inbound,
                  public adapter::PostStarter,
                  public nimbat::Handler,
                  public std::enable_shared_from_this<Tun> {
 public:
  // Builds from `options` (see the header comment). Failures: "parse include_uid_range" or
  // "parse exclude_uid_range" around the range error; with `auto_redirect`, "`auto_route` is
  // required by `auto_redirect`" without `auto_route`, else "initialize auto-redirect" around
  // the invalid-argument error. The legacy per-family address keys report the "tun-address-x"
  // deprecation note through `ctx`. `router` outlives the inbound; `platform` may be null.
  static Result<std::shared_ptr<Tun>> New(const Context& ctx, adapter::Router* router,
                                          std::shared_ptr<log::ContextLogger> logger,
                                          std::string tag, const option::TunInboundOptions& options,
                                          std::shared_ptr<adapter::PlatformInterface> platform);
  ~Tun() override;

  // adapter::Inbound implementation.
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return "tun"; }
  // Fails with "configure tun interface" around the device's error, or with the stack's error
  // unchanged; a stack whose start failed is kept for `Close`.
  Status Start() override;
  // The joined errors of closing the stack and the device.
  Status Close() override;

  // adapter::PostStarter implementation: there is nothing to do without an auto-redirect.
  Status PostStart() override { return Ok(); }

  // nimbat::Handler implementation.
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::ConnectionMetadata metadata) override;
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::ConnectionMetadata metadata) override;
  // The inbound error policy with this inbound's logger.
  void NewError(const Context& ctx, const Error& error) override;

  // What `New` made of the options; the name is filled in by `Start` when none was given.
  const nimbat::Options& device_options() const { return tun_options_; }
  // Whole seconds.
  int64_t udp_timeout() const { return udp_timeout_; }
  const std::string& stack_name() const { return stack_; }
  bool endpoint_independent_nat() const { return endpoint_independent_nat_; }
  const option::TunPlatformOptions& platform_options() const { return platform_options_; }
  const adapter::InboundOptions& inbound_options() const { return inbound_options_; }

 private:
  Tun() = default;
  // The labels of a flow the stack hands over.
  adapter::InboundContext Metadata(const adapter::ConnectionMetadata& upstream) const;

  Context ctx_;
  adapter::Router* router_ = nullptr;
  std::shared_ptr<log::ContextLogger> logger_;
  std::string tag_;
  adapter::InboundOptions inbound_options_;
  nimbat::Options tun_options_;
  bool endpoint_independent_nat_ = false;
  int64_t udp_timeout_ = 0;
  std::string stack_;
  // The open device, and the platform's view of the same device when the platform opened it.
  std::shared_ptr<nimbat::Tun> tun_if_;
  std::shared_ptr<adapter::TunDevice> platform_tun_;
  std::shared_ptr<nimbat::Stack> tun_stack_;
  std::shared_ptr<adapter::PlatformInterface> platform_interface_;
  option::TunPlatformOptions platform_options_;
};

// The constructor of the inbound registry for "tun".
Result<std::shared_ptr<adapter::Inbound>> NewTun(const BuildArgs& args);

// Registers "tun" with the inbound registry (tarvex/inbound/inbound.h).
void Register();

}  // namespace tarvex::inbound::tun
