/*
 * Turns rtnetlink traffic into typed messages, both on request and as changes happen. A dump sends
 * one request on a fresh socket, gathers the replies through `Receive` and `ParseMessages` until
 * the end marker, and passes them on only once an attempt is accepted. A watch binds its socket to
 * multicast groups and runs a thread that uses the same two functions and hands the results to the
 * callback. That thread and the `Watch` object share a `State` by shared_ptr, so the descriptors
 * stay open until both have let go. Stopping works through an atomic flag plus an eventfd that
 * breaks the thread's poll.
 */
#include "tarvex/common/netlink/netlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "tarvex/common/errors.h"

namespace tarvex::common::netlink {
namespace {

// Bounds a dump attempt twice: as the socket's receive timeout, and as a deadline tested before
// each receive.
constexpr auto kDumpTimeout = std::chrono::seconds(5);
// Counts the first try; the result of the last attempt is delivered even if the kernel marked it
// inconsistent.
constexpr int kDumpAttempts = 3;
// Kernel datagrams are at most a few pages; anything larger is refused rather than buffered.
constexpr size_t kMaxDatagram = 1 << 20;
// Starting size only: `Receive` enlarges the buffer when a datagram needs it, and the larger size
// is kept for later calls.
constexpr size_t kInitialBuffer = 64 * 1024;

// Keeps the errno as a std::error_code under the prefix, so callers can still test it with `Is`,
// as `RunWatch` does for EAGAIN and ENOBUFS. With "netlink" and EPERM the message reads "netlink:
// Operation not permitted".
Error SystemError(std::string_view what, int err) {
  return Error::Wrap(what, Error::FromCode(std::error_code(err, std::system_category())));
}

// Copies instead of casting, because a position in a byte buffer need not be aligned for `T`.
// Extra bytes are ignored; when there are too few, `out` is left untouched.
template <class T>
bool ReadStruct(std::span<const uint8_t> data, T* out) {
  if (data.size() < sizeof(T)) return false;
  std::memcpy(out, data.data(), sizeof(T));
  return true;
}

// Calls `each(type, payload)` for every well-formed attribute; stops at the first malformed one
// (a length below the header or past the end), which ends the attribute list.
template <class F>
void ForEachAttribute(std::span<const uint8_t> data, F&& each) {
  while (data.size() >= sizeof(rtattr)) {
    rtattr attr;
    std::memcpy(&attr, data.data(), sizeof(attr));
    // Both bounds must hold before the subspan below: a length under the 4-byte header would make
    // the payload size wrap around.
    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > data.size()) return;
    // The mask strips the flag bits kept in the top of the type, so a nested attribute still
    // matches its plain constant.
    each(static_cast<uint16_t>(attr.rta_type & NLA_TYPE_MASK),
         data.subspan(RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0)));
    // Attributes start on 4-byte boundaries, but `rta_len` leaves the padding out: a length of 9
    // means a step of 12. The last attribute may lack its padding, so the step can exceed what is
    // left.
    size_t step = RTA_ALIGN(attr.rta_len);
    if (step >= data.size()) return;
    data = data.subspan(step);
  }
}

// Reads in host byte order. A short payload gives 0, so a caller that must tell "short" from
// "zero" has to check the size itself, as the RTA_TABLE case does.
uint32_t ReadU32(std::span<const uint8_t> payload) {
  uint32_t v = 0;
  if (payload.size() >= sizeof(v)) std::memcpy(&v, payload.data(), sizeof(v));
  return v;
}

// The family comes from the message's fixed header, not from the payload's length. A payload too
// short for it, or another family, gives an unset address.
IPAddr ReadAddr(uint8_t family, std::span<const uint8_t> payload) {
  if (family == AF_INET && payload.size() >= 4) return IPAddr::FromBytes(payload.data(), 4);
  if (family == AF_INET6 && payload.size() >= 16) return IPAddr::FromBytes(payload.data(), 16);
  return IPAddr();
}

// Stops at the first NUL, the payload's end or IFNAMSIZ, whichever comes first, so a name without
// a terminator is still read within bounds.
std::string ReadName(std::span<const uint8_t> payload) {
  size_t n = 0;
  while (n < payload.size() && n < IFNAMSIZ && payload[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(payload.data()), n);
}

// Fails only when the fixed header does not fit. Attributes that are absent leave the defaults of
// `Link` in place, so `link` should be freshly constructed.
bool ParseLink(std::span<const uint8_t> body, Link* link) {
  ifinfomsg info;
  if (!ReadStruct(body, &info)) return false;
  link->index = info.ifi_index;
  link->type = info.ifi_type;
  link->flags = info.ifi_flags;
  // The aligned header size is clamped to the body, because a subspan that starts past the end is
  // undefined.
  ForEachAttribute(body.subspan(NLMSG_ALIGN(sizeof(info)) <= body.size() ? NLMSG_ALIGN(sizeof(info))
                                                                         : body.size()),
                   [&](uint16_t type, std::span<const uint8_t> payload) {
                     switch (type) {
                       case IFLA_IFNAME:
                         link->name = ReadName(payload);
                         break;
                       case IFLA_MTU:
                         link->mtu = ReadU32(payload);
                         break;
                       case IFLA_OPERSTATE:
                         if (!payload.empty()) link->oper_state = payload[0];
                         break;
                       case IFLA_ADDRESS:
                         // A longer address is not cut short: the field stays as it was.
                         if (payload.size() <= 32) {
                           link->hardware_addr.assign(payload.begin(), payload.end());
                         }
                         break;
                       default:
                         break;
                     }
                   });
  return true;
}

bool ParseAddress(std::span<const uint8_t> body, Address* address) {
  ifaddrmsg info;
  if (!ReadStruct(body, &info)) return false;
  address->index = static_cast<int>(info.ifa_index);
  address->family = info.ifa_family;
  address->prefix_len = info.ifa_prefixlen;
  address->scope = info.ifa_scope;
  IPAddr local, peer;
  size_t skip = std::min(body.size(), static_cast<size_t>(NLMSG_ALIGN(sizeof(info))));
  ForEachAttribute(body.subspan(skip), [&](uint16_t type, std::span<const uint8_t> payload) {
    if (type == IFA_LOCAL) local = ReadAddr(info.ifa_family, payload);
    if (type == IFA_ADDRESS) peer = ReadAddr(info.ifa_family, payload);
  });
  address->address = local.IsValid() ? local : peer;
  return true;
}

bool ParseRoute(std::span<const uint8_t> body, Route* route) {
  rtmsg info;
  if (!ReadStruct(body, &info)) return false;
  route->family = info.rtm_family;
  route->dst_len = info.rtm_dst_len;
  // An 8-bit field, replaced below when the message carries RTA_TABLE.
  route->table = info.rtm_table;
  route->protocol = info.rtm_protocol;
  route->scope = info.rtm_scope;
  route->type = info.rtm_type;
  size_t skip = std::min(body.size(), static_cast<size_t>(NLMSG_ALIGN(sizeof(info))));
  ForEachAttribute(body.subspan(skip), [&](uint16_t type, std::span<const uint8_t> payload) {
    switch (type) {
      case RTA_DST:
        route->destination = ReadAddr(info.rtm_family, payload);
        break;
      case RTA_GATEWAY:
        route->gateway = ReadAddr(info.rtm_family, payload);
        break;
      case RTA_OIF:
        route->oif = static_cast<int>(ReadU32(payload));
        break;
      case RTA_PRIORITY:
        route->priority = ReadU32(payload);
        break;
      case RTA_TABLE:
        // Without the size check a short attribute would overwrite the table from the header with
        // 0.
        if (payload.size() >= 4) route->table = ReadU32(payload);
        break;
      case RTA_MULTIPATH: {
        // The first next hop stands for the route when it names no single interface.
        rtnexthop hop;
        // An interface already read from RTA_OIF wins. `rtnh_len` covers the hop header and its
        // attributes, so it must lie between the header size and the payload size before it is
        // used to slice.
        if (route->oif == 0 && ReadStruct(payload, &hop) && hop.rtnh_len >= sizeof(hop) &&
            hop.rtnh_len <= payload.size()) {
          route->oif = hop.rtnh_ifindex;
          // The hop's own attributes follow its 8-byte header. For an IPv4 gateway `rtnh_len` is
          // 16, which leaves 8 bytes: a 4-byte attribute header and the address.
          size_t hop_skip = RTNH_ALIGN(sizeof(hop));
          if (hop_skip <= hop.rtnh_len) {
            ForEachAttribute(payload.subspan(hop_skip, hop.rtnh_len - hop_skip),
                             [&](uint16_t t, std::span<const uint8_t> p) {
                               // A gateway found earlier in the message is kept.
                               if (t == RTA_GATEWAY && !route->gateway.IsValid()) {
                                 route->gateway = ReadAddr(info.rtm_family, p);
                               }
                             });
          }
        }
        break;
      }
      default:
        break;
    }
  });
  return true;
}

// An open NETLINK_ROUTE socket; closed with the object.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  // Leaves -1 behind, so the descriptor is closed by one owner only.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    // The descriptor held before goes to `other` and is closed when that object is destroyed.
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // Hands ownership to the caller, who must close the descriptor.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// `groups` is a bit mask of RTMGRP_* values; 0 joins none, which is what a dump needs. The port id
// stays 0 in the bind, so the kernel assigns a unique one.
Result<Socket> OpenSocket(uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return SystemError("netlink: socket", errno);
  // Takes ownership before the bind, so a failed bind closes the descriptor too.
  Socket socket(fd);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    return SystemError("netlink: bind", errno);
  }
  return socket;
}

// Receives one datagram from the kernel into `buf` (grown as the datagram needs, up to
// kMaxDatagram). Datagrams from any other sender are dropped. Returns the length.
Result<size_t> Receive(int fd, std::vector<uint8_t>& buf, int flags) {
  // Each pass peeks for the size first and consumes the datagram only once it fits. For 100000
  // bytes and a 64 KiB buffer, the first pass grows the buffer and the second reads the data.
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // MSG_TRUNC makes the call return the datagram's real length even when it exceeds the buffer,
    // and MSG_PEEK leaves it queued. The caller's `flags` apply here, so this is the call that may
    // block.
    ssize_t n = ::recvmsg(fd, &msg, flags | MSG_PEEK | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("netlink: receive", errno);
    }
    if (static_cast<size_t>(n) > buf.size()) {
      if (static_cast<size_t>(n) > kMaxDatagram) {
        (void)::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);  // drop it
        return ErrDatagramTooLarge();
      }
      buf.resize(static_cast<size_t>(n));
      continue;
    }
    // The datagram was just seen in the queue, so there is nothing to wait for. If it is gone
    // after all, EAGAIN leads back to the peek, which waits or fails as `flags` say.
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SystemError("netlink: receive", errno);
    }
    if (msg.msg_namelen >= sizeof(from) && from.nl_pid != 0) continue;  // not the kernel
    return static_cast<size_t>(n);
  }
}

// One dump attempt. `interrupted` is set when the kernel marked the dump inconsistent.
Status DumpOnce(uint16_t type, uint8_t family, const std::function<void(const Message&)>& each,
                bool* interrupted) {
  // A new socket per attempt keeps leftover replies of an abandoned dump out of the next one.
  TVX_ASSIGN_OR_RETURN(Socket socket, OpenSocket(0));
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kDumpTimeout).count();
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  // Shared by all threads, so concurrent dumps use different sequence numbers.
  static std::atomic<uint32_t> next_seq{1};
  const uint32_t seq = next_seq.fetch_add(1);
  struct {
    nlmsghdr header;
    rtgenmsg gen;
    uint8_t pad[3];
  } request{};
  // 16 bytes of header plus 1 of `rtgenmsg` give 17, and exactly that many bytes are sent.
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.gen.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.fd(), &request, request.header.nlmsg_len, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return SystemError("netlink: send", errno);
  }

  const auto deadline = std::chrono::steady_clock::now() + kDumpTimeout;
  std::vector<uint8_t> buf(kInitialBuffer);
  for (;;) {
    // The receive timeout alone would not end a loop that keeps getting datagrams for other
    // sequence numbers.
    if (std::chrono::steady_clock::now() > deadline) return Error::New("netlink: dump timed out");
    TVX_ASSIGN_OR_RETURN(size_t n, Receive(socket.fd(), buf, 0));
    std::span<const uint8_t> data(buf.data(), n);
    // Only the replies to this request count; check the headers before parsing.
    bool done = false;
    // Looks at the flags of each header, since `ParseMessages` does not return them. The aligned
    // `off` may pass `n`, and the loop condition is then false before `n - off` could wrap.
    for (size_t off = 0; off + sizeof(nlmsghdr) <= n;) {
      nlmsghdr h;
      std::memcpy(&h, data.data() + off, sizeof(h));
      if (h.nlmsg_len < sizeof(h) || h.nlmsg_len > n - off) break;
      if (h.nlmsg_seq == seq && (h.nlmsg_flags & NLM_F_DUMP_INTR) != 0) *interrupted = true;
      off += NLMSG_ALIGN(h.nlmsg_len);
    }
    nlmsghdr first;
    std::memcpy(&first, data.data(), std::min(n, sizeof(first)));
    // The first header decides for the whole datagram: with a foreign sequence number none of it
    // is delivered.
    if (n < sizeof(first) || first.nlmsg_seq != seq) continue;
    TVX_ASSIGN_OR_RETURN(auto messages, ParseMessages(data, &done));
    for (const auto& m : messages) each(m);
    if (done) return Ok();
  }
}

Status Dump(uint16_t type, uint8_t family, const std::function<void(const Message&)>& each) {
  for (int attempt = 1;; ++attempt) {
    bool interrupted = false;
    // Messages wait here until the attempt is accepted; passing them on directly would deliver
    // entries twice after a retry. Errors are returned at once, without another attempt.
    std::vector<Message> pending;
    TVX_RETURN_IF_ERROR(DumpOnce(
        type, family, [&](const Message& m) { pending.push_back(m); }, &interrupted));
    if (!interrupted || attempt == kDumpAttempts) {
      for (const auto& m : pending) each(m);
      return Ok();
    }
  }
}

}  // namespace

Result<std::vector<Message>> ParseMessages(std::span<const uint8_t> datagram, bool* done) {
  std::vector<Message> out;
  // Cleared up front, so a caller may reuse the same variable across datagrams.
  if (done != nullptr) *done = false;
  while (datagram.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, datagram.data(), sizeof(h));
    // Also guards the subtraction below, which would wrap for a length under 16.
    if (h.nlmsg_len < sizeof(h) || h.nlmsg_len > datagram.size()) {
      return Error::New("netlink: truncated message");
    }
    std::span<const uint8_t> body = datagram.subspan(NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN);
    Message m;
    m.type = h.nlmsg_type;
    bool keep = true;
    switch (h.nlmsg_type) {
      case NLMSG_DONE:
        if (done != nullptr) *done = true;
        // Whatever follows the end marker is ignored, and the marker itself is not returned.
        return out;
      case NLMSG_ERROR: {
        nlmsgerr err;
        if (ReadStruct(body, &err) && err.error != 0) {
          // The kernel sends a negated errno; a code whose magnitude is no errno at all (INT_MIN
          // has none in an int) is reported as a protocol error.
          int64_t code = err.error;
          // Negated in 64 bits, where it cannot overflow: -1 becomes 1 (EPERM), while INT_MIN
          // becomes 2147483648 and falls to EPROTO. The error return also discards messages parsed
          // earlier in this datagram.
          if (code < 0) code = -code;
          return SystemError("netlink", code <= 4095 ? static_cast<int>(code) : EPROTO);
        }
        keep = false;  // an acknowledgement
        break;
      }
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        Link link;
        // A body that is too short drops this message alone; the loop goes on with the next.
        keep = ParseLink(body, &link);
        m.body = std::move(link);
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        Address address;
        keep = ParseAddress(body, &address);
        m.body = std::move(address);
        break;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        Route route;
        keep = ParseRoute(body, &route);
        m.body = std::move(route);
        break;
      }
      default:
        break;
    }
    if (keep) out.push_back(std::move(m));
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= datagram.size()) break;
    datagram = datagram.subspan(step);
  }
  return out;
}

namespace {

// The bodies of type `T` among the `reply` messages of a dump.
template <class T>
Result<std::vector<T>> DumpOf(uint16_t request, uint16_t reply, uint8_t family) {
  std::vector<T> out;
  TVX_RETURN_IF_ERROR(Dump(request, family, [&](const Message& m) {
    // Testing the variant as well as the type keeps `std::get` from throwing.
    if (m.type == reply && std::holds_alternative<T>(m.body)) out.push_back(std::get<T>(m.body));
  }));
  return out;
}

}  // namespace

Result<std::vector<Link>> DumpLinks() { return DumpOf<Link>(RTM_GETLINK, RTM_NEWLINK, AF_UNSPEC); }

Result<std::vector<Address>> DumpAddresses(uint8_t family) {
  return DumpOf<Address>(RTM_GETADDR, RTM_NEWADDR, family);
}

Result<std::vector<Route>> DumpRoutes(uint8_t family) {
  return DumpOf<Route>(RTM_GETROUTE, RTM_NEWROUTE, family);
}

// ---------------------------------------------------------------------------------------------
// Watch

struct Watch::State {
  // Runs when the last owner lets go, which may be the watch's thread after a detach. Until then
  // the thread cannot poll a descriptor number that was closed and reused.
  ~State() {
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  int fd = -1;
  int wake = -1;
  Callback callback;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::thread thread;  // guarded by mu
};

namespace {

void RunWatch(const std::shared_ptr<Watch::State>& state);

}  // namespace

Watch::Watch(std::shared_ptr<State> state) : state_(std::move(state)) {}

Watch::~Watch() { Close(); }

Result<std::unique_ptr<Watch>> Watch::Interfaces(Callback callback) {
  return Open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR, std::move(callback));
}

Result<std::unique_ptr<Watch>> Watch::Routes(Callback callback) {
  return Open(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, std::move(callback));
}

Result<std::unique_ptr<Watch>> Watch::Open(uint32_t groups, Callback callback) {
  // Bound to its groups before the thread starts, so changes that happen from here on are queued
  // for it.
  TVX_ASSIGN_OR_RETURN(Socket socket, OpenSocket(groups));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return SystemError("netlink: eventfd", errno);
  auto state = std::make_shared<State>();
  state->wake = wake;
  // Released only after the eventfd exists; until then the early return closes the socket.
  state->fd = socket.Release();
  state->callback = std::move(callback);
  {
    std::lock_guard lock(state->mu);
    // The lambda holds its own reference, which keeps the callback alive even if the `Watch` is
    // destroyed from inside it.
    state->thread = std::thread([state] { RunWatch(state); });
  }
  return std::unique_ptr<Watch>(new Watch(std::move(state)));
}

void Watch::Close() {
  if (!state_) return;
  // Emptying `state_` turns a later call, including the destructor's, into a no-op.
  std::shared_ptr<State> state = std::move(state_);
  state->stopping.store(true);
  // Makes the eventfd readable. Nobody reads it back, so the wake-up cannot be missed by a thread
  // that is not yet in poll.
  uint64_t one = 1;
  (void)::write(state->wake, &one, sizeof(one));
  std::thread thread;
  {
    std::lock_guard lock(state->mu);
    thread = std::move(state->thread);
  }
  if (!thread.joinable()) return;
  // A thread cannot join itself, so this case has to be told apart.
  if (thread.get_id() == std::this_thread::get_id()) {
    // Called from the callback: the loop sees `stopping` once the callback returns.
    thread.detach();
  } else {
    thread.join();
  }
}

namespace {

void RunWatch(const std::shared_ptr<Watch::State>& state) {
  std::vector<uint8_t> buf(kInitialBuffer);
  while (!state->stopping.load()) {
    pollfd fds[2] = {{state->fd, POLLIN, 0}, {state->wake, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the socket, so pending notifications are not delivered once a stop was
    // requested.
    if (state->stopping.load() || (fds[1].revents & POLLIN) != 0) return;
    // POLLERR must pass: an overflow is reported as a socket error, and `Receive` turns it into
    // the ENOBUFS handled below.
    if ((fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
    // Never blocks here, since the eventfd can only interrupt the poll.
    auto n = Receive(state->fd, buf, MSG_DONTWAIT);
    std::vector<Message> messages;
    if (!n.ok()) {
      if (n.error().Is(std::error_code(EAGAIN, std::system_category()))) continue;
      // ENOBUFS (notifications were lost) and an oversized datagram both leave the receiver to
      // re-read what it cares about: report an empty list. Any other failure ends the watch.
      const bool lost = n.error().Is(std::error_code(ENOBUFS, std::system_category())) ||
                        n.error().Is(ErrDatagramTooLarge());
      if (!lost) return;
    } else {
      auto parsed = ParseMessages(std::span<const uint8_t>(buf.data(), *n));
      if (!parsed.ok()) continue;  // a malformed datagram is dropped
      messages = std::move(*parsed);
      // An empty list means lost notifications to the callback, so a datagram without usable
      // messages must not produce one.
      if (messages.empty()) continue;
    }
    // `Close` may have run during the receive and the parse.
    if (state->stopping.load()) return;
    // Runs on this thread, so a slow callback delays reading and can itself cause an overflow.
    state->callback(messages);
  }
}

}  // namespace

}  // namespace tarvex::common::netlink
