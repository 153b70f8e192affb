#pragma once

// The host platform as the engine sees it: a host that embeds the engine may hand one to the
// engine instance, which passes it to the router and the inbounds. The desktop core hands none;
// the configuration check hands a do-nothing one.
//
// Thread safety: implementations are called from the engine's start task, from connection tasks
// (process lookup, socket control) and from monitor callbacks, and must be safe for that.

#include <string>
#include <vector>

#include "tarvex/adapter/router.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/process/searcher.h"

namespace tarvex::experimental {

// The process Searcher part answers the router's process lookups when the host has this role.
class PlatformInterface : public common::process::Searcher {
 public:
  // Called once while the engine instance is built.
  virtual Status Initialize(const Context& ctx, adapter::Router* router) = 0;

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
  virtual adapter::WIFIState ReadWIFIState() = 0;
};

// A platform that does nothing and answers false and empty everywhere; its process lookups fail
// with "process not found".
std::shared_ptr<PlatformInterface> NewPlatformInterfaceStub();

}  // namespace tarvex::experimental
