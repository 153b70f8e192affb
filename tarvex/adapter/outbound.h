#pragma once

// Inbound and outbound contracts.
//
// `Tag` is stable for the life of the engine instance; `Network` lists the networks carried
// ("tcp", "udp"). Dials, listens and hand-overs are called from many tasks at once and must be
// safe for that; the getters are cheap.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/dialer.h"
#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"

namespace tarvex::adapter {

// Every inbound. Service: Close, Start.
class Inbound : public Service {
 public:
  virtual std::string Tag() const = 0;
  virtual std::string Type() const = 0;
};

// An inbound that can take over a connection routed to it by another inbound's `detour`.
class InjectableInbound : public Inbound {
 public:
  virtual std::vector<std::string> Network() const = 0;
  // Both take ownership of the connection.
  virtual asio::awaitable<Status> NewConnection(Context ctx, StreamPtr conn,
                                                InboundContext metadata) = 0;
  virtual asio::awaitable<Status> NewPacketConnection(Context ctx, PacketConnPtr conn,
                                                      InboundContext metadata) = 0;
};

// Every outbound. Dialer: DialContext (context, network, destination), ListenPacket (context,
// destination); the caller owns what they return.
class Outbound : public Dialer {
 public:
  // Tags of the outbounds that must be started before this one (a detour, group members).
  virtual std::vector<std::string> Dependencies() const = 0;
  virtual std::vector<std::string> Network() const = 0;
  // Carry a routed connection; both take ownership of it and return when forwarding ends (or,
  // for an outbound that takes a relay hand-off passed to it, once the relay runs on a task of
  // its own: relay_hand_off.h).
  virtual asio::awaitable<Status> NewConnection(Context ctx, StreamPtr conn,
                                                InboundContext metadata) = 0;
  virtual asio::awaitable<Status> NewPacketConnection(Context ctx, PacketConnPtr conn,
                                                      InboundContext metadata) = 0;
  virtual std::string Tag() const = 0;
  // The type keyword (the invalid-configuration outbound answers its construction error).
  virtual std::string Type() const = 0;
};

using OutboundPtr = std::shared_ptr<Outbound>;

// The selector and URL-test groups.
class OutboundGroup : public Outbound {
 public:
  // The member tags.
  virtual std::vector<std::string> All() const = 0;
  // The selected member's tag.
  virtual std::string Now() const = 0;
};

class URLTestGroup : public OutboundGroup {
 public:
  // Tests every member now: member tag -> delay in milliseconds.
  virtual asio::awaitable<Result<std::map<std::string, uint16_t>>> URLTest(Context ctx) = 0;
};

// For a group its `Now`, otherwise its `Tag`.
std::string OutboundTag(const Outbound& outbound);

}  // namespace tarvex::adapter
