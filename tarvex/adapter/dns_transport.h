#pragma once

// DNS servers as the DNS router sees them, and the fake-IP server among them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarvex/adapter/fakeip.h"
#include "tarvex/adapter/forward.h"
#include "tarvex/adapter/lifecycle.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/context.h"

namespace tarvex::adapter {

// A DNS server. Service: Close, Start. Exchanges and lookups run on their callers' tasks, many
// at once.
class DNSTransport : public Service {
 public:
  virtual asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, DNSMessagePtr message) = 0;
  // `strategy` is a domain-strategy code (see `InboundOptions::domain_strategy`).
  virtual asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context ctx, std::string domain,
                                                              uint8_t strategy) = 0;
  // The server's tag.
  virtual std::string Name() const = 0;
  // Whether the server carries whole DNS messages; one that does not is asked through
  // `Lookup`.
  virtual bool Raw() const = 0;
  // Drops open connections (after a network change).
  virtual void Reset() = 0;
};

// The fake-IP server: a DNS server with a fake-IP store. The router tells fake-IP servers apart
// by this interface.
class FakeIPTransport : public DNSTransport {
 public:
  virtual std::shared_ptr<FakeIPStore> Store() = 0;
};

}  // namespace tarvex::adapter
