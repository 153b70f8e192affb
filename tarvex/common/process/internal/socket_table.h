#pragma once

// The kernel interfaces behind the process searcher: socket-table rows from socket diagnostics
// (netlink) or procfs, the search over them, and the procfs steps from a socket inode to a
// process and its program path. Exposed for tests and benchmarks.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/common/error.h"
#include "tarvex/common/netip.h"

namespace tarvex::common::process::internal {

enum class Protocol { kTcp, kUdp };

// The kernel's TCP state number for an established connection.
inline constexpr uint8_t kTcpEstablished = 1;

// One socket of a table: the parts the search needs.
struct SocketRow {
  IPAddr local;  // IPv4 in an IPv4 table, IPv6 (mapped ones included) in an IPv6 one
  uint16_t local_port = 0;
  uint8_t state = 0;  // TCP state number; for UDP 1 when connected, 7 when not
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0 for a socket no process holds (time-wait, orphans)
};

using Clock = std::chrono::steady_clock;

// The kernel's TCP state number for a listening socket.
inline constexpr uint8_t kTcpListen = 10;

// The sockets of one protocol and family (`ipv6`) with local port `port`, TCP ones only in
// state `tcp_state`, from a socket-diagnostics dump filtered by the kernel. Fails with the
// system's error when netlink or the protocol's diagnostics module is unavailable, or at
// `deadline`.
Result<std::vector<SocketRow>> NetlinkRows(Protocol protocol, bool ipv6, uint16_t port,
                                           Clock::time_point deadline,
                                           uint8_t tcp_state = kTcpEstablished);

// The rows of a procfs table text (/proc/net/tcp and the like), all of them; malformed lines
// are skipped, a text without the header line fails.
Result<std::vector<SocketRow>> ParseProcNetTable(std::string_view text, bool ipv6);

// Reads and parses /proc/net/{tcp,tcp6,udp,udp6}.
Result<std::vector<SocketRow>> ProcfsRows(Protocol protocol, bool ipv6, Clock::time_point deadline);

// The first row owning `addr`:`port`: established TCP rows with that exact address; for UDP
// a row with that exact address, else one bound to the unspecified address. Addresses are
// compared by their bytes (zones ignored); `addr` must be of the rows' family. Null when none.
const SocketRow* SearchRows(const std::vector<SocketRow>& rows, Protocol protocol,
                            const IPAddr& addr, uint16_t port);

// The process that holds the socket `inode`, from the links of /proc/PID/fd ("socket:[N]").
// Processes owned by `uid` are searched first. Processes whose descriptors cannot be read are
// skipped. Fails with "process not found", or at `deadline`.
Result<int> PidOfSocketInode(uint64_t inode, uint32_t uid, Clock::time_point deadline);

// The inodes of the sockets that process `pid` holds, from the links of /proc/PID/fd. Fails
// with the system's error when that folder cannot be read (the process ended, or is not ours
// to read), or at `deadline`.
Result<std::vector<uint64_t>> SocketInodesOfPid(int pid, Clock::time_point deadline);

// The program path of process `pid` from /proc/PID/exe; a process that has ended (or cannot be
// inspected) gives "readlink /proc/PID/exe: " and the system's text, carrying its code.
Result<std::string> ExecPathOfPid(int pid);

}  // namespace tarvex::common::process::internal
