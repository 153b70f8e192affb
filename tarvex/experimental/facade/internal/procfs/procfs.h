#pragma once

// The owner search of the host adapter for Linux hosts that let the engine read the process
// file system: the user ID of the local socket with a given source address and port, from the
// kernel's socket tables /proc/net/{tcp,tcp6,udp,udp6} as the process searcher reads them.
//
// Thread safety: no state; searches may run in parallel. A search blocks on file reads, so it
// belongs off the I/O threads.

#include <cstdint>
#include <string_view>

#include "tarvex/common/netip.h"

namespace tarvex::experimental::facade::internal::procfs {

// The uid of the first socket of the table whose local address and port are `source`: the
// TCP tables when `network` is exactly "tcp", the UDP tables otherwise, the IPv6 table of that
// protocol for an IPv6 source (IPv4-mapped ones included). -1 when there is no such table, no
// match or `source` is not an IP address; unreadable lines of a table are skipped.
int32_t ResolveSocketByProcSearch(std::string_view network, const Destination& source);

}  // namespace tarvex::experimental::facade::internal::procfs
