#pragma once

// The host platform as the engine sees it, and the process searcher that answers the router's
// process lookups (the system's own, tarvex/common/process, or a host's through its platform).
//
// A host that embeds the engine may hand a platform to the engine instance, which passes it to
// the router and the inbounds. The desktop core hands none.
//
// Thread safety: platforms are called from the engine's start task, from connection tasks
// (process lookup, socket control) and from monitor callbacks, and must be safe for that.
// Searchers are called from the worker pool, many lookups at once.

#include <string_view>

#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::adapter {

// Finds the program that owns a local socket.
class ProcessSearcher {
 public:
  virtual ~ProcessSearcher() = default;

  // The owner of the socket of `network` ("tcp" or "udp") whose local address and port are
  // `source`. A lookup may block; callers run it off the I/O threads and bound it by the
  // context's deadline. `destination` is for searchers that match on both ends.
  virtual Result<ProcessInfo> FindProcessInfo(const Context& ctx, std::string_view network,
                                              const Destination& source,
                                              const Destination& destination) = 0;
};

// The process searcher part answers the router's process lookups when the host has this role.
class PlatformInterface : public ProcessSearcher {
 public:
  // Called once while the engine instance is built.
  virtual Status Initialize(const Context& ctx, Router* router) = 0;

  // The host watches the default interface itself.
  virtual bool UsePlatformDefaultInterfaceMonitor() = 0;
  virtual bool UnderNetworkExtension() = 0;
  // The host lists the network interfaces itself.
  virtual bool UsePlatformInterfaceGetter() = 0;
  // The host binds outgoing sockets to the default interface itself.
  virtual bool UsePlatformAutoDetectInterfaceControl() = 0;
  virtual Status AutoDetectInterfaceControl(int fd) = 0;

  // Asks the host system to clear its DNS cache.
  virtual void ClearDNSCache() = 0;
  // The current WIFI network; both empty when the host reports none.
  virtual WIFIState ReadWIFIState() = 0;
};

}  // namespace tarvex::adapter
