/*
 * Turns a blocking getaddrinfo call into a list of unique addresses in strategy order, and
 * provides the shared pool on which such calls can run.
 */
#include "tarvex/dns/system_resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "tarvex/dns/message/types.h"

namespace tarvex::dns {

Result<std::vector<IPAddr>> SystemLookup(const std::string& host, Strategy strategy) {
  addrinfo hints{};
  hints.ai_family = strategy == Strategy::kIPv4Only   ? AF_INET
                    : strategy == Strategy::kIPv6Only ? AF_INET6
                                                      : AF_UNSPEC;
  // One entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // On failure getaddrinfo leaves no list to free, so both returns below can skip freeaddrinfo.
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      return message::RcodeError(message::kRcodeNameError);
    }
    return Error::New("lookup " + host + ": " + gai_strerror(rc));
  }
  std::vector<IPAddr> found;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    IPAddr addr;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      addr = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      addr = IPAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16).Unmap();
    }
    if (addr.IsValid() && std::find(found.begin(), found.end(), addr) == found.end()) {
      found.push_back(addr);
    }
  }
  freeaddrinfo(list);
  auto sorted = SortAddresses(found, strategy);
  // Possible even after success: under kIPv6Only, a mapped address has become IPv4 and is sorted
  // out.
  if (sorted.empty()) return message::RcodeError(message::kRcodeNameError);
  return sorted;
}

std::shared_ptr<common::WorkerPool> SharedResolverPool() {
  // Never destroyed: a stuck getaddrinfo must not hold up the process's exit.
  static const auto* const kPool =
      new std::shared_ptr<common::WorkerPool>(std::make_shared<common::WorkerPool>(4, 256));
  // The leaked pointer keeps its own reference, so the pool survives when callers drop theirs.
  return *kPool;
}

}  // namespace tarvex::dns
