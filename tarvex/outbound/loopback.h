#pragma once

// The loop detector of a direct outbound. Every connection the outbound opens is recorded
// until it is closed; a connection that reaches the outbound from one of those recorded
// sockets is a loop (the engine's own traffic came back to it) and is refused.
//
// Stream connections are told apart by both ends (local and remote address and port): the
// kernel may hand one local port to several sockets at once as long as their remote ends
// differ, so neither end alone names a connection. They are recorded by their remote end, and
// a connection's local end is only asked for when a check meets that remote end: a dialed
// socket's local port takes a call to learn, and most connections are never checked against. UDP sockets (unconnected ones and connected ones seen as streams) are recorded by
// local port with their destination port, when their local address is a loopback address or
// an address of a local interface. Records are removed by the first `Close` of the connection
// the detector hands back, or when it is destroyed.
//
// Thread-safe: recording and removal take a map's write lock, checks its read lock; nothing
// is held while dialing.

#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "tarvex/adapter/stream.h"

namespace tarvex::outbound {

class LoopBackDetector : public std::enable_shared_from_this<LoopBackDetector> {
 public:
  static std::shared_ptr<LoopBackDetector> Create();

  // Records `conn` and returns it wrapped (or unchanged when its remote address is not valid,
  // or when it is a UDP stream not on a local address).
  adapter::StreamPtr NewConn(adapter::StreamPtr conn);
  // Records a packet socket opened toward `destination`.
  adapter::PacketConnPtr NewPacketConn(adapter::PacketConnPtr conn, const Destination& destination);

  // Whether a connection accepted from `source` at `local` is a loop: it is the far end of one
  // of our open stream connections, made from `source` to `local`. Inbounds that take over
  // redirected connections pass the connection's original destination as `local`.
  bool CheckConn(const Destination& source, const Destination& local) const;
  // The same for packets: only sources that are loopback or local-interface addresses and not
  // public count; a loop when the source port is one of our sockets' and that socket was not
  // sending to the port of `local`.
  bool CheckPacketConn(const Destination& source, const Destination& local) const;

  // Records held (for tests).
  size_t ConnCount() const;
  size_t PacketConnCount() const;

  using AddrPort = std::pair<IPAddr, uint16_t>;

 private:
  friend class LoopBackRecord;

  LoopBackDetector() = default;
  void RemoveConn(const AddrPort& remote, const adapter::Stream* conn);
  void RemovePacketConn(uint16_t local_port, uint16_t remote_port);

  mutable std::shared_mutex conn_access_;
  mutable std::shared_mutex packet_conn_access_;
  // Open stream connections by their remote end, one record per wrapper handed out (a
  // connection may be recorded again before an earlier wrapper of it is gone).
  std::multimap<AddrPort, const adapter::Stream*> conn_map_;  // guarded by conn_access_
  std::map<uint16_t, uint16_t> packet_conn_map_;  // guarded by packet_conn_access_
};

// Whether `addr` is public: not private, loopback, multicast, link-local unicast,
// interface-local multicast or unspecified.
bool IsPublicAddr(const IPAddr& addr);

}  // namespace tarvex::outbound
