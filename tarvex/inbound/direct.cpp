/*
 * Implements three inbounds that differ in how they learn where a client wanted to go: a
 * configured override, the kernel's redirect record of a TCP socket, or the address and control
 * messages of a transparent socket. A TCP connection gets its metadata destination first and is
 * then handed to RouteConnection. Datagrams pass through one NAT table per inbound, which receives
 * a callback that builds the reply writer and reports new sessions to RouteSession. Direct replies
 * leave through the inbound's socket, while TProxy replies need sockets bound to the address the
 * client was talking to.
 */
#include "tarvex/inbound/direct.h"

#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6/ip6_tables.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/inbound/errors.h"
#include "tarvex/inbound/internal/sockets.h"
#include "tarvex/log/context.h"
#include "tarvex/option/inbound_records.h"

namespace tarvex::inbound {

namespace {

// Returns a copy of the options, or a default-constructed T when there are none or Get finds no T,
// so the factories below never fail over missing options.
template <class T>
T OptionsOf(const BuildArgs& args) {
  if (args.options != nullptr) {
    if (const T* options = args.options->Get<T>()) return *options;
  }
  return T();
}

// Takes the number as an argument so that a caller can save errno before cleanup calls overwrite
// it.
Error Errno(int err) { return Error::FromCode(std::error_code(err, std::system_category())); }

// Turns an IPv4-mapped IPv6 address into plain IPv4, so that both spellings of one endpoint
// compare equal; a destination without an IP passes through unchanged.
Destination Unmapped(Destination d) {
  if (d.IsIP()) d.addr = d.addr.Unmap();
  return d;
}

// The fixed destination of a direct inbound.
struct Override {
  enum Mode { kNone = 0, kAddressAndPort = 1, kAddress = 2, kPort = 3 };
  Mode mode = kNone;
  Destination destination;

  // Overwrites just the parts the mode covers. With kPort and port 53, a client's destination on
  // port 5353 keeps its host and becomes port 53; kAddress does the reverse and keeps 5353.
  void Apply(Destination& d) const {
    switch (mode) {
      case kNone:
        break;
      case kAddressAndPort:
        d = destination;
        break;
      case kAddress:
        // Address and name are replaced together, otherwise a name left over from the client would
        // sit beside the new address.
        d.addr = destination.addr;
        d.fqdn = destination.fqdn;
        break;
      case kPort:
        d.port = destination.port;
        break;
    }
  }
};

// An inbound with a UDP NAT table, made by the receive loop's first datagram (used by that loop
// only) and closed with the inbound.
class NatInbound : public InboundAdapter {
 public:
  using InboundAdapter::InboundAdapter;

  // The table is closed even when the base reports an error, and the base's status is what the
  // caller gets. The pointer is still null if no datagram ever arrived.
  Status Close() override {
    Status s = InboundAdapter::Close();
    if (nat_) nat_->Close();
    return s;
  }

 protected:
  // How a new session is routed.
  virtual asio::awaitable<Status> RouteSession(Context ctx, adapter::PacketConnPtr conn,
                                               adapter::InboundContext metadata) = 0;

  // Creates the table on the first call and returns the same one afterwards, so `local` matters on
  // that first call alone. There is no lock here, hence the single-loop rule above.
  std::shared_ptr<common::udpnat::UdpNat> Nat(Destination local) {
    if (!nat_) {
      // The inbound owns the table and the table holds these callbacks, so a strong pointer would
      // form a cycle that keeps both alive. shared_from_this also requires the inbound to be owned
      // by a shared_ptr, as the factories at the end arrange.
      std::weak_ptr<NatInbound> weak = std::static_pointer_cast<NatInbound>(shared_from_this());
      nat_ = std::make_shared<common::udpnat::UdpNat>(
          executor(), common::udpnat::UdpNat::TimeoutFor(listen_.udp_timeout.chrono()),
          std::move(local),
          [weak](Context ctx, adapter::PacketConnPtr conn,
                 adapter::InboundContext metadata) -> asio::awaitable<Status> {
            // The locked pointer keeps the inbound alive until RouteSession finishes; if it is
            // already gone, the session ends with ErrFileClosed.
            auto inbound = weak.lock();
            if (!inbound) co_return ErrFileClosed();
            co_return co_await inbound->RouteSession(std::move(ctx), std::move(conn),
                                                     std::move(metadata));
          },
          [weak](const Context& ctx, const Error& error) {
            if (auto inbound = weak.lock()) inbound->NewError(ctx, error);
          });
    }
    return nat_;
  }

 private:
  std::shared_ptr<common::udpnat::UdpNat> nat_;
};

class Direct final : public NatInbound {
 public:
  Direct(const BuildArgs& args, const option::DirectInboundOptions& options)
      : NatInbound(args, "direct", options.network.Build(), WithFragmentDefault(options)) {
    router_ = args.router;
    packet_upstream_keeps_buffers_ = true;
    // Address and port are each optional: an address with port 0 selects kAddress, a port alone
    // selects kPort, and neither leaves kNone, which passes the client's destination through.
    if (!options.override_address.empty() && options.override_port != 0) {
      override_.mode = Override::kAddressAndPort;
    } else if (!options.override_address.empty()) {
      override_.mode = Override::kAddress;
    } else if (options.override_port != 0) {
      override_.mode = Override::kPort;
    }
    override_.destination =
        Destination::FromHostPort(options.override_address, options.override_port);
    if (override_.destination.IsIP())
      override_.destination.addr = override_.destination.addr.Unmap();
  }

  // InjectableInbound implementation.
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override {
    override_.Apply(metadata.destination);
    co_return co_await RouteConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }

 protected:
  asio::awaitable<Status> NewPacket(Context ctx, adapter::PacketConnPtr conn, Packet packet,
                                    adapter::InboundContext metadata) override {
    auto nat = Nat(conn->LocalAddr());
    override_.Apply(metadata.destination);
    // Copied here because metadata is moved into the table below, while the reply writer needs the
    // client for the whole session.
    Destination client = metadata.source;
    auto open = [ctx, conn, client]() {
      common::udpnat::SessionSetup setup;
      setup.ctx = ctx;
      // Replies go back through the inbound's own socket, to the client, whatever their source.
      setup.writer = [conn, client](std::span<const uint8_t> data,
                                    Destination) -> asio::awaitable<Status> {
        co_return co_await conn->WriteTo(data, client);
      };
      return setup;
    };
    co_await nat->NewPacket(std::move(packet), std::move(metadata), std::move(open));
    co_return Ok();
  }

 private:
  // Works on a copy, since the options are const and the base constructor needs the changed value
  // before the body of Direct's constructor runs.
  static option::ListenOptions WithFragmentDefault(const option::DirectInboundOptions& options) {
    option::ListenOptions listen = options.listen;
    listen.udp_fragment_default = true;
    return listen;
  }

  // A new log ID, the "inbound packet connection from " line, then routing.
  asio::awaitable<Status> RouteSession(Context ctx, adapter::PacketConnPtr conn,
                                       adapter::InboundContext metadata) override {
    // The new ID has to be set before logging and routing so that both carry it.
    ctx = log::ContextWithNewID(ctx);
    if (logger_) logger_->InfoContext(ctx, "inbound packet connection from ", metadata.source);
    co_return co_await router_->RoutePacketConnection(std::move(ctx), std::move(conn),
                                                      std::move(metadata));
  }

  Override override_;
};

class Redirect final : public InboundAdapter {
 public:
  Redirect(const BuildArgs& args, const option::RedirectInboundOptions& options)
      : InboundAdapter(args, "redirect", {"tcp"}, options.listen) {
    router_ = args.router;
  }

  // InjectableInbound implementation.
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override {
    // The redirect lookup needs a real TCP descriptor, so the wrappers are looked through first.
    // If no TcpStream lies beneath, the result is an invalid-argument error and nothing is routed.
    auto* tcp = dynamic_cast<adapter::TcpStream*>(adapter::LowestLayer(conn.get()));
    Result<Destination> original = tcp != nullptr ? RedirectDestination(tcp->NativeHandle())
                                                  : Result<Destination>(ErrInvalidArgument());
    if (!original.ok()) co_return Error::Wrap("get redirect destination", original.error());
    metadata.destination = *original;
    co_return co_await RouteConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }
};

// Sends one reply of a TProxy session from the address it came from (the original
// destination, or any other the routed side names), to the client.
class TProxyWriter {
 public:
  TProxyWriter(Destination client, Destination destination)
      : client_(std::move(client)), destination_(std::move(destination)) {}
  ~TProxyWriter() { CloseKept(); }

  // The usual source, the session's own destination, reuses one kept socket; a reply from
  // elsewhere opens, binds and closes a socket for that datagram alone. The lock is held
  // throughout, so Close cannot shut the descriptor in the middle of a send.
  Status Write(std::span<const uint8_t> data, const Destination& source) {
    std::lock_guard lock(mu_);
    Destination from = Unmapped(source);
    // Matches mapped and plain forms alike, because NewPacketOOB has already unmapped
    // destination_.
    bool is_destination = from == destination_;
    if (is_destination && kept_ >= 0) {
      Status s = SendFrom(kept_, data);
      // The failed datagram is not retried; the next reply from this source opens a fresh socket.
      if (!s.ok()) CloseKept();
      return s;
    }
    TVX_ASSIGN_OR_RETURN(int fd, OpenFrom(from));
    Status s = SendFrom(fd, data);
    // A socket is kept only after its first send succeeds, so at most one descriptor outlives this
    // call.
    if (is_destination && s.ok()) {
      kept_ = fd;
    } else {
      ::close(fd);
    }
    return s;
  }

  void Close() {
    std::lock_guard lock(mu_);
    CloseKept();
  }

 private:
  void CloseKept() {
    if (kept_ >= 0) ::close(kept_);
    // Resetting to -1 lets Close and the destructor both run without closing the same descriptor
    // twice.
    kept_ = -1;
  }

  // A socket bound to a foreign address: needs the transparent setting.
  static Result<int> OpenFrom(const Destination& from) {
    if (!from.IsIP()) return Error::New("tproxy: reply source is not an address");
    // The family follows the source being imitated, not the client; SendFrom then fits the
    // client's address to it.
    bool v6 = from.addr.Is6();
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Errno(errno);
    int one = 1;
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(from.port);
      std::memcpy(&in6->sin6_addr, from.addr.data(), 16);
      len = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&sa);
      in->sin_family = AF_INET;
      in->sin_port = htons(from.port);
      std::memcpy(&in->sin_addr, from.addr.data(), 4);
      len = sizeof(sockaddr_in);
    }
    // These options must precede bind: the transparent one permits an address this host does not
    // own, and SO_REUSEADDR lets sessions of several clients bind the same source at once. The
    // first failing call ends the chain, so errno belongs to it.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &one,
                   sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return Error::Wrap("tproxy: open reply socket from " + from.ToString(), Errno(err));
    }
    return fd;
  }

  Status SendFrom(int fd, std::span<const uint8_t> data) const {
    sockaddr_storage sa{};
    socklen_t len = 0;
    IPAddr to = client_.addr;
    sockaddr_storage probe{};
    socklen_t probe_len = sizeof probe;
    // Asks the socket for its family, so kept and fresh sockets take the same path without the
    // family being stored.
    getsockname(fd, reinterpret_cast<sockaddr*>(&probe), &probe_len);
    if (probe.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(client_.port);
      auto b = to.As16();
      std::memcpy(&in6->sin6_addr, b.data(), 16);
      len = sizeof(sockaddr_in6);
    } else {
      // An IPv4 socket can reach a plain or mapped IPv4 client; a true IPv6 client is refused
      // before anything is sent.
      if (!to.Unmap().Is4()) return Error::New("tproxy: client is not an IPv4 address");
      auto* in = reinterpret_cast<sockaddr_in*>(&sa);
      in->sin_family = AF_INET;
      in->sin_port = htons(client_.port);
      std::memcpy(&in->sin_addr, to.Unmap().data(), 4);
      len = sizeof(sockaddr_in);
    }
    // MSG_DONTWAIT keeps a full send buffer from blocking the coroutine's thread; that case comes
    // back as an error instead.
    if (::sendto(fd, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa),
                 len) < 0) {
      return Error::Wrap("tproxy: write back", Errno(errno));
    }
    return Ok();
  }

  const Destination client_;
  const Destination destination_;
  std::mutex mu_;
  int kept_ = -1;  // guarded by mu_
};

// An IPv6 socket gets both options, an IPv4 socket the first alone. A failure returns at once,
// leaving the caller to deal with the descriptor.
Status Transparent(int fd, bool v6) {
  int one = 1;
  if (setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0) return Errno(errno);
  if (v6 && setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) != 0) {
    return Errno(errno);
  }
  return Ok();
}

class TProxy final : public NatInbound {
 public:
  TProxy(const BuildArgs& args, const option::TProxyInboundOptions& options)
      : NatInbound(args, "tproxy", options.network.Build(), options.listen) {
    router_ = args.router;
    oob_packets_ = true;
    packet_upstream_keeps_buffers_ = true;
    tcp_socket_control_ = [](int fd, bool v6) -> Status {
      if (auto s = Transparent(fd, v6); !s.ok()) {
        return Error::Wrap("configure tproxy TCP listener", s.error());
      }
      return Ok();
    };
    udp_socket_control_ = [](int fd, bool v6) -> Status {
      int one = 1;
      Status s = Transparent(fd, v6);
      // Makes the kernel attach each datagram's original destination as a control message, which
      // TProxyDestination reads. Each step runs only while s is ok, so the first error is the one
      // reported.
      if (s.ok() && setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) != 0) {
        s = Errno(errno);
      }
      if (s.ok() && v6 && setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) != 0) {
        s = Errno(errno);
      }
      if (!s.ok()) return Error::Wrap("configure tproxy UDP listener", s.error());
      return Ok();
    };
  }

  // InjectableInbound implementation: on a transparent socket the local address is where the
  // client wanted to go.
  asio::awaitable<Status> NewConnection(Context ctx, adapter::StreamPtr conn,
                                        adapter::InboundContext metadata) override {
    metadata.destination = Unmapped(conn->LocalAddr());
    co_return co_await RouteConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }

 protected:
  asio::awaitable<Status> NewPacketOOB(Context ctx, adapter::PacketConnPtr, Packet packet,
                                       std::span<const uint8_t> oob,
                                       adapter::InboundContext metadata) override {
    // Comes before Nat, so a datagram with no known destination neither creates the table nor
    // opens a session.
    auto original = TProxyDestination(oob);
    if (!original.ok()) co_return Error::Wrap("get tproxy destination", original.error());
    metadata.destination = Unmapped(*original);
    auto nat = Nat(Destination());
    Destination client = metadata.source;
    Destination destination = metadata.destination;
    auto open = [ctx, client, destination]() {
      // Both callbacks share one writer, so on_close shuts the very socket the replies used, and
      // the writer lives until the last callback is gone.
      auto writer = std::make_shared<TProxyWriter>(client, destination);
      common::udpnat::SessionSetup setup;
      setup.ctx = ctx;
      setup.writer = [writer](std::span<const uint8_t> data,
                              Destination source) -> asio::awaitable<Status> {
        co_return writer->Write(data, source);
      };
      setup.on_close = [writer] { writer->Close(); };
      return setup;
    };
    co_await nat->NewPacket(std::move(packet), std::move(metadata), std::move(open));
    co_return Ok();
  }

 private:
  // The base's step: new log ID, both packet lines, routing.
  asio::awaitable<Status> RouteSession(Context ctx, adapter::PacketConnPtr conn,
                                       adapter::InboundContext metadata) override {
    co_return co_await RoutePacketConnection(std::move(ctx), std::move(conn), std::move(metadata));
  }
};

}  // namespace

// Asks for the IPv6 record first and falls back to the IPv4 one when that call fails or yields no
// IP address. An error from the second lookup is what the caller sees.
Result<Destination> RedirectDestination(int fd) {
  if (fd < 0) return ErrInvalidArgument();
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &sa, &len) == 0) {
    Destination d = internal::FromSockaddr(&sa, len);
    if (d.IsIP()) return d;
  }
  // getsockopt rewrites len with the size it stored, so the full buffer size is restored before
  // the second call.
  len = sizeof sa;
  if (getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &sa, &len) != 0) return Errno(errno);
  Destination d = internal::FromSockaddr(&sa, len);
  if (!d.IsIP()) return ErrInvalidArgument();
  return d;
}

// Walks the control messages and returns the first original-destination entry that decodes to an
// IP address; unrelated messages are skipped, and running out of them is an error.
Result<Destination> TProxyDestination(std::span<const uint8_t> oob) {
  if (oob.empty()) return Error::New("missing original destination");
  msghdr msg{};
  msg.msg_control = const_cast<uint8_t*>(oob.data());
  msg.msg_controllen = oob.size();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    // cmsg_len counts the header too. On 64-bit Linux the header takes 16 bytes, so an IPv4 entry
    // of length 32 leaves 16, the size of sockaddr_in.
    size_t data_len = c->cmsg_len - CMSG_LEN(0);
    if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
        (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
      Destination d = internal::FromSockaddr(CMSG_DATA(c), data_len);
      if (d.IsIP()) return d;
    }
  }
  return Error::New("missing original destination");
}

Result<std::shared_ptr<adapter::Inbound>> NewDirect(const BuildArgs& args) {
  return std::shared_ptr<adapter::Inbound>(
      std::make_shared<Direct>(args, OptionsOf<option::DirectInboundOptions>(args)));
}

Result<std::shared_ptr<adapter::Inbound>> NewRedirect(const BuildArgs& args) {
  return std::shared_ptr<adapter::Inbound>(
      std::make_shared<Redirect>(args, OptionsOf<option::RedirectInboundOptions>(args)));
}

Result<std::shared_ptr<adapter::Inbound>> NewTProxy(const BuildArgs& args) {
  return std::shared_ptr<adapter::Inbound>(
      std::make_shared<TProxy>(args, OptionsOf<option::TProxyInboundOptions>(args)));
}

}  // namespace tarvex::inbound
