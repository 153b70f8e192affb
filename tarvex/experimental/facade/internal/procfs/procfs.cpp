/*
 * Finds a socket's owner by scanning the kernel's rows for the first one with the same local port
 * and address bytes, and gives -1 when the source, the table or a match is lacking.
 */
#include "tarvex/experimental/facade/internal/procfs/procfs.h"

#include <cstring>

#include "tarvex/common/process/internal/socket_table.h"
#include "tarvex/common/process/searcher.h"

namespace tarvex::experimental::facade::internal::procfs {

namespace socket_table = common::process::internal;

int32_t ResolveSocketByProcSearch(std::string_view network, const Destination& source) {
  if (!source.IsIP() || !source.addr.IsValid()) return -1;
  const IPAddr& addr = source.addr;
  auto protocol = network == "tcp" ? socket_table::Protocol::kTcp : socket_table::Protocol::kUdp;
  auto rows = socket_table::ProcfsRows(protocol, addr.Is6(),
                                       socket_table::Clock::now() + common::process::kMaxLookupTime);
  if (!rows.ok()) return -1;
  for (const socket_table::SocketRow& row : *rows) {
    // The lengths must agree before memcmp, which reads addr.size() bytes from both sides.
    if (row.local_port != source.port || row.local.size() != addr.size()) continue;
    if (std::memcmp(row.local.data(), addr.data(), addr.size()) != 0) continue;
    return static_cast<int32_t>(row.uid);
  }
  return -1;
}

}  // namespace tarvex::experimental::facade::internal::procfs
