#pragma once

// The UDP NAT table of the inbounds that take plain datagrams: one session per client address
// and port. The first datagram from a client opens a session, whose packet connection is routed
// on a task of its own; later datagrams are queued to it (at most kSessionQueue; when the
// queue is full the caller waits for room, or drops the datagram once the session has ended).
// Replies written to the session's connection go to the session's reply writer.
//
// A session idle for longer than the limit is closed and replaced when its client sends
// again, and every session past the limit is closed whenever a new session opens; a limit of
// zero means sessions never age out. When the routed session ends it is closed and removed;
// the error it ended with goes to the handler's error sink.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/context.h"

namespace tarvex::common::udpnat {

namespace asio = boost::asio;

// One received datagram. `data` views its bytes. In the buffer-per-datagram loops `owner`
// holds them and passes to the handler; in the shared-buffer loops `owner` is empty and the
// bytes are valid during the handler call only.
struct Packet {
  std::span<const uint8_t> data;
  common::PooledBuffer owner;
};

inline constexpr size_t kSessionQueue = 64;

// Sends one reply of a session to its client; `source` is where the reply came from. The bytes
// are valid until the returned task ends.
using ReplyWriter =
    std::function<asio::awaitable<Status>(std::span<const uint8_t> packet, Destination source)>;

struct SessionSetup {
  Context ctx;
  ReplyWriter writer;
  // Called once when the session closes (may be empty).
  std::function<void()> on_close;
};

class UdpNat : public std::enable_shared_from_this<UdpNat> {
 public:
  using RouteFunc = std::function<asio::awaitable<Status>(Context, adapter::PacketConnPtr,
                                                          adapter::InboundContext)>;
  using ErrorFunc = std::function<void(const Context&, const Error&)>;

  // `local` is what the sessions' connections report as their local address.
  UdpNat(adapter::Executor executor, std::chrono::seconds timeout, Destination local,
         RouteFunc route, ErrorFunc on_error);

  // The idle limit for `udp_timeout`: 300 s when unset, cut to whole seconds (less than a
  // second: no ageing).
  static std::chrono::seconds TimeoutFor(std::chrono::nanoseconds udp_timeout);

  // Hands `packet` to the session of `metadata.source`; `open` makes a new session's context
  // and reply writer. Reads of the session give the datagram with `metadata.destination`.
  asio::awaitable<void> NewPacket(Packet packet, adapter::InboundContext metadata,
                                  std::function<SessionSetup()> open);

  // Closes every session.
  void Close();

  size_t SessionCount() const;

 private:
  class Session;
  static asio::awaitable<void> Run(std::shared_ptr<UdpNat> self, std::shared_ptr<Session> session,
                                   Context ctx, adapter::InboundContext metadata);
  void Remove(const std::string& key, const Session* session);

  adapter::Executor executor_;
  const std::chrono::seconds timeout_;
  const Destination local_;
  RouteFunc route_;
  ErrorFunc on_error_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by mu_
  bool closed_ = false;                                       // guarded by mu_
};

}  // namespace tarvex::common::udpnat
