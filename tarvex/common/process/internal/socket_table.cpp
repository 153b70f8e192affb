/*
 * Finds the process behind a local address on Linux by way of socket inodes. Socket rows come
 * either from a netlink dump that the kernel filters by port or from the text tables in procfs,
 * and both sources yield the same row type, from which the best match is picked. The inode of that
 * row is then looked for among the open descriptors of the running processes, and the program path
 * is read from the process found. The functions share no mutable state, and deadlines are absolute
 * times, so one value can bound a whole chain of calls.
 */
#include "tarvex/common/process/internal/socket_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "tarvex/common/errors.h"
#include "tarvex/common/process/searcher.h"

namespace tarvex::common::process::internal {
namespace {

// More rows than any real table holds: a guard against a runaway dump, not a working limit.
constexpr size_t kMaxRows = size_t{1} << 20;
// Larger than any procfs socket table of kMaxRows rows.
constexpr size_t kMaxProcfsBytes = size_t{256} << 20;

// Keeps the errno value as an error code beside the readable text, which has the form "open /proc:
// Permission denied".
Error SystemError(std::string_view what, int err) {
  std::error_code code(err, std::system_category());
  std::string text(what);
  text.append(": ").append(code.message());
  return Error::FromCode(code, std::move(text));
}

// Closes the descriptor on every return path. Copying is deleted because two owners would close
// the same number twice, perhaps after it was given to another file.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// closedir also closes the descriptor underneath, so one that came from dirfd or went into
// fdopendir must not be closed separately.
class DirCloser {
 public:
  explicit DirCloser(DIR* dir) : dir_(dir) {}
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;
  ~DirCloser() {
    if (dir_ != nullptr) ::closedir(dir_);
  }

 private:
  DIR* dir_;
};

// Sets the socket's receive timeout to what is left until `deadline`; false once it passed.
bool SetReceiveTimeout(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // Zero must not reach the socket option: there it means waiting without a limit.
  if (left.count() <= 0) return false;
  timeval tv{};
  // 1500000 microseconds become 1 second and 500000 microseconds.
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

// Copies the bytes of `value` as they lie in memory, padding included, so T must be a plain kernel
// structure; callers zero it first.
template <class T>
void Append(std::vector<uint8_t>& out, const T& value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// A dump request for one family and protocol whose bytecode keeps only sockets with local port
// `port`: one source condition on the port with no address (prefix length 0). A condition that
// holds jumps exactly to the end (accept); one that fails jumps four bytes past it (reject).
std::vector<uint8_t> DumpRequest(Protocol protocol, bool ipv6, uint16_t port, uint8_t tcp_state,
                                 uint32_t seq) {
  inet_diag_req_v2 req{};
  req.sdiag_family = ipv6 ? AF_INET6 : AF_INET;
  req.sdiag_protocol = protocol == Protocol::kTcp ? IPPROTO_TCP : IPPROTO_UDP;
  // One bit per state: TCP state 1 gives the mask 2. UDP asks for sockets in all states.
  req.idiag_states = protocol == Protocol::kTcp ? (1u << tcp_state) : ~0u;
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  inet_diag_hostcond cond{};
  cond.family = AF_UNSPEC;
  cond.prefix_len = 0;
  // The filter takes the port in host byte order, unlike the ports in the reply.
  cond.port = port;
  // The operation takes 4 bytes and the condition 8, so the program is 12 bytes long, `yes` is 12
  // and `no` is 16.
  constexpr size_t kProgramLen = sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond);
  inet_diag_bc_op op{};
  op.code = INET_DIAG_BC_S_COND;
  op.yes = kProgramLen;
  op.no = kProgramLen + 4;

  rtattr rta{};
  rta.rta_type = INET_DIAG_REQ_BYTECODE;
  rta.rta_len = RTA_LENGTH(kProgramLen);

  nlmsghdr nlh{};
  nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh.nlmsg_seq = seq;
  // With the 12-byte program this is 16 for the header, 56 for the request, 4 for the attribute
  // header and 12 for the program: 88 bytes.
  nlh.nlmsg_len = NLMSG_LENGTH(sizeof(req)) + RTA_ALIGN(rta.rta_len);

  std::vector<uint8_t> out;
  out.reserve(nlh.nlmsg_len);
  Append(out, nlh);
  Append(out, req);
  // The attribute has to start on a netlink alignment boundary.
  out.resize(NLMSG_ALIGN(out.size()), 0);
  Append(out, rta);
  Append(out, op);
  Append(out, cond);
  out.resize(nlh.nlmsg_len, 0);
  return out;
}

// The address and port arrive in network byte order, so the address bytes are copied as they are
// and only the port is converted. IPv4 uses just the first 4 of the 16 address bytes.
SocketRow RowOfDiagMessage(const inet_diag_msg& msg) {
  SocketRow row;
  const auto* src = reinterpret_cast<const uint8_t*>(msg.id.idiag_src);
  row.local = IPAddr::FromBytes(src, msg.idiag_family == AF_INET6 ? 16 : 4);
  row.local_port = ntohs(msg.id.idiag_sport);
  row.state = msg.idiag_state;
  row.uid = msg.idiag_uid;
  row.inode = msg.idiag_inode;
  return row;
}

// The whole text must be hexadecimal digits: "1F90" gives 8080, while "1F9x" fails because parsing
// stops before the end. Eight digits always fit the 32-bit value.
bool ParseHex32(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// Fails on empty text, on anything after the digits and on a number too large for T. With a signed
// T a leading minus is accepted.
template <class T>
bool ParseDecimal(std::string_view text, T& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": the kernel prints each 32-bit word of the address as a number in the
// machine's byte order, so copying the number back into memory restores the address bytes.
bool ParseLocalAddress(std::string_view text, bool ipv6, IPAddr& addr, uint16_t& port) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  size_t words = ipv6 ? 4 : 1;
  // An exact length, 8 digits for IPv4 and 32 for IPv6, keeps the two table formats apart and
  // every substr below in range.
  if (hex.size() != words * 8) return false;
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < words; ++i) {
    uint32_t word = 0;
    if (!ParseHex32(hex.substr(i * 8, 8), word)) return false;
    // On a little-endian machine 0100007F is stored as 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(bytes.data() + i * 4, &word, 4);
  }
  uint32_t port_value = 0;
  // The port is printed as an ordinary number, so it needs no byte swap: 1F90 is 8080.
  if (!ParseHex32(text.substr(colon + 1), port_value) || port_value > 0xffff) return false;
  addr = IPAddr::FromBytes(bytes.data(), words * 4);
  port = static_cast<uint16_t>(port_value);
  return true;
}

// Splits on runs of spaces and tabs; at most `max` fields.
size_t SplitFields(std::string_view line, std::string_view* fields, size_t max) {
  size_t count = 0;
  size_t i = 0;
  while (i < line.size() && count < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Blanks at the end of the line leave an empty run, which is not counted as a field.
    if (i > start) fields[count++] = line.substr(start, i - start);
  }
  return count;
}

// Calls `visit` with the inode of every socket that process `pid` holds (the "socket:[N]"
// links of /proc/PID/fd) until it returns false. Fails when the folder cannot be read.
template <class Visit>
Status VisitSocketInodes(int proc_fd, int pid, Visit visit) {
  std::string fd_dir = std::to_string(pid) + "/fd";
  int dir_fd = ::openat(proc_fd, fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return SystemError("open /proc/" + fd_dir, errno);
  DIR* fds = ::fdopendir(dir_fd);
  if (fds == nullptr) {
    // Saved first because the close below may overwrite errno. A failed fdopendir does not take
    // over the descriptor, so it is closed here; after success it belongs to `fds`.
    int err = errno;
    ::close(dir_fd);
    return SystemError("open /proc/" + fd_dir, err);
  }
  DirCloser fds_closer(fds);
  constexpr std::string_view kPrefix = "socket:[";
  std::array<char, 64> link;
  while (dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dir_fd, entry->d_name, link.data(), link.size());
    // A failed readlinkat gives -1 and is caught by the first test, before the last character is
    // looked at. It can happen when the process closes the descriptor during the walk.
    if (n <= static_cast<ssize_t>(kPrefix.size()) || link[static_cast<size_t>(n) - 1] != ']') {
      continue;
    }
    std::string_view text(link.data(), static_cast<size_t>(n));
    if (text.substr(0, kPrefix.size()) != kPrefix) continue;
    uint64_t inode = 0;
    // For "socket:[12345]" this takes 14 - 8 - 1 = 5 characters from position 8: "12345".
    if (!ParseDecimal(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1), inode)) {
      continue;
    }
    if (!visit(inode)) break;
  }
  return Ok();
}

}  // namespace

// Rows are returned only after the kernel's end-of-dump message; a timeout or error on the way
// discards what was collected. The deadline covers the waits for all the parts together.
Result<std::vector<SocketRow>> NetlinkRows(Protocol protocol, bool ipv6, uint16_t port,
                                           Clock::time_point deadline, uint8_t tcp_state) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return SystemError("netlink socket", errno);
  FdCloser closer(fd);

  constexpr uint32_t kSeq = 1;
  std::vector<uint8_t> request = DumpRequest(protocol, ipv6, port, tcp_state, kSeq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return SystemError("netlink send", errno);

  // Dump parts are at most a few pages; a larger buffer never truncates one.
  std::vector<uint8_t> buffer(64 * 1024);
  std::vector<SocketRow> rows;
  for (;;) {
    // Set anew before each receive, so that many small parts cannot stretch the wait past the
    // deadline.
    if (!SetReceiveTimeout(fd, deadline)) return ErrProcessLookupTimedOut();
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &mh, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ErrProcessLookupTimedOut();
      return SystemError("netlink receive", errno);
    }
    // Port id 0 in a netlink sender address stands for the kernel.
    if (from.nl_pid != 0) continue;  // only the kernel answers a diagnostics request
    if ((mh.msg_flags & MSG_TRUNC) != 0) return Error::New("netlink receive: message truncated");
    if (n == 0) return Error::New("netlink receive: connection closed");

    const size_t total = static_cast<size_t>(n);
    // One datagram can carry several messages. `offset` never exceeds `total`, so the unsigned
    // subtraction cannot wrap.
    for (size_t offset = 0; total - offset >= NLMSG_HDRLEN;) {
      nlmsghdr h;
      // Copied out instead of cast, so the byte buffer is not accessed through another type.
      std::memcpy(&h, buffer.data() + offset, sizeof(h));
      // A length shorter than the header would keep the loop from advancing properly, and one
      // longer than the rest would read past the received bytes.
      if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > total - offset) break;
      const uint8_t* payload = buffer.data() + offset + NLMSG_HDRLEN;
      const size_t payload_len = h.nlmsg_len - NLMSG_HDRLEN;
      // Messages are padded to 4 bytes, but the last one may come without its padding: with a
      // length of 78 and 78 bytes left, the step is 78, not 80.
      offset += std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), total - offset);
      if (h.nlmsg_seq != kSeq) continue;
      if (h.nlmsg_type == NLMSG_DONE) return rows;
      if (h.nlmsg_type == NLMSG_ERROR) {
        if (payload_len < sizeof(nlmsgerr))
          return Error::New("netlink receive: short error message");
        nlmsgerr err;
        std::memcpy(&err, payload, sizeof(err));
        // Error number 0 is an acknowledgement, not a failure.
        if (err.error == 0) continue;
        // The kernel sends errno values negated, so -2 is reported as code 2.
        return SystemError("sock_diag", -err.error);
      }
      if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload_len < sizeof(inet_diag_msg)) continue;
      inet_diag_msg msg;
      std::memcpy(&msg, payload, sizeof(msg));
      if (msg.idiag_family != (ipv6 ? AF_INET6 : AF_INET)) continue;
      if (rows.size() >= kMaxRows) return Error::New("socket table too large");
      rows.push_back(RowOfDiagMessage(msg));
    }
  }
}

// Needs a header line whose first field is "sl" and fails without it. Rows that are short or do
// not parse are left out without failing the whole table; a table with only a header gives an
// empty result.
Result<std::vector<SocketRow>> ParseProcNetTable(std::string_view text, bool ipv6) {
  size_t eol = text.find('\n');
  std::string_view header = text.substr(0, eol);
  std::string_view first;
  if (SplitFields(header, &first, 1) != 1 || first != "sl") {
    return Error::New("socket table: missing header line");
  }
  std::vector<SocketRow> rows;
  // Each turn steps past the previous newline, so the header never becomes a row. A last line
  // without a newline is still parsed, and the empty rest after a final newline is dropped for
  // having too few fields.
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 1);
    eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
    std::array<std::string_view, 10> f;
    if (SplitFields(line, f.data(), f.size()) != f.size()) continue;
    SocketRow row;
    uint32_t state = 0;
    if (!ParseLocalAddress(f[1], ipv6, row.local, row.local_port)) continue;
    if (!ParseHex32(f[3], state) || state > 0xff) continue;
    if (!ParseDecimal(f[7], row.uid) || !ParseDecimal(f[9], row.inode)) continue;
    row.state = static_cast<uint8_t>(state);
    if (rows.size() >= kMaxRows) return Error::New("socket table too large");
    rows.push_back(row);
  }
  return rows;
}

// Reads the whole table before parsing it, since a line may be split between two reads. The rows
// are not filtered by port here; that is left to SearchRows.
Result<std::vector<SocketRow>> ProcfsRows(Protocol protocol, bool ipv6,
                                          Clock::time_point deadline) {
  std::string path = "/proc/net/";
  path += protocol == Protocol::kTcp ? "tcp" : "udp";
  if (ipv6) path += "6";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open " + path, errno);
  FdCloser closer(fd);
  std::string text;
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    if (Clock::now() >= deadline) return ErrProcessLookupTimedOut();
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read " + path, errno);
    }
    if (n == 0) break;
    // Checked before appending, so `text` never grows beyond the limit.
    if (text.size() + static_cast<size_t>(n) > kMaxProcfsBytes) {
      return Error::New("socket table too large");
    }
    text.append(chunk.data(), static_cast<size_t>(n));
  }
  return ParseProcNetTable(text, ipv6);
}

const SocketRow* SearchRows(const std::vector<SocketRow>& rows, Protocol protocol,
                            const IPAddr& addr, uint16_t port) {
  const SocketRow* unbound = nullptr;
  for (const SocketRow& row : rows) {
    // Sockets in other states can share the local address and port, as a listener does with the
    // connections it accepted.
    if (protocol == Protocol::kTcp && row.state != kTcpEstablished) continue;
    if (row.local_port != port) continue;
    // Equal sizes keep the comparison below within both addresses. It also means that an IPv4
    // address does not match an IPv6 row holding its mapped form.
    if (row.local.size() != addr.size()) continue;
    if (std::memcmp(row.local.data(), addr.data(), addr.size()) == 0) return &row;
    // A UDP socket bound to no address gets one only when it sends, so its row keeps the
    // unspecified address; an exact row, when there is one, is the better answer.
    if (protocol == Protocol::kUdp && unbound == nullptr && row.local.IsUnspecified()) {
      unbound = &row;
    }
  }
  return unbound;
}

// When several processes hold the socket, as after a fork, the first one in the search order is
// returned. The deadline is checked before each process, not within its descriptor folder.
Result<int> PidOfSocketInode(uint64_t inode, uint32_t uid, Clock::time_point deadline) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return SystemError("open /proc", errno);
  DirCloser proc_closer(proc);
  // Borrowed from `proc`, whose closer closes it; the relative lookups below need it open.
  int proc_fd = ::dirfd(proc);

  // A socket usually belongs to a process of the user that made it, so those go first; the
  // rest still follow, for programs that changed user after opening their sockets.
  std::vector<int> first;
  std::vector<int> rest;
  while (dirent* entry = ::readdir(proc)) {
    int pid = 0;
    std::string_view name(entry->d_name);
    // Names such as "self" or "net" are not numbers and drop out here.
    if (!ParseDecimal(name, pid) || pid <= 0) continue;
    struct stat st {};
    // The process may have ended since its name was read.
    if (::fstatat(proc_fd, entry->d_name, &st, 0) != 0) continue;
    (st.st_uid == uid ? first : rest).push_back(pid);
  }
  first.insert(first.end(), rest.begin(), rest.end());

  for (int pid : first) {
    if (Clock::now() >= deadline) return ErrProcessLookupTimedOut();
    bool found = false;
    // A process that ended, or is not ours to read, is skipped.
    (void)VisitSocketInodes(proc_fd, pid, [&](uint64_t held) {
      // `found` is overwritten for every descriptor, so the walk has to stop at the match or the
      // next socket would reset it.
      found = held == inode;
      return !found;
    });
    if (found) return pid;
  }
  return ErrProcessNotFound();
}

// Unlike the search above, this reports a process whose descriptor folder cannot be opened. A
// socket held through two descriptors appears twice in the result.
Result<std::vector<uint64_t>> SocketInodesOfPid(int pid, Clock::time_point deadline) {
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return SystemError("open /proc", errno);
  FdCloser closer(proc_fd);
  std::vector<uint64_t> inodes;
  Status visited = VisitSocketInodes(proc_fd, pid, [&](uint64_t inode) {
    inodes.push_back(inode);
    // Returning false only ends the walk, which still counts as a success; the check after it
    // turns the incomplete list into a timeout.
    return Clock::now() < deadline;
  });
  if (!visited.ok()) return visited.error();
  if (Clock::now() >= deadline) return ErrProcessLookupTimedOut();
  return inodes;
}

// The link text is returned as the kernel gives it, so the path of a program file that was removed
// ends in " (deleted)".
Result<std::string> ExecPathOfPid(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return SystemError("readlink " + path, errno);
    // readlink cuts a long target without saying so, so a completely filled buffer counts as cut
    // and is retried larger. The sizes run 256, 1024, 4096, 16384 and 65536; filling the last one
    // is an error.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    if (target.size() >= 64 * 1024) return Error::New("readlink " + path + ": path too long");
    target.resize(target.size() * 4);
  }
}

}  // namespace tarvex::common::process::internal
