#pragma once

// The "selector" group: members of which one, chosen by hand, carries all traffic routed to
// the group. The choice is kept in the engine's cache file under the group's tag and restored
// at `Start`; a switch closes the connections dialled through the group (and, with
// `interrupt_exist_connections`, the routed ones too).
//
// Thread safety: `SelectOutbound` may run while connection tasks use the group; every operation
// reads the current member once and keeps it to its end.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/interrupt/interrupt.h"
#include "tarvex/option/outbound_records.h"
#include "tarvex/outbound/outbound.h"

namespace tarvex::outbound::group {

class Selector final : public adapter::OutboundGroup, public adapter::Service {
 public:
  // Fails with "missing tags" when `options.outbounds` is empty. The cache file is looked up in
  // `ctx` (`adapter::CacheFile` service).
  static Result<std::shared_ptr<Selector>> New(Context ctx, adapter::Router* router,
                                               std::shared_ptr<log::ContextLogger> logger,
                                               std::string tag,
                                               const option::SelectorOutboundOptions& options);

  // Resolves the members ("outbound <i> not found: <tag>"), then takes the stored choice when
  // it names a member, else `default` ("default outbound not found: <tag>"), else the first.
  Status Start() override;
  Status Close() override { return Ok(); }

  std::string Type() const override { return "selector"; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return tags_; }
  // The current member's networks; "tcp" and "udp" before `Start`.
  std::vector<std::string> Network() const override;
  // The current member's tag; the first tag before `Start`.
  std::string Now() const override;
  std::vector<std::string> All() const override { return tags_; }

  // Switches to the member `tag`: false when it is no member; true, with nothing stored or
  // closed, when it is current already.
  bool SelectOutbound(const std::string& tag);

  asio::awaitable<Result<adapter::StreamPtr>> DialContext(Context ctx, std::string_view network,
                                                          Destination destination) override;
  asio::awaitable<Result<adapter::PacketConnPtr>> ListenPacket(Context ctx,
                                                               Destination destination) override;
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override;
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override;

 private:
  Selector() = default;
  adapter::OutboundPtr Selected() const;

  Context ctx_;
  adapter::Router* router_ = nullptr;
  std::shared_ptr<log::ContextLogger> logger_;
  std::string tag_;
  std::vector<std::string> tags_;
  std::string default_tag_;
  std::map<std::string, adapter::OutboundPtr> outbounds_;  // filled by Start
  mutable std::mutex selected_mu_;
  adapter::OutboundPtr selected_;  // guarded by selected_mu_
  std::shared_ptr<common::interrupt::Group> interrupt_group_ = common::interrupt::NewGroup();
  bool interrupt_external_connections_ = false;
};

}  // namespace tarvex::outbound::group
