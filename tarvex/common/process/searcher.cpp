/*
 * Answers which program and user own a local socket by chaining a socket-table search, a scan for
 * the process holding the socket's inode, and a read of that process's program path. Each step
 * feeds the next: address and port give an inode and user id, the inode gives a process id, and
 * the process id gives the path. One deadline, fixed before the first step, bounds the table
 * search and the descriptor scan together. The free functions add the login name to a searcher's
 * answer, or expose the netlink rows and one process's inodes as steps of their own.
 */
#include "tarvex/common/process/searcher.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tarvex/common/errors.h"
#include "tarvex/common/process/internal/socket_table.h"

namespace tarvex::common::process {
namespace {

using internal::Clock;
using internal::Protocol;

class LinuxSearcher final : public Searcher {
 public:
  explicit LinuxSearcher(std::shared_ptr<log::ContextLogger> logger) : logger_(std::move(logger)) {}

  Result<Info> FindProcessInfo(const Context& ctx, std::string_view network,
                               const Destination& source,
                               const Destination& /*destination*/) override {
    Protocol protocol;
    if (network == "tcp") {
      protocol = Protocol::kTcp;
    } else if (network == "udp") {
      protocol = Protocol::kUdp;
    } else {
      return ErrInvalidArgument();
    }
    if (!source.IsIP()) return ErrProcessNotFound();

    Clock::time_point deadline = Clock::now() + kMaxLookupTime;
    // The earlier limit wins: a context with 500 ms left cuts the lookup to 500 ms, while one with
    // 10 s left still gets only kMaxLookupTime.
    if (auto ctx_deadline = ctx.Deadline()) deadline = std::min(deadline, *ctx_deadline);

    auto row = FindRow(ctx, protocol, source.addr, source.port, deadline);
    if (!row.ok()) return Expired(ctx, row.error());
    // Inode 0 means either that no row matched or that no process holds the matched socket; in
    // both cases there is nothing for the descriptor scan to look for.
    if (row->inode == 0) return ErrProcessNotFound();

    auto pid = internal::PidOfSocketInode(row->inode, row->uid, deadline);
    if (!pid.ok()) return Expired(ctx, pid.error());
    // The process can end between the scan and this read; that error goes back as it is, with the
    // system's code, without passing through Expired.
    TVX_ASSIGN_OR_RETURN(std::string path, internal::ExecPathOfPid(*pid));

    Info info;
    info.process_path = std::move(path);
    // Ids above 2147483647 turn negative here, and LookupUserName's cast to uid_t restores them:
    // 4294967294 is stored as -2.
    info.user_id = static_cast<int32_t>(row->uid);
    return info;
  }

 private:
  // A failure that came from the deadline reads as the context's error when the context set it.
  static Error Expired(const Context& ctx, const Error& error) {
    if (ctx.Done()) return ctx.Err();
    return error;
  }

  Result<internal::SocketRow> FindRow(const Context& ctx, Protocol protocol, const IPAddr& addr,
                                      uint16_t port, Clock::time_point deadline) {
    // An IPv4-mapped address names an IPv6 socket of a dual-stack program, or, as a dual-stack
    // listener reports its IPv4 clients, an IPv4 socket; the IPv6 table is asked first.
    TVX_ASSIGN_OR_RETURN(auto found, FindRowInFamily(protocol, addr.Is6(), addr, port, deadline));
    if (found.inode != 0 || !addr.Is4In6()) return found;
    if (ctx.Done()) return ctx.Err();
    return FindRowInFamily(protocol, false, addr.Unmap(), port, deadline);
  }

  // The matching row; a row with inode 0 when none matches.
  Result<internal::SocketRow> FindRowInFamily(Protocol protocol, bool ipv6, const IPAddr& addr,
                                              uint16_t port, Clock::time_point deadline) {
    auto rows = internal::NetlinkRows(protocol, ipv6, port, deadline);
    if (!rows.ok()) {
      // With the deadline passed there is no time left for procfs either, so only earlier netlink
      // failures fall back to it.
      if (Clock::now() >= deadline) return rows.error();
      if (logger_ != nullptr) {
        logger_->Debug("socket diagnostics unavailable, reading procfs: ", rows.error().message());
      }
      rows = internal::ProcfsRows(protocol, ipv6, deadline);
      if (!rows.ok()) return rows.error();
    }
    const internal::SocketRow* row = internal::SearchRows(*rows, protocol, addr, port);
    if (row == nullptr) return internal::SocketRow{};
    // `row` points into `rows`, which ends with this function, so the row is returned by value.
    return *row;
  }

  std::shared_ptr<log::ContextLogger> logger_;
};

}  // namespace

Result<std::unique_ptr<Searcher>> NewSearcher(std::shared_ptr<log::ContextLogger> logger) {
  return std::unique_ptr<Searcher>(std::make_unique<LinuxSearcher>(std::move(logger)));
}

Result<Info> FindProcessInfo(Searcher& searcher, const Context& ctx, std::string_view network,
                             const Destination& source, const Destination& destination) {
  TVX_ASSIGN_OR_RETURN(Info info, searcher.FindProcessInfo(ctx, network, source, destination));
  if (info.user_id != -1) info.user = LookupUserName(info.user_id);
  return info;
}

Result<std::vector<TCPSocket>> LocalTCPSockets(uint16_t port, bool ipv6, uint8_t state) {
  TVX_ASSIGN_OR_RETURN(auto rows, internal::NetlinkRows(internal::Protocol::kTcp, ipv6, port,
                                                        internal::Clock::now() + kMaxLookupTime,
                                                        state));
  std::vector<TCPSocket> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back({row.local, row.local_port, row.uid, row.inode});
  return out;
}

Result<std::vector<uint64_t>> ProcessSocketInodes(int pid) {
  return internal::SocketInodesOfPid(pid, internal::Clock::now() + kMaxLookupTime);
}

std::string LookupUserName(int32_t uid) {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<size_t>(size_hint) : 1024);
  for (;;) {
    passwd pwd{};
    passwd* found = nullptr;
    int err = ::getpwuid_r(static_cast<uid_t>(uid), &pwd, buffer.data(), buffer.size(), &found);
    // Starting from 1024 bytes the buffer grows to 2048, 4096 and so on; once it has reached 1
    // MiB, ERANGE counts as a failure and gives an empty name.
    if (err == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr || found->pw_name == nullptr) return {};
    // pw_name points into `buffer`; building the returned string copies it before the buffer is
    // freed.
    return found->pw_name;
  }
}

}  // namespace tarvex::common::process
