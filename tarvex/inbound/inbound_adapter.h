#pragma once

// The listener base that every listening inbound builds on: the TCP listener and its accept
// loop (one task per accepted connection, on the loop of the engine's I/O pool that the
// connection was given, where its outbound side and relay run too), the UDP socket with
// its receive loop and its single writer task, the per-connection log ID, log lines and
// metadata, the error policy, the system-proxy switch and the close order.
//
// Lifecycle: construct (nothing opened), `Start` once, `Close` once. `Close` sets the shutdown
// flag, switches the system proxy back, closes the sockets and returns at once; the loops end
// on their own shortly after, and connections already handed on live on under the router.
// The loops and connection tasks hold the inbound (shared ownership), so it outlives them.
//
// Executors: sockets and loops run on the engine's I/O pool, found as the `common::IoPool`
// service of the context's registry (else a process-wide pool of this package).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "tarvex/adapter/deadline.h"
#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/relay_hand_off.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/settings/system_proxy.h"
#include "tarvex/common/udpnat/udp_nat.h"
#include "tarvex/inbound/inbound.h"
#include "tarvex/option/listen.h"

namespace tarvex::inbound {

namespace asio = boost::asio;

// The size of the UDP receive buffers.
inline constexpr size_t kUDPBufferSize = 16384;
// The control-data buffer of the receive loops that read it.
inline constexpr size_t kOOBBufferSize = 1024;

// One received datagram (the UDP NAT table's record).
using common::udpnat::Packet;

// A child of `ctx` carrying the authenticated user name (or the SOCKS 4 user ID, possibly
// empty) of a connection; `UserFromContext` gives it back, or null when none was stored.
Context ContextWithUser(const Context& ctx, std::string user);
const std::string* UserFromContext(const Context& ctx);

// The engine's executor for an inbound built under `ctx`.
adapter::Executor ExecutorFromContext(const Context& ctx);

// The relay hand-off's steps inside an inbound (adapter/relay_hand_off.h): a type's handshake
// and `InboundAdapter::NewUserConnection`.
const void* HandshakeStep();
const void* UserConnectionStep();
// For a handshake that hands its connection over for good (no more of its work follows): a
// hand-off `ctx` carries for the handshake goes on to `NewUserConnection`.
void PassOnHandOff(const Context& ctx);

class InboundAdapter : public adapter::InjectableInbound,
                       public std::enable_shared_from_this<InboundAdapter> {
 public:
  ~InboundAdapter() override;
  InboundAdapter(const InboundAdapter&) = delete;
  InboundAdapter& operator=(const InboundAdapter&) = delete;

  // Inbound implementation.
  std::string Tag() const override { return tag_; }
  std::string Type() const override { return protocol_; }
  // Opens the sockets that `Network` names and starts their loops, then switches the system
  // proxy on when asked. A failure is returned unchanged ("set system proxy: " and the cause
  // for the switch); what was started stays running until `Close`.
  Status Start() override;
  // The joined failures of the proxy switch-back and the socket closes. The work still in
  // flight ends too: the context of the connections and datagrams is cancelled, the accepted
  // connections still open are closed, and those are waited for, a second at most.
  Status Close() override;

  // InjectableInbound implementation: the networks; packet connections are refused with
  // ErrInvalidArgument() unless the type overrides that.
  std::vector<std::string> Network() const override { return network_; }
  asio::awaitable<Status> NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                              adapter::InboundContext metadata) override;

  // Opens the TCP listener with the listen options (and the PROXY protocol wrapper when
  // asked) and keeps it; logs "tcp server started at " and its address.
  Result<adapter::ListenerPtr> ListenTCP();
  // Opens the UDP socket with the listen options and keeps it; logs "udp server started at "
  // and its address.
  Result<adapter::PacketConnPtr> ListenUDP();

  // The per-connection step of the accept loop: a new log ID, the metadata, the
  // "inbound connection from " line, then the type's `NewConnection`; a failure closes the
  // connection and goes to `NewError` as "process connection from <source>: <cause>". For a
  // type that sets `relay_hand_off_`, the context carries a relay hand-off passed to the
  // type's `NewConnection` (adapter/relay_hand_off.h); when the relay goes on detached, the
  // connection counts as open (for `Close`) and its end is handled as above once the relay
  // ends.
  static asio::awaitable<void> InjectTCP(std::shared_ptr<InboundAdapter> self,
                                         adapter::StreamPtr conn);

  // Completes the labels of a connection: inbound tag, type, detour and options; source and
  // destination from the connection's addresses where `metadata` has none valid; the origin
  // destination from the kernel TCP socket at the bottom of the stack. IPv4-mapped addresses
  // are unmapped.
  adapter::InboundContext CreateMetadata(adapter::Stream& conn,
                                         adapter::InboundContext metadata) const;
  // The same for a packet connection (its local address as destination when none is valid).
  adapter::InboundContext CreatePacketMetadata(const adapter::PacketConn& conn,
                                               adapter::InboundContext metadata) const;

  // Logs "inbound connection to " and the destination, then routes.
  asio::awaitable<Status> RouteConnection(Context ctx, adapter::StreamPtr conn,
                                          adapter::InboundContext metadata);
  // A new log ID, "inbound packet connection from " and "inbound packet connection to ", then
  // routes.
  asio::awaitable<Status> RoutePacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                adapter::InboundContext metadata);
  // As `RouteConnection`, with the user name of the context (when there is one) set as
  // `user` and in front of the line as "[name] ". A relay hand-off passed to
  // `UserConnectionStep()` goes on to the router.
  asio::awaitable<Status> NewUserConnection(Context ctx, adapter::StreamPtr conn,
                                            adapter::InboundContext metadata);
  // As the former for packet connections ("inbound packet connection to ").
  asio::awaitable<Status> StreamUserPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                     adapter::InboundContext metadata);

  // The error policy (errors.h) with this inbound's logger.
  void NewError(const Context& ctx, const Error& error);

  // The UDP socket seen as the packet connection datagrams came from: reads read the socket,
  // writes go through the writer task (any number of writers at once; "file already closed"
  // once the receive loop has ended). Null before `ListenUDP`.
  adapter::PacketConnPtr PacketConnection() const { return packet_view_; }
  // The address the UDP socket was asked to bind (configured port, possibly 0).
  const Destination& UDPAddr() const { return udp_addr_; }
  // The TCP listener, or null.
  adapter::ListenerPtr TCPListener() const;

  const std::shared_ptr<log::ContextLogger>& logger() const { return logger_; }
  adapter::Executor executor() const { return executor_; }

 protected:
  InboundAdapter(const BuildArgs& args, std::string protocol, std::vector<std::string> network,
                 option::ListenOptions listen);

  // Per datagram of the UDP receive loop, with the inbound's context (no log ID yet), the
  // packet-connection view and fresh metadata. The default refuses.
  virtual asio::awaitable<Status> NewPacket(Context ctx, adapter::PacketConnPtr conn, Packet packet,
                                            adapter::InboundContext metadata);
  // As the former with the datagram's control data, for types that set `oob_packets_`.
  virtual asio::awaitable<Status> NewPacketOOB(Context ctx, adapter::PacketConnPtr conn,
                                               Packet packet, std::span<const uint8_t> oob,
                                               adapter::InboundContext metadata);

  // Set by the type's constructor and read-only afterwards.
  adapter::ConnectionRouter* router_ = nullptr;
  // The receive loop reads control data and calls `NewPacketOOB`; no writer task then.
  bool oob_packets_ = false;
  // The type's `NewConnection` takes part in relay hand-offs: it takes the one passed to this
  // inbound, and its handshake passes it on to `UserConnectionStep()` only where the
  // connection is handed over for good.
  bool relay_hand_off_ = false;
  // What consumes the datagrams keeps them: one buffer per datagram, owned by the handler.
  bool packet_upstream_keeps_buffers_ = false;
  bool set_system_proxy_ = false;
  // Extra steps on the new TCP listening socket and UDP socket before they bind (descriptor,
  // IPv6); their failures end the listen unchanged.
  std::function<Status(int fd, bool v6)> tcp_socket_control_;
  std::function<Status(int fd, bool v6)> udp_socket_control_;

  Context ctx_;
  std::shared_ptr<log::ContextLogger> logger_;
  std::string tag_;
  std::string protocol_;
  std::vector<std::string> network_;
  option::ListenOptions listen_;

 private:
  class PacketView;
  struct OutPacket {
    std::vector<uint8_t> data;
    Destination destination;
  };
  using OutChannel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, OutPacket)>;

  // The end of an accepted connection's handling: a failure closes it and is reported, then
  // the connection is forgotten.
  void EndConnection(const Context& ctx, adapter::Stream& conn, const Destination& source,
                     const Status& status);
  // The metadata, the "inbound connection from " line and the type's `NewConnection` (with a
  // relay hand-off for types that take one), started outside the accept step's frame so that
  // it keeps no copy of the record; gives the source and the hand-off.
  asio::awaitable<Status> HandOver(const Context& ctx, const adapter::StreamPtr& conn,
                                   Destination& source,
                                   std::shared_ptr<adapter::RelayHandOff>& hand_off);
  void Forget(adapter::Stream* raw);
  // Opens a listening socket of the TCP listener's port on loop `i` of `pool`, which accepts
  // and keeps its own connections from then on; false (logged) when it could not.
  bool ListenOnLoop(const std::shared_ptr<common::IoPool>& pool, size_t i);

  static asio::awaitable<void> LoopTCPIn(std::shared_ptr<InboundAdapter> self,
                                         adapter::ListenerPtr listener);
  static asio::awaitable<void> LoopUDPIn(std::shared_ptr<InboundAdapter> self);
  static asio::awaitable<void> LoopUDPOut(std::shared_ptr<InboundAdapter> self);
  asio::awaitable<Status> WritePacket(OutPacket packet);
  adapter::InboundContext PacketMetadata(const Destination& source) const;

  adapter::Executor executor_;
  std::unique_ptr<common::settings::SystemProxy> system_proxy_;

  mutable std::mutex mu_;
  adapter::ListenerPtr tcp_listener_;  // guarded by mu_
  // The socket `tcp_listener_` is made of (before any layer on it), and the further sockets
  // of its port, one per other loop of the pool, each as served.
  adapter::ListenerPtr tcp_socket_;                  // set before the loops start
  std::vector<adapter::ListenerPtr> loop_listeners_;  // guarded by mu_
  size_t loop_accepts_ = 0;  // their accept tasks not yet ended; guarded by mu_
  std::shared_ptr<void> own_listener_;  // guarded by mu_; its entry among the own listeners
  adapter::PacketConnPtr udp_conn_;    // set before the loops start
  adapter::PacketConnPtr packet_view_;
  std::shared_ptr<OutChannel> packet_outbound_;
  Destination udp_addr_;
  std::atomic<bool> in_shutdown_{false};
  // The context of the connections and datagrams served; cancelled by `Close`.
  Context work_ctx_;
  CancelFunc cancel_work_;
  // The accepted connections whose handling has not returned; guarded by mu_.
  std::map<adapter::Stream*, std::weak_ptr<adapter::Stream>> conns_;
  std::condition_variable conns_done_;
};

}  // namespace tarvex::inbound
