#pragma once

// The operating system's resolver (getaddrinfo), which blocks: call it on a worker pool, never
// on an I/O thread.

#include <memory>
#include <string>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"
#include "tarvex/common/worker_pool.h"
#include "tarvex/dns/strategy.h"

namespace tarvex::dns {

// The addresses of `host` for the families `strategy` asks for, without repeats, ordered by
// the strategy. A name that does not exist (or has no address of the asked families) fails with
// RcodeError(kRcodeNameError); other failures read "lookup <host>: <reason>". Blocks.
Result<std::vector<IPAddr>> SystemLookup(const std::string& host, Strategy strategy);

// The pool the resolver calls run on when no other is given: 4 threads, 256 waiting jobs.
std::shared_ptr<common::WorkerPool> SharedResolverPool();

}  // namespace tarvex::dns
