#pragma once

// Finds the program that owns a local socket, so that rules can match a connection's program
// path and user.
//
// On Linux the owner is found in three steps: the socket with the given network and local
// address and port is looked up in the kernel's socket table (socket diagnostics over netlink,
// or the procfs tables /proc/net/{tcp,tcp6,udp,udp6} where netlink cannot answer), which gives
// the socket's inode and user id; the process holding that inode is found among the descriptor
// links of /proc/PID/fd; its program path is the link /proc/PID/exe. Every lookup reads the
// socket table afresh; nothing is cached between lookups.
//
// Lookups block on system calls and may scan every process's descriptors, so they must not run
// on an I/O thread: callers run them on the worker pool (tarvex/common/worker_pool.h, `AsyncRun`
// in context_asio.h). A lookup ends by the context's deadline, and in any case within
// `kMaxLookupTime`.
//
// Thread safety: a searcher holds no state; lookups may run in parallel from any thread.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "tarvex/adapter/inbound_context.h"
#include "tarvex/adapter/platform.h"
#include "tarvex/common/context.h"
#include "tarvex/common/error.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/netip.h"
#include "tarvex/log/logger.h"

namespace tarvex::common::process {

using Info = adapter::ProcessInfo;

// The longest a lookup runs when its context allows more.
inline constexpr std::chrono::seconds kMaxLookupTime{2};

// Failures: ErrProcessNotFound(); ErrInvalidArgument() for a network other than "tcp" and
// "udp".
using ::tarvex::ErrInvalidArgument;
using ::tarvex::ErrProcessNotFound;

// The searcher contract (tarvex/adapter/platform.h). For this package's searcher, a lookup
// finds the owner of the socket of `network` ("tcp" or "udp") whose local address and port are
// `source`: its program path and user id (`User` stays empty; see the free function
// `FindProcessInfo`). A TCP socket matches only when it is established and its local address
// is exactly `source`; a UDP socket also matches when it is bound to the unspecified address
// on that port. An IPv6 source, IPv4-mapped ones included, is searched among IPv6 sockets;
// an IPv4-mapped source that no IPv6 socket holds is then searched among IPv4 sockets as its
// IPv4 address (a dual-stack listener sees IPv4 clients that way). `destination` is not used.
//
// Failures: `ErrInvalidArgument()` for another network; `ErrProcessNotFound()`; the error of
// reading the program path of a process that ended in between ("readlink /proc/PID/exe: ...",
// carrying the system's code); the context's error, or "process lookup timed out".
using Searcher = adapter::ProcessSearcher;

// A searcher over the kernel's socket tables. The logger (may be null) receives a debug line
// when netlink cannot answer and the procfs tables are read instead. Package managers exist
// only on platforms with packages; there is none here. Never fails on Linux; the result type
// is kept for platforms whose searcher needs set-up.
Result<std::unique_ptr<Searcher>> NewSearcher(std::shared_ptr<log::ContextLogger> logger);

// The router's entry: asks `searcher`, and when the answer carries a user id other than -1,
// sets `User` to that user's login name (a failed user lookup leaves it empty).
Result<Info> FindProcessInfo(Searcher& searcher, const Context& ctx, std::string_view network,
                             const Destination& source, const Destination& destination);

// A local TCP socket as the kernel's socket table shows it.
struct TCPSocket {
  IPAddr local;
  uint16_t local_port = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0 for a socket no process holds
};

// The TCP sockets of one family (`ipv6`) on local port `port` in TCP state `state` (1
// established, 10 listening), from socket diagnostics over netlink alone: no procfs tables, no
// process scan, so it answers in well under a millisecond. Fails with the system's error when
// netlink cannot answer.
Result<std::vector<TCPSocket>> LocalTCPSockets(uint16_t port, bool ipv6, uint8_t state);

// The inodes of the sockets that process `pid` holds (the "socket:[N]" links of
// /proc/PID/fd): with `LocalTCPSockets`, whether a listener belongs to one known process
// without scanning every process. Fails with the system's error when the process has ended or
// its descriptors cannot be read.
Result<std::vector<uint64_t>> ProcessSocketInodes(int pid);

// The login name of the user `uid`, or "" when the system does not know it.
std::string LookupUserName(int32_t uid);

}  // namespace tarvex::common::process
