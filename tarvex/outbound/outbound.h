#pragma once

// Building outbounds from their option entries, the common base of outbound records, and the two
// simplest outbounds. The outbound tag that a context carries is adapter's (context.h).
//
// Outbound types register a constructor under their type keyword; `New` looks the keyword up
// and builds. The registry starts with the types this build carries ("direct", "block"); a
// package that brings a type registers it with `Register` at program start, replacing any
// earlier entry.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/router.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/log/logger.h"
#include "tarvex/option/outbound.h"

namespace tarvex::outbound {

namespace asio = boost::asio;

// What a type's constructor gets. `ctx` already carries the outbound's tag and, with a
// non-empty tag, a fresh InboundContext whose `outbound` is that tag. `router` outlives the
// outbound (it may be null in tests). `logger` is the outbound's own
// ("outbound/<type>[<tag>]"; may be null).
struct BuildArgs {
  Context ctx;
  adapter::Router* router = nullptr;
  std::shared_ptr<log::ContextLogger> logger;
  std::string tag;
  const option::Outbound* options = nullptr;
};

using Constructor = std::function<Result<adapter::OutboundPtr>(const BuildArgs& args)>;

// Registers `constructor` for `type`, replacing an earlier one. Thread-safe; meant for program
// start.
void Register(std::string type, Constructor constructor);
// Whether a constructor is registered for `type`.
bool IsRegistered(std::string_view type);

// Builds the outbound of `options` (not started). Failures: "missing outbound type" for an
// empty type; "ShadowsocksR is deprecated and removed in Tarvex 1.6.0" for "shadowsocksr";
// "unknown outbound type: " and the type when no constructor is registered for it; otherwise
// the constructor's own failure, unchanged.
Result<adapter::OutboundPtr> New(const Context& ctx, adapter::Router* router,
                                 std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                 const option::Outbound& options);

// The common part of outbound records: the getters of the Outbound contract answer from it.
class OutboundAdapter : public adapter::Outbound {
 public:
  OutboundAdapter(std::string protocol, std::vector<std::string> network, adapter::Router* router,
                  std::shared_ptr<log::ContextLogger> logger, std::string tag,
                  std::vector<std::string> dependencies);

  // Outbound implementation (part).
  std::string Type() const override { return protocol_; }
  std::string Tag() const override { return tag_; }
  std::vector<std::string> Network() const override { return network_; }
  std::vector<std::string> Dependencies() const override { return dependencies_; }

  // Reports an error of one of this outbound's connections (see the package function).
  void NewError(const Context& ctx, const Error& error) const;

  adapter::Router* router() const { return router_; }
  const std::shared_ptr<log::ContextLogger>& logger() const { return logger_; }

 private:
  const std::string protocol_;
  const std::vector<std::string> network_;
  adapter::Router* const router_;
  const std::shared_ptr<log::ContextLogger> logger_;
  const std::string tag_;
  const std::vector<std::string> dependencies_;
};

// The dependencies of an outbound that dials through `detour`: that tag, or none.
std::vector<std::string> DetourDependencies(const std::string& detour);

// Refuses everything: dials and listens log at info level "blocked connection to " (or
// "blocked packet connection to ") and the destination and fail with the end-of-file error;
// hand-overs close the connection, log the same line and succeed. Networks "tcp" and "udp".
adapter::OutboundPtr NewBlock(std::shared_ptr<log::ContextLogger> logger, std::string tag);

// The outbound that stands in for one that failed to build. It keeps the construction error:
// `Type` answers its text, `Network` is "udp" and "tcp", there are no dependencies. Dials and
// listens log at info level "InvalidConfiged connection to " (or "InvalidConfiged packet
// connection to ") and the destination, then at error level the tag and the error, and fail
// with the end-of-file error; hand-overs close the connection, log the info line and succeed.
adapter::OutboundPtr NewInvalidConfig(std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                      Error error);

}  // namespace tarvex::outbound
