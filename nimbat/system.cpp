/*
 * Turns packets from a TUN device into TCP connections and UDP flows, leaving the TCP stream work
 * to the operating system. A device loop hands packets to `ProcessPacket`, which rewrites TCP ones
 * in place so that, written back, they reach a local listener. The accept loop asks the same NAT
 * table which program and destination a connection stands for and passes it to the handler. UDP
 * goes through a flow table, and `UDPWriter` builds the replies. Both sides share the NAT table,
 * so `StartTables` must run before the device loop.
 */
#include "nimbat/system.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "nimbat/firewall.h"
#include "nimbat/gvisor.h"
#include "nimbat/internal/clashtcpip/packet.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/errors.h"
#include "tarvex/log/logger.h"

namespace nimbat {

namespace asio = boost::asio;
namespace tcpip = internal::clashtcpip;
using tarvex::Context;
using tarvex::Destination;
using tarvex::Error;
using tarvex::IPAddr;
using tarvex::Result;
using tarvex::Status;

namespace {

// An IPv6 header and the largest payload its length field counts (an IPv4 packet is smaller).
constexpr size_t kLargestOffloadPacket = 40 + 65535;

// Idle times are differences of this value; a steady clock keeps a change of the wall clock from
// expiring sessions early or keeping them too long.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The errors with which a device reports that it is closed: they end a device loop.
bool IsClosedDevice(const Error& error) {
  return error.Is(tarvex::ErrEOF()) || error.Is(tarvex::ErrClosed()) ||
         error.Is(tarvex::ErrFileClosed()) ||
         error.Is(std::make_error_code(std::errc::broken_pipe)) ||
         error.Is(std::make_error_code(std::errc::connection_reset)) ||
         error.Is(std::make_error_code(std::errc::bad_file_descriptor));
}

}  // namespace

bool HasNextAddress(const tarvex::IPPrefix& prefix, int n) {
  IPAddr addr = prefix.Addr();
  for (int i = 0; i < n; ++i) {
    addr = addr.Next();
    if (!addr.IsValid()) return false;
  }
  return prefix.Contains(addr);
}

// ---- TCP NAT ----

size_t TCPNat::KeyHash::operator()(const Key& key) const {
  // Eight bytes at a time, each step multiplied in and its high half folded down.
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (size_t at = 0; at < 32; at += 8) {
    uint64_t w;
    std::memcpy(&w, key.bytes.data() + at, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  // Starts at zero because the rest of the key fills only part of the word; stray bytes there
  // would give equal keys different hashes. The rest after byte 32 must not exceed 8 bytes.
  uint64_t tail = 0;
  std::memcpy(&tail, key.bytes.data() + 32, key.bytes.size() - 32);
  h = (h ^ tail) * 0xFF51AFD7ED558CCDull;
  return static_cast<size_t>(h ^ (h >> 29));
}

TCPNat::Key TCPNat::KeyOf(const Destination& source, const Destination& destination) {
  Key key;
  key.bytes[0] = source.addr.Is4() ? 4 : 6;
  std::memcpy(&key.bytes[1], source.addr.data(), std::min<size_t>(source.addr.size(), 16));
  std::memcpy(&key.bytes[17], destination.addr.data(),
              std::min<size_t>(destination.addr.size(), 16));
  key.bytes[33] = static_cast<uint8_t>(source.port >> 8);
  key.bytes[34] = static_cast<uint8_t>(source.port);
  key.bytes[35] = static_cast<uint8_t>(destination.port >> 8);
  key.bytes[36] = static_cast<uint8_t>(destination.port);
  return key;
}

// The port map has a slot for every 16-bit number, so any port taken from a packet can index it
// unchecked. A timeout of zero or less starts no sweeper, and sessions then stay for the life of
// the table.
TCPNat::TCPNat(const Context& ctx, std::chrono::nanoseconds timeout) : port_map_(65536) {
  if (timeout.count() <= 0) return;
  done_ = ctx.OnDone([this] {
    std::lock_guard lock(sweep_mu_);
    stopping_ = true;
    sweep_cv_.notify_all();
  });
  sweeper_ = std::thread([this, timeout] { Sweep(timeout); });
}

TCPNat::~TCPNat() {
  // The callback captures `this`, so its registration goes first. The stop flag is then set here
  // as well, since the context may still be running, and the join keeps the thread from outliving
  // the members it uses.
  done_.Reset();
  {
    std::lock_guard lock(sweep_mu_);
    stopping_ = true;
    sweep_cv_.notify_all();
  }
  if (sweeper_.joinable()) sweeper_.join();
}

// Runs `CheckTimeout` once per timeout period until told to stop. A session can thus outlive its
// timeout by up to one period: with 300 seconds, one last used a second after a sweep is 299
// seconds old at the next and goes at the one after.
void TCPNat::Sweep(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(sweep_mu_);
  auto next = std::chrono::steady_clock::now() + timeout;
  while (!stopping_) {
    if (sweep_cv_.wait_until(lock, next, [this] { return stopping_; })) break;
    next += timeout;
    // The sweep runs unlocked, so that a stop request can set its flag without waiting for the
    // table to be walked.
    lock.unlock();
    CheckTimeout(timeout);
    lock.lock();
  }
}

// Returns the port that stands for this flow, making a session for a new one. Known flows take a
// shared lock on the address map alone, the path of nearly all packets of a connection. Nothing is
// returned when every port is taken.
std::optional<uint16_t> TCPNat::Lookup(const Destination& source,
                                       const Destination& destination) {
  Key key = KeyOf(source, destination);
  {
    std::shared_lock lock(addr_access_);
    auto it = addr_map_.find(key);
    if (it != addr_map_.end()) return it->second;
  }
  // Both maps change together, so both locks are held. The order, ports before addresses, is the
  // same in `CheckTimeout`; reversing one of them could deadlock.
  std::unique_lock port_lock(port_access_);
  std::unique_lock addr_lock(addr_access_);
  // Looked up again because another thread may have added the flow between the two locks; a second
  // session would give one connection two ports.
  auto it = addr_map_.find(key);
  if (it != addr_map_.end()) return it->second;
  // The next free port after the last one given out; ports of live sessions are skipped.
  constexpr int kPorts = 65536 - kFirstPort;
  for (int tries = 0; tries < kPorts; ++tries) {
    uint16_t port = port_index_;
    // The index moves on even past ports in use and wraps from 65535 to `kFirstPort`. A port just
    // freed is therefore not given out again until the others have had their turn, which keeps
    // late packets away from a new session.
    port_index_ = port == 65535 ? kFirstPort : static_cast<uint16_t>(port + 1);
    if (port_map_[port]) continue;
    auto session = std::make_shared<TCPSession>();
    session->source = source;
    session->destination = destination;
    session->last_active.store(NowNanos(), std::memory_order_relaxed);
    port_map_[port] = std::move(session);
    addr_map_.emplace(key, port);
    return port;
  }
  return std::nullopt;
}

// Finds the session behind a NAT port and marks it active; an unused port gives null. A shared
// lock is enough for the time stamp because it is atomic. The returned pointer keeps the session
// readable even if a sweep removes it meanwhile.
std::shared_ptr<TCPSession> TCPNat::LookupBack(uint16_t port) {
  std::shared_lock lock(port_access_);
  std::shared_ptr<TCPSession> session = port_map_[port];
  if (session) session->last_active.store(NowNanos(), std::memory_order_relaxed);
  return session;
}

// Removes the sessions last active before the limit, from both maps at once, so that a port found
// by address has its session. Activity is stamped at creation and by `LookupBack`; a hit in
// `Lookup` does not renew it.
void TCPNat::CheckTimeout(std::chrono::nanoseconds timeout) {
  int64_t limit = NowNanos() - timeout.count();
  std::unique_lock port_lock(port_access_);
  std::unique_lock addr_lock(addr_access_);
  for (auto it = addr_map_.begin(); it != addr_map_.end();) {
    auto& session = port_map_[it->second];
    if (session && session->last_active.load(std::memory_order_relaxed) < limit) {
      session.reset();
      it = addr_map_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t TCPNat::SessionCount() const {
  std::shared_lock lock(addr_access_);
  return addr_map_.size();
}

// ---- listeners ----

// A TCP listener whose socket may be bound to an interface before it listens. `Close` may be
// called from any thread and ends a pending accept.
class System::Listener {
 public:
  explicit Listener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  asio::awaitable<Result<tarvex::adapter::StreamPtr>> Accept() {
    // Each connection gets a strand of its own, so its handlers do not run at the same time as
    // each other while separate connections can still run in parallel.
    asio::ip::tcp::socket peer(asio::make_strand(acceptor_.get_executor()));
    {
      // The lock ends before the coroutine suspends. Held across the wait it would block `Close`,
      // which is what has to end the wait.
      std::lock_guard lock(mu_);
      if (closed_) co_return tarvex::ErrClosed();
    }
    auto token = asio::as_tuple(asio::use_awaitable);
    // The accept is started by hand so that the lock covers just the start. If `Close` came after
    // the check above, the accept starts on a closed acceptor and completes with an error. `peer`
    // lives in the coroutine frame and so outlasts the operation.
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, &peer](auto handler) {
          std::lock_guard lock(mu_);
          acceptor_.async_accept(peer, std::move(handler));
        },
        token);
    if (ec) co_return Error::Wrap("accept", Error::FromCode(ec));
    tarvex::adapter::StreamPtr stream = tarvex::adapter::TcpStream::Create(std::move(peer));
    co_return stream;
  }

  // Closing the acceptor cancels the pending accept, whose error ends the accept loop. A second
  // call finds `closed_` set and succeeds.
  Status Close() {
    std::lock_guard lock(mu_);
    if (closed_) return Status();
    closed_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (ec) return Error::Wrap("close listener", Error::FromCode(ec));
    return Status();
  }

  // The port the system chose, as `Listen` binds to port 0. A failure reads as 0.
  uint16_t Port() {
    std::lock_guard lock(mu_);
    boost::system::error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    return ec ? 0 : ep.port();
  }

 private:
  // An acceptor must not be used by two threads at once, and `Close` may run beside the accept
  // loop.
  std::mutex mu_;
  asio::ip::tcp::acceptor acceptor_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

// ---- UDP replies ----

// Writes one UDP flow's replies as IP packets built from the request's saved headers.
class System::UDPWriter {
 public:
  UDPWriter(std::shared_ptr<Tun> tun, int front_headroom, std::vector<uint8_t> header,
            Destination source, bool tx_checksum_offload, bool v6)
      : tun_(std::move(tun)),
        front_headroom_(front_headroom),
        header_(std::move(header)),
        source_(std::move(source)),
        tx_checksum_offload_(tx_checksum_offload),
        v6_(v6) {}

  // Copies the request's headers in front of the data, turns the addresses round and sets lengths
  // and checksums; other fields, the TTL among them, stay as the request had them. With a 28-byte
  // saved header and 100 bytes of data the IPv4 packet is 128 bytes long and its UDP length is
  // 108.
  Status WritePacket(std::span<const uint8_t> data, const Destination& from) {
    // The saved header ends with the 8-byte UDP header, so the rest is the IPv4 header, options
    // included. The IPv6 one has a fixed length.
    size_t ip_len = v6_ ? tcpip::IPv6Packet::kHeaderLen : header_.size() - 8;
    size_t length = header_.size() + data.size();
    // The two length fields count differently: IPv4's total includes its header, IPv6's payload
    // length does not. The largest data is 65507 bytes behind a 20-byte IPv4 header and 65527 for
    // IPv6. The casts below rely on this bound.
    if ((v6_ ? data.size() + 8 : length) > 65535) return Error::New("udp: reply too large");
    std::vector<uint8_t> buffer(front_headroom_ + length);
    auto packet = std::span<uint8_t>(buffer).subspan(front_headroom_);
    std::memcpy(packet.data(), header_.data(), header_.size());
    if (!data.empty()) std::memcpy(packet.data() + header_.size(), data.data(), data.size());
    tcpip::UDPPacket udp(packet.subspan(ip_len, 8 + data.size()));
    // An IPv4 sender may be reported in its IPv4-mapped form, which the family checks below would
    // not take for IPv4.
    IPAddr from_addr = from.addr.Is4In6() ? from.addr.Unmap() : from.addr;
    udp.SetDestinationPort(source_.port);
    udp.SetSourcePort(from.port);
    udp.SetLength(static_cast<uint16_t>(data.size() + 8));
    if (v6_) {
      tcpip::IPv6Packet ip(packet);
      ip.SetPayloadLength(static_cast<uint16_t>(data.size() + 8));
      // The copied header still has the program as its source, so the destination must be taken
      // from it before the source is overwritten.
      ip.SetDestinationIP(ip.SourceIP());
      if (from_addr.Is6()) ip.SetSourceIP(from_addr);
      if (tx_checksum_offload_) {
        udp.OffloadChecksum();
      } else {
        // The checksum covers the addresses and the UDP length, so those are set first.
        udp.ResetChecksum(ip.PseudoSum());
      }
    } else {
      tcpip::IPv4Packet ip(packet);
      ip.SetTotalLength(static_cast<uint16_t>(length));
      ip.SetDestinationIP(ip.SourceIP());
      if (from_addr.Is4()) ip.SetSourceIP(from_addr);
      if (tx_checksum_offload_) {
        udp.OffloadChecksum();
      } else {
        udp.ResetChecksum(ip.PseudoSum());
      }
      // Comes last because it covers the length and addresses set above; IPv6 has no header
      // checksum.
      ip.ResetChecksum();
    }
    auto n = tun_->Write(buffer);
    if (!n.ok()) return n.error();
    return Status();
  }

 private:
  std::shared_ptr<Tun> tun_;
  const int front_headroom_;
  // The request's IP header followed by its 8-byte UDP header, without data.
  const std::vector<uint8_t> header_;
  const Destination source_;
  const bool tx_checksum_offload_;
  const bool v6_;
};

// ---- the stack ----

System::System(const StackSettings& settings)
    : ctx_(settings.context),
      tun_(settings.tun),
      tun_name_(settings.device_options.name),
      mtu_(settings.device_options.mtu == 0 ? kDefaultMTU : settings.device_options.mtu),
      gso_(settings.device_options.gso),
      handler_(settings.handler),
      logger_(settings.logger),
      inet4_prefixes_(settings.device_options.inet4_address),
      inet6_prefixes_(settings.device_options.inet6_address),
      broadcast_addr_(BroadcastAddr(settings.device_options.inet4_address)),
      udp_timeout_(settings.udp_timeout),
      bind_interface_(settings.bind_interface),
      interface_finder_(settings.interface_finder) {}

System::~System() { (void)Close(); }

Result<std::shared_ptr<Stack>> NewSystem(StackSettings settings) {
  auto stack = std::make_shared<System>(settings);
  if (!stack->inet4_prefixes_.empty()) {
    const auto& prefix = stack->inet4_prefixes_.front();
    if (!HasNextAddress(prefix, 1)) {
      return Error::New("need one more IPv4 address in first prefix for system stack");
    }
    stack->inet4_server_address_ = prefix.Addr();
    stack->inet4_address_ = prefix.Addr().Next();
  }
  if (!stack->inet6_prefixes_.empty()) {
    const auto& prefix = stack->inet6_prefixes_.front();
    if (!HasNextAddress(prefix, 1)) {
      return Error::New("need one more IPv6 address in first prefix for system stack");
    }
    stack->inet6_server_address_ = prefix.Addr();
    stack->inet6_address_ = prefix.Addr().Next();
  }
  if (!stack->inet4_address_.IsValid() && !stack->inet6_address_.IsValid()) {
    return Error::New("missing interface address");
  }
  return std::shared_ptr<Stack>(std::move(stack));
}

Status System::Start() {
  if (auto s = StartShared(); !s.ok()) return s;
  // The thread owns a reference, so the stack lives until the loop returns. `Close` does not end
  // the loop; a closed device does.
  std::thread([self = shared_from_this()] { self->TunLoop(); }).detach();
  return Status();
}

// Prepares all but the device loop. If a later step fails, a listener already open stays with the
// stack until `Close` or the destructor ends it.
Status System::StartShared() {
  if (auto s = FixWindowsFirewall(); !s.ok()) {
    return Error::Wrap("fix windows firewall for system stack", s.error());
  }
  // An accept loop starts inside `Listen`, before the tables exist; `Serve` therefore checks for a
  // missing NAT table.
  if (inet4_address_.IsValid()) {
    if (auto s = Listen(false); !s.ok()) return s;
  }
  if (inet6_address_.IsValid()) {
    if (auto s = Listen(true); !s.ok()) return s;
  }
  StartTables();
  return Status();
}

void System::StartTables() {
  // The UDP timeout, in seconds, also serves as the idle limit of TCP sessions.
  tcp_nat_ = std::make_unique<TCPNat>(ctx_, std::chrono::seconds(udp_timeout_));
  udp_nat_ = UDPForwarder::NewTable(ctx_, handler_, udp_timeout_);
  udp_executor_ = ConnectionExecutor(ctx_);
}

// Opens the listener of one family on a port the system picks and starts its accept loop. It may
// block: each of up to three attempts that finds the address missing is followed by a second's
// wait. Other bind or listen errors end the attempts at once.
Status System::Listen(bool v6) {
  Destination local{v6 ? inet6_server_address_ : inet4_server_address_, 0};
  std::string where = std::string(v6 ? "listen tcp6 " : "listen tcp4 ") + local.ToString();
  auto executor = ConnectionExecutor(ctx_);
  asio::ip::tcp::endpoint endpoint(
      v6 ? asio::ip::address(asio::ip::address_v6(local.addr.As16()))
         : asio::ip::address(asio::ip::address_v4(local.addr.As4())),
      0);
  std::shared_ptr<Listener> listener;
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A fresh acceptor for each attempt, since the failed one is already open.
    asio::ip::tcp::acceptor acceptor(executor);
    if (acceptor.open(endpoint.protocol(), ec)) return Error::Wrap(where, Error::FromCode(ec));
    if (bind_interface_) {
      Status bound;
      auto iface = interface_finder_ ? interface_finder_->ByName(tun_name_) : std::nullopt;
      if (!iface) {
        bound = Error::New("interface " + tun_name_ + " not found");
      } else if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_BINDTODEVICE,
                            iface->name.data(), static_cast<socklen_t>(iface->name.size())) != 0) {
        bound = Error::FromCode(std::error_code(errno, std::generic_category()));
      }
      // Binding to the interface is a preference: a failure is logged and the listener opens
      // without it.
      if (!bound.ok() && logger_) {
        logger_->Warn("bind forwarder to interface: ", bound.error().message());
      }
    }
    if (!acceptor.bind(endpoint, ec) &&
        !acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
      listener = std::make_shared<Listener>(std::move(acceptor));
      break;
    }
    // An address not yet on the interface: the system may still be setting it up.
    if (ec != boost::system::errc::address_not_available) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!listener) return Error::Wrap(where, Error::FromCode(ec));
  uint16_t port = listener->Port();
  {
    std::lock_guard lock(listener_mu_);
    (v6 ? tcp_listener6_ : tcp_listener_) = listener;
    (v6 ? tcp_port6_ : tcp_port_) = port;
  }
  // The loop gets a weak pointer, so a pending accept does not keep the stack alive; the listener
  // itself is shared, as the loop uses it while waiting.
  asio::co_spawn(
      executor,
      AcceptLoop(weak_from_this(), listener), asio::detached);
  return Status();
}

// Stops new connections; the device, the tables and connections already handed over are left
// alone. The listeners are swapped out under the lock, so a repeated call finds nothing and
// succeeds. Both are closed even if the first fails, and the errors are joined.
Status System::Close() {
  std::shared_ptr<Listener> l4, l6;
  {
    std::lock_guard lock(listener_mu_);
    l4.swap(tcp_listener_);
    l6.swap(tcp_listener6_);
  }
  std::vector<Error> errors;
  if (l4) {
    if (auto s = l4->Close(); !s.ok()) errors.push_back(s.error());
  }
  if (l6) {
    if (auto s = l6->Close(); !s.ok()) errors.push_back(s.error());
  }
  if (errors.empty()) return Status();
  return Error::Join(errors);
}

asio::awaitable<void> System::AcceptLoop(std::weak_ptr<System> weak,
                                         std::shared_ptr<Listener> listener) {
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted.ok()) co_return;
    tarvex::adapter::StreamPtr conn = std::move(*accepted);
    // The strong reference lasts for one round of the loop, so between connections the stack can
    // be destroyed. A connection that arrives after that is closed.
    auto self = weak.lock();
    if (!self) {
      conn->Close();
      co_return;
    }
    self->Serve(std::move(conn));
  }
}

// Recovers what the rewriting hid. The peer's port is the NAT port, and its session names the
// program and the address it wanted. A peer without a session, such as one that connected to the
// listener directly, is closed.
void System::Serve(tarvex::adapter::StreamPtr conn) {
  {
    uint16_t port = conn->RemoteAddr().port;
    auto session = tcp_nat_ ? tcp_nat_->LookupBack(port) : nullptr;
    if (!session) {
      if (logger_) logger_->Trace("unknown session with port ", port);
      conn->Close();
      return;
    }
    Destination destination = session->destination;
    if (destination.addr.Is4()) {
      for (const auto& prefix : inet4_prefixes_) {
        if (prefix.Contains(destination.addr)) {
          destination.addr = IPAddr::V4(127, 0, 0, 1);
          break;
        }
      }
    } else if (destination.addr.Is6()) {
      for (const auto& prefix : inet6_prefixes_) {
        if (prefix.Contains(destination.addr)) {
          std::array<uint8_t, 16> loopback{};
          loopback[15] = 1;
          destination.addr = IPAddr::V6(loopback);
          break;
        }
      }
    }
    tarvex::adapter::ConnectionMetadata metadata{"", session->source, destination};
    auto executor = conn->GetExecutor();
    // Everything is passed as a parameter, because the lambda object is gone before the coroutine
    // ends and captures would dangle. The stack is not among them, so a connection can outlast it.
    asio::co_spawn(
        executor,
        [](Context ctx, tarvex::adapter::StreamPtr conn, std::shared_ptr<Handler> handler,
           tarvex::adapter::ConnectionMetadata metadata) -> asio::awaitable<void> {
          Status s = co_await handler->NewConnection(ctx, conn, std::move(metadata));
          if (!s.ok()) {
            // A failed hand-over resets the connection; a finished one closes normally, so
            // bytes still on their way to a slow reader are delivered.
            int fd = conn->NativeHandle();
            if (fd >= 0) {
              // Lingering for zero seconds makes the close send a reset and discard unsent data.
              linger reset{1, 0};
              (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            }
          }
          conn->Close();
        }(ctx_, std::move(conn), handler_, std::move(metadata)),
        asio::detached);
  }
}

// ---- packets ----

void System::LogPacketError(const Error& error) {
  if (logger_) logger_->Trace(error.message());
}

// The result tells the device loop whether to write the packet, as it now stands in the buffer,
// back to the device. A packet that fails is logged and dropped. The version is the upper half of
// the first byte, so 0x45 gives 4.
bool System::ProcessPacket(std::span<uint8_t> packet) {
  Result<bool> write_back = false;
  if (packet.empty()) {
    write_back = Error::New("ip: empty packet");
  } else {
    switch (packet[0] >> 4) {
      case 4:
        write_back = ProcessIPv4(packet);
        break;
      case 6:
        write_back = ProcessIPv6(packet);
        break;
      default:
        write_back = Error::New("ip: unknown version: " + std::to_string(packet[0] >> 4));
    }
  }
  if (!write_back.ok()) {
    LogPacketError(write_back.error());
    return false;
  }
  return *write_back;
}

Result<bool> System::ProcessIPv4(std::span<uint8_t> packet) {
  if (packet.size() < 20) return Error::New("ipv4: invalid packet");
  tcpip::IPv4Packet ip(packet);
  size_t header_len = ip.HeaderLen();
  size_t total_len = ip.TotalLen();
  // The lengths come from the packet itself and are checked before anything is read through them:
  // the header has at least 20 bytes, lies inside the total, and the total inside what was read.
  if (header_len < 20 || total_len < header_len || total_len > packet.size()) {
    return Error::New("ipv4: invalid packet");
  }
  IPAddr destination = ip.DestinationIP();
  // Broadcast, multicast and similar traffic is no connection to take over; it returns to the
  // system unchanged.
  if (destination == broadcast_addr_ || !destination.IsGlobalUnicast()) return true;
  // Bytes behind the packet's stated length must not enter the checksums or the UDP payload.
  packet = packet.first(total_len);
  switch (ip.Protocol()) {
    case tcpip::kProtocolICMP:
      if (auto s = ProcessIPv4ICMP(packet, header_len); !s.ok()) return s.error();
      return true;
    case tcpip::kProtocolTCP:
      if (auto s = ProcessIPv4TCP(packet, header_len); !s.ok()) return s.error();
      return true;
    case tcpip::kProtocolUDP:
      // When set, this takes UDP packets whole, before the fragment checks and the flow table.
      // Either way UDP leaves nothing to write back, as replies are packets of their own.
      if (udp_inject_) {
        udp_inject_(kProtocolIPv4, packet);
        return false;
      }
      if (auto s = ProcessIPv4UDP(packet, header_len); !s.ok()) return s.error();
      return false;
    default:
      return true;
  }
}

Result<bool> System::ProcessIPv6(std::span<uint8_t> packet) {
  if (packet.size() < tcpip::IPv6Packet::kHeaderLen) return Error::New("ipv6: invalid packet");
  tcpip::IPv6Packet ip(packet);
  // The length field leaves out the 40-byte header: a payload length of 20 means a packet of 60
  // bytes.
  size_t total_len = tcpip::IPv6Packet::kHeaderLen + ip.PayloadLength();
  if (total_len > packet.size()) return Error::New("ipv6: invalid packet");
  if (!ip.DestinationIP().IsGlobalUnicast()) return true;
  packet = packet.first(total_len);
  // Looks at the fixed header's field alone; a packet with an extension header first goes back
  // unchanged.
  switch (ip.NextHeader()) {
    case tcpip::kProtocolTCP:
      if (auto s = ProcessIPv6TCP(packet); !s.ok()) return s.error();
      return true;
    case tcpip::kProtocolUDP:
      if (udp_inject_) {
        udp_inject_(kProtocolIPv6, packet);
        return false;
      }
      if (auto s = ProcessIPv6UDP(packet); !s.ok()) return s.error();
      return false;
    case tcpip::kProtocolICMPv6:
      if (auto s = ProcessIPv6ICMP(packet); !s.ok()) return s.error();
      return true;
    default:
      return true;
  }
}

namespace {

// The NAT port for a packet from a program, or the session a listener's packet belongs to,
// rewritten into the packet's addresses and ports.
template <class IPView>
Status RewriteTCPAddresses(TCPNat& nat, const IPView& ip, const tcpip::TCPPacket& tcp,
                           const IPAddr& server, uint16_t server_port, const IPAddr& peer,
                           const char* family) {
  IPAddr source = ip.SourceIP();
  uint16_t source_port = tcp.SourcePort();
  uint16_t destination_port = tcp.DestinationPort();
  // The port is compared too, since programs on this machine may send from the server address
  // themselves.
  if (source_port == server_port && source == server) {
    auto session = nat.LookupBack(destination_port);
    // The ports are shared by both families: a session of the other one is not this
    // listener's.
    if (!session || session->source.addr.Is4() != source.Is4() ||
        session->destination.addr.Is4() != source.Is4()) {
      return Error::New(std::string(family) + ": tcp: session not found: " +
                        std::to_string(destination_port));
    }
    ip.SetSourceIP(session->destination.addr);
    tcp.SetSourcePort(session->destination.port);
    ip.SetDestinationIP(session->source.addr);
    tcp.SetDestinationPort(session->source.port);
    return Status();
  }
  // On failure the packet is still untouched, and the error makes the caller drop it.
  auto port = nat.Lookup({source, source_port}, {ip.DestinationIP(), destination_port});
  if (!port) return Error::New(std::string(family) + ": tcp: no free port");
  ip.SetSourceIP(peer);
  tcp.SetSourcePort(*port);
  ip.SetDestinationIP(server);
  tcp.SetDestinationPort(server_port);
  return Status();
}

// The rewrite, then the TCP checksum: zero for a device that computes it, else updated for
// the rewritten addresses and ports alone (the segment's data is not read again).
template <class IPView>
Status RewriteTCP(TCPNat& nat, const IPView& ip, const tcpip::TCPPacket& tcp,
                  const IPAddr& server, uint16_t server_port, const IPAddr& peer,
                  const char* family, bool tx_checksum_offload) {
  // Both addresses, then both ports.
  constexpr size_t kAddrAt = std::is_same_v<IPView, tcpip::IPv4Packet> ? 12 : 8;
  // Room for two addresses of 4 or 16 bytes; the 4 bytes added in the arrays are the two ports at
  // the start of the TCP header.
  constexpr size_t kAddrLen = std::is_same_v<IPView, tcpip::IPv4Packet> ? 8 : 32;
  std::array<uint8_t, kAddrLen + 4> before, after;
  auto fields = [&](std::array<uint8_t, kAddrLen + 4>& out) {
    std::memcpy(out.data(), ip.Bytes().data() + kAddrAt, kAddrLen);
    std::memcpy(out.data() + kAddrLen, tcp.Bytes().data(), 4);
  };
  // Must be taken before the rewrite, which overwrites these fields in the same buffer.
  if (!tx_checksum_offload) fields(before);
  Status rewritten = RewriteTCPAddresses(nat, ip, tcp, server, server_port, peer, family);
  if (!rewritten.ok()) return rewritten;
  if (tx_checksum_offload) {
    tcp.OffloadChecksum();
    return Status();
  }
  fields(after);
  auto sum = tcp.Bytes();
  // Bytes 16 and 17 of the TCP header hold its checksum, which covers the IP addresses as well.
  // Because the old sum is carried on, a segment that was damaged before still fails at its
  // receiver.
  tcp.SetChecksum(tcpip::UpdateChecksum({sum[16], sum[17]}, before, after));
  return Status();
}

}  // namespace

// Needs the NAT table from `StartTables` and the listener's port from `Listen`.
Status System::ProcessIPv4TCP(std::span<uint8_t> packet, size_t header_len) {
  if (packet.size() < header_len + 20) return Error::New("ipv4: tcp: invalid packet");
  tcpip::IPv4Packet ip(packet);
  tcpip::TCPPacket tcp(packet.subspan(header_len));
  if (auto s = RewriteTCP(*tcp_nat_, ip, tcp, inet4_server_address_, tcp_port_, inet4_address_,
                          "ipv4", tx_checksum_offload_);
      !s.ok()) {
    return s;
  }
  // The rewrite changed the addresses, which the IPv4 header checksum covers; the IPv6 path has no
  // such step.
  ip.ResetChecksum();
  return Status();
}

Status System::ProcessIPv6TCP(std::span<uint8_t> packet) {
  if (packet.size() < tcpip::IPv6Packet::kHeaderLen + 20) {
    return Error::New("ipv6: tcp: invalid packet");
  }
  tcpip::IPv6Packet ip(packet);
  tcpip::TCPPacket tcp(packet.subspan(tcpip::IPv6Packet::kHeaderLen));
  return RewriteTCP(*tcp_nat_, ip, tcp, inet6_server_address_, tcp_port6_, inet6_address_, "ipv6",
                    tx_checksum_offload_);
}

Status System::ProcessIPv4ICMP(std::span<uint8_t> packet, size_t header_len) {
  // Type, code and checksum take the first 4 bytes. Messages other than echo requests pass through
  // unchanged and are still written back.
  if (packet.size() < header_len + 4) return Error::New("ipv4: icmp: invalid packet");
  AnswerIPv4Echo(packet, header_len);
  return Status();
}

Status System::ProcessIPv6ICMP(std::span<uint8_t> packet) {
  if (packet.size() < tcpip::IPv6Packet::kHeaderLen + 4) {
    return Error::New("ipv6: icmp: invalid packet");
  }
  AnswerIPv6Echo(packet);
  return Status();
}

// Turns an echo request (type 8) into its reply (type 0) in place, keeping identifier, sequence
// number and data so that the sender can match it. The destination is not contacted: the answer
// comes from here whether or not that host exists.
void AnswerIPv4Echo(std::span<uint8_t> packet, size_t header_len) {
  tcpip::IPv4Packet ip(packet);
  tcpip::ICMPPacket icmp(packet.subspan(header_len));
  if (icmp.Type() != 8 || icmp.Code() != 0) return;
  icmp.SetType(0);
  IPAddr source = ip.SourceIP();
  ip.SetSourceIP(ip.DestinationIP());
  ip.SetDestinationIP(source);
  icmp.ResetChecksum();
  ip.ResetChecksum();
}

void AnswerIPv6Echo(std::span<uint8_t> packet) {
  tcpip::IPv6Packet ip(packet);
  tcpip::ICMPv6Packet icmp(packet.subspan(tcpip::IPv6Packet::kHeaderLen));
  if (icmp.Type() != 128 || icmp.Code() != 0) return;
  icmp.SetType(129);
  IPAddr source = ip.SourceIP();
  ip.SetSourceIP(ip.DestinationIP());
  ip.SetDestinationIP(source);
  // Unlike ICMP for IPv4, this checksum includes the addresses, so it has to follow the swap.
  icmp.ResetChecksum(ip.PseudoSum());
}

namespace {

// The UDP datagram of a transport payload, or nothing when its header or length is bad.
std::optional<tcpip::UDPPacket> UDPOf(std::span<uint8_t> payload) {
  tcpip::UDPPacket udp(payload);
  // A length below 8 would not even cover the UDP header, leaving a negative payload size.
  if (!udp.Valid() || udp.Length() < tcpip::UDPPacket::kHeaderLen) return std::nullopt;
  return udp;
}

}  // namespace

Status System::ProcessIPv4UDP(std::span<uint8_t> packet, size_t header_len) {
  tcpip::IPv4Packet ip(packet);
  // Fragments are not reassembled. This flag catches all but the last one, and the offset check
  // below catches that one, whose flag is clear.
  if (ip.Flags() & tcpip::kFlagMoreFragments) return Error::New("ipv4: fragment dropped");
  if (ip.FragmentOffset() != 0) return Error::New("ipv4: udp: fragment dropped");
  return ProcessUDP(packet, header_len, ip.SourceIP(), ip.DestinationIP(), false);
}

Status System::ProcessUDP(std::span<uint8_t> packet, size_t header_len, const IPAddr& source,
                          const IPAddr& destination, bool v6) {
  auto udp = UDPOf(packet.subspan(header_len));
  if (!udp) return Error::New(v6 ? "ipv6: udp: invalid packet" : "ipv4: udp: invalid packet");
  auto data = udp->Payload();
  // A datagram without data opens no flow and counts as handled.
  if (data.empty()) return Status();
  NewUDPPacket(data, {source, udp->SourcePort()}, {destination, udp->DestinationPort()},
               packet.first(header_len + tcpip::UDPPacket::kHeaderLen), v6);
  return Status();
}

Status System::ProcessIPv6UDP(std::span<uint8_t> packet) {
  tcpip::IPv6Packet ip(packet);
  return ProcessUDP(packet, tcpip::IPv6Packet::kHeaderLen, ip.SourceIP(), ip.DestinationIP(), true);
}

void System::NewUDPPacket(std::span<const uint8_t> data, const Destination& source,
                          const Destination& destination, std::span<const uint8_t> saved_header,
                          bool v6) {
  auto open = [this, saved_header, source, v6] {
    // Copies the header, because replies are written after the device buffer has been reused. The
    // headroom and offload settings are fixed for the flow here, which is why `RunTunLoop` sets
    // them before its first read.
    auto writer = std::make_shared<UDPWriter>(
        tun_, front_headroom_, std::vector<uint8_t>(saved_header.begin(), saved_header.end()),
        source, tx_checksum_offload_, v6);
    return UDPSessionFor(ctx_, std::move(writer));
  };
  // The factory runs before the hand-over returns, while the saved header is still there.
  HandToUDPNat(*udp_nat_, udp_executor_, data, source, destination, std::move(open));
}

// ---- device loops ----

void System::TunLoop() {
  RunTunLoop([this](std::span<uint8_t> packet) { return ProcessPacket(packet); });
}

// Picks the way of reading by what the device can do: lent packets, batches, or one packet per
// call. `process` edits a packet in place and returns true to have it written back. The calling
// thread stays here until the device ends the loop.
void System::RunTunLoop(const std::function<bool(std::span<uint8_t>)>& process) {
  if (auto wintun = std::dynamic_pointer_cast<WinTun>(tun_)) {
    for (;;) {
      auto lent = wintun->ReadPacket();
      // Any failure ends this loop, while the two loops below go on after errors other than a
      // closed device.
      if (!lent.ok()) return;
      auto bytes = lent->bytes;
      // The device lends its own buffer for the packet to be rewritten in place.
      std::span<uint8_t> packet(const_cast<uint8_t*>(bytes.data()), bytes.size());
      if (packet.size() >= 20 && process(packet)) {
        if (auto n = tun_->Write(packet); !n.ok() && logger_) {
          logger_->Trace("write packet: ", n.error().message());
        }
      }
      // Released after the write, as the bytes are the device's until then; skipped and short
      // packets are released too.
      if (lent->release) lent->release();
    }
  }
  if (auto linux_tun = std::dynamic_pointer_cast<LinuxTUN>(tun_)) {
    front_headroom_ = linux_tun->FrontHeadroom();
    tx_checksum_offload_ = linux_tun->TXChecksumOffload();
    int batch = linux_tun->BatchSize();
    if (batch > 1) {
      // A device with segmentation offload moves TCP segments of up to 64 KiB whole (the
      // kernel cuts them to the MTU on their way on), so its buffers are larger than the MTU:
      // one read and one write then carry what would take several packets of the MTU.
      const size_t room = gso_ ? kLargestOffloadPacket : mtu_;
      std::vector<std::vector<uint8_t>> storage(batch,
                                                std::vector<uint8_t>(front_headroom_ + room));
      // These spans point into `storage`, which must not be resized while the loop runs.
      std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
      std::vector<int> sizes(batch);
      std::vector<std::span<uint8_t>> writes;
      writes.reserve(batch);
      for (;;) {
        writes.clear();
        // Cleared so that after a failed read the leading non-zero sizes belong to this batch and
        // not to the one before.
        std::fill(sizes.begin(), sizes.end(), 0);
        auto n = linux_tun->BatchRead(buffers, front_headroom_, sizes);
        int count = 0;
        if (!n.ok()) {
          if (IsClosedDevice(n.error())) return;
          if (logger_) logger_->Error("batch read packet: ", n.error().message());
          // The packets read before the failure.
          while (count < batch && sizes[count] > 0) ++count;
        } else {
          count = std::clamp(*n, 0, batch);
        }
        for (int i = 0; i < count; ++i) {
          // Keeps a reported size inside the buffer: negative becomes 0, and anything above the
          // room is cut to it.
          size_t size = std::min<size_t>(std::max(sizes[i], 0), room);
          if (size < 20) continue;
          if (process(buffers[i].subspan(front_headroom_, size))) {
            // The headroom is part of the written span, as `BatchWrite` expects the packet to
            // start at that offset. The span refers to the read buffer, so the batch is written
            // before the next read.
            writes.push_back(buffers[i].first(front_headroom_ + size));
          }
        }
        if (!writes.empty()) {
          if (auto s = linux_tun->BatchWrite(writes, front_headroom_); !s.ok() && logger_) {
            logger_->Trace("batch write packet: ", s.error().message());
          }
        }
      }
    }
  }
  std::vector<uint8_t> buffer(mtu_);
  for (;;) {
    auto n = tun_->Read(buffer);
    if (!n.ok()) {
      if (IsClosedDevice(n.error())) return;
      if (logger_) logger_->Error("read packet: ", n.error().message());
      continue;
    }
    // Too short for an IPv4 header, the smaller of the two.
    if (*n < 20) continue;
    std::span<uint8_t> packet(buffer.data(), std::min<size_t>(*n, buffer.size()));
    if (process(packet)) {
      if (auto w = tun_->Write(packet); !w.ok() && logger_) {
        logger_->Trace("write packet: ", w.error().message());
      }
    }
  }
}

}  // namespace nimbat
