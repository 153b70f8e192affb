/*
 * Ends the TCP connections found in raw IP packets inside lwIP and offers them as coroutine
 * connections, while UDP is parsed and handed on directly. `Input` gives a new SYN a made-up peer
 * and readdresses its packets to the interface's single listener; `OnAccept` finds the flow by
 * that peer and wraps the pcb in a `Conn`; `Output` puts the real addresses back. Flow records
 * join the two directions and outlive their `Conn` until a sweep. The core lock guards this state,
 * and coroutines wait on wake channels only after releasing it.
 */
#include "nimbat/internal/lwip/lwip.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

// The system's lwIP declares its port functions (core lock, thread checks) in lwipopts.h
// without C linkage of their own.
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/prot/tcp.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

#include "tarvex/common/errors.h"

namespace nimbat::internal::lwip {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Flows are swept this long after their connection ended (lwIP's TIME_WAIT is 2 * 60 s), and
// handshakes that never completed this long after their SYN.
constexpr auto kDeadFlowLinger = std::chrono::seconds(150);
constexpr auto kPendingLimit = std::chrono::seconds(75);
// No timer drives the sweep: `NewFlow` runs it when a new connection arrives and this much time
// has passed.
constexpr auto kSweepInterval = std::chrono::seconds(10);
// Made-up peers: an index (two address bytes) and a port, never reused within a sweep.
constexpr uint32_t kFirstFakePort = 1025;
// 65536 - 1025 = 64511 ports per address. Listeners use ports 1 to 1024, so a made-up port never
// equals a listener's.
constexpr uint32_t kFakePorts = 65536 - kFirstFakePort;

// How deep the calling thread holds lwIP's core lock: taken by `CoreLock`, or held by lwIP
// around a callback that calls out to the interface's user (`CoreHeld`). A thread that holds
// it already does not take it again, so a user that drops a connection inside such a callback
// closes it in place.
thread_local int core_depth = 0;

// Locks only when the thread's depth goes from 0 to 1 and unlocks on the way back to 0. The depth
// belongs to the thread, so an instance must not live across a `co_await`, after which the
// coroutine may run on another thread.
class CoreLock {
 public:
  CoreLock() {
    if (core_depth++ == 0) LOCK_TCPIP_CORE();
  }
  ~CoreLock() {
    if (--core_depth == 0) UNLOCK_TCPIP_CORE();
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Raises the depth without locking, for a thread on which lwIP already holds the lock. Without it,
// a `CoreLock` taken inside the callback would wait for a lock its own thread holds.
class CoreHeld {
 public:
  CoreHeld() { ++core_depth; }
  ~CoreHeld() { --core_depth; }
  CoreHeld(const CoreHeld&) = delete;
  CoreHeld& operator=(const CoreHeld&) = delete;
};

// Starts lwIP once per process and blocks until its thread reports that it is running. The wait
// also keeps `done` alive, since the callback reaches it through a bare pointer.
void StartStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> done;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &done);
    done.get_future().wait();
  });
}

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Incremental checksum update (RFC 1624): the sum of ~old + new over the changed 16-bit words.
class Delta {
 public:
  void Change(const uint8_t* old_bytes, const uint8_t* new_bytes, size_t len) {
    // Walks whole 16-bit words, so an odd last byte would be left out; the callers pass lengths of
    // 4 and 16.
    for (size_t i = 0; i + 1 < len; i += 2) {
      // `~` works on an int, so the cast is needed to cut the complement back to 16 bits.
      sum_ += static_cast<uint16_t>(~Load16(old_bytes + i)) + Load16(new_bytes + i);
    }
  }
  void Apply(uint8_t* field) const {
    // With a field of b861 and a word changed from 0073 to 0074, 479e + ff8c + 0074 = 1479e, which
    // folds to 479f and is stored inverted as b860. Addresses and ports make at most 18 changed
    // words, far below what 32 bits can hold.
    uint32_t sum = static_cast<uint16_t>(~Load16(field)) + sum_;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    Store16(field, static_cast<uint16_t>(~sum));
  }
  Delta operator+(const Delta& other) const {
    Delta d;
    d.sum_ = sum_ + other.sum_;
    return d;
  }

 private:
  uint64_t sum_ = 0;
};

// Where the IP addresses and the transport header of a packet are.
struct IpView {
  int family = 0;          // 4 or 6
  size_t addr_offset = 0;  // source address; the destination follows it
  size_t addr_len = 0;
  size_t l4_offset = 0;
  size_t l4_len = 0;
  size_t total = 0;  // IP packet length
  uint8_t protocol = 0;
};

// Reads the IP header of a device packet, only as far as its bytes go.
bool ParseIp(std::span<const uint8_t> p, IpView& v) {
  if (p.empty()) return false;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return false;
      size_t ihl = size_t(p[0] & 0x0F) * 4;
      size_t total = Load16(&p[2]);
      // The total may be smaller than the bytes given, and whatever follows it is ignored. A
      // header length below 20 or above the total is refused, which keeps `total - ihl` from
      // wrapping.
      if (ihl < 20 || total < ihl || total > p.size()) return false;
      // The mask covers the more-fragments bit and the offset but not the don't-fragment bit, so
      // 0x4000 passes and 0x2000 does not.
      if ((Load16(&p[6]) & 0x3FFF) != 0) return false;  // a fragment
      v = {4, 12, 4, ihl, total - ihl, total, p[9]};
      return true;
    }
    case 6: {
      if (p.size() < 40) return false;
      size_t total = 40 + size_t(Load16(&p[4]));
      if (total > p.size()) return false;
      // The next-header byte is taken as the protocol and extension headers are not walked, so a
      // packet that has one is seen as neither TCP nor UDP.
      v = {6, 8, 16, 40, total - 40, total, p[6]};
      return true;
    }
    default:
      return false;
  }
}

IPAddr AddrOf(const uint8_t* bytes, int family) {
  return IPAddr::FromBytes(bytes, family == 4 ? 4 : 16);
}

bool ToLwip(const IPAddr& addr, ip_addr_t& out) {
  // Clears the parts that the copies below do not write. The address bytes need no swapping, as
  // lwIP keeps them in network order.
  std::memset(&out, 0, sizeof(out));
  if (addr.Is4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, addr.data(), 4);
    return true;
  }
  if (addr.Is6()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, addr.data(), 16);
    return true;
  }
  return false;
}

// The address bytes of an lwIP address (4 or 16) into `out`; the family.
int FromLwip(const ip_addr_t& addr, uint8_t* out) {
  if (IP_IS_V4_VAL(addr)) {
    std::memcpy(out, &ip_2_ip4(&addr)->addr, 4);
    return 4;
  }
  std::memcpy(out, ip_2_ip6(&addr)->addr, 16);
  return 6;
}

// One translated TCP flow.
struct Flow {
  // A flow is pending from its SYN until `OnAccept` opens it, and dead once its connection is
  // gone. Dead flows stay in the table so that late segments can still be translated.
  enum class State { kPending, kOpen, kDead };
  int family = 0;
  std::array<uint8_t, 16> src{};  // the program
  std::array<uint8_t, 16> dst{};  // where it connected to
  uint8_t sport[2]{};
  uint8_t dport[2]{};
  uint32_t fake = 0;  // index << 16 | port of the made-up peer
  State state = State::kPending;
  Clock::time_point since;
  // Not owned. `FlowEnded` clears it when the connection lets go of the flow, so it does not
  // outlast the `Conn`.
  class Conn* conn = nullptr;
};

std::string FlowKey(int family, const uint8_t* addrs, const uint8_t* ports) {
  // Source and destination addresses lie next to each other in the header, as do the two ports, so
  // each pair is one copy. A key is 13 bytes long for IPv4 and 37 for IPv6.
  size_t n = family == 4 ? 8 : 32;
  std::string key(1 + n + 4, '\0');
  key[0] = static_cast<char>(family);
  std::memcpy(key.data() + 1, addrs, n);
  std::memcpy(key.data() + 1 + n, ports, 4);
  return key;
}

// The family sits above the 32 bits of the made-up peer, so the same index and port can serve an
// IPv4 and an IPv6 flow at once.
uint64_t FakeKey(int family, uint32_t fake) { return uint64_t(family) << 32 | fake; }

class InterfaceImpl;

class Conn final : public TcpConn {
 public:
  Conn(std::shared_ptr<InterfaceImpl> iface, tcp_pcb* pcb, Flow* flow,
       tarvex::adapter::Executor executor, Destination local, Destination remote)
      : iface_(std::move(iface)),
        pcb_(pcb),
        flow_(flow),
        executor_(std::move(executor)),
        read_wake_(executor_, 1),
        write_wake_(executor_, 1),
        local_(std::move(local)),
        remote_(std::move(remote)) {}
  ~Conn() override { Close(); }

  // Binds the lwIP callbacks (core lock held).
  void Attach() {
    // lwIP passes this bare pointer to the callbacks, so `Detach` must clear it before the object
    // goes away.
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &Conn::OnRecv);
    tcp_sent(pcb_, &Conn::OnSent);
    tcp_err(pcb_, &Conn::OnErr);
  }

  tarvex::adapter::Executor GetExecutor() override { return executor_; }

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    for (;;) {
      {
        CoreLock lock;
        // Queued data comes before the closed, error and end-of-stream checks, so bytes that
        // arrived ahead of a FIN or reset are still delivered.
        if (!queue_.empty()) {
          size_t n = 0;
          // One call returns at most 65535 bytes, because `tcp_recved` takes a 16-bit count.
          while (n < buf.size() && !queue_.empty() && n < 0xFFFF) {
            pbuf* head = queue_.front();
            size_t take = std::min<size_t>({buf.size() - n, head->tot_len, 0xFFFF - n});
            pbuf_copy_partial(head, buf.data() + n, static_cast<u16_t>(take), 0);
            n += take;
            // Frees the buffers that were read in full and trims the next one; null means the
            // whole chain was used up.
            head = pbuf_free_header(head, static_cast<u16_t>(take));
            if (head == nullptr) {
              queue_.pop_front();
            } else {
              queue_.front() = head;
            }
          }
          // Reopens the receive window by what the reader took. Data left in the queue keeps the
          // window small, which slows down a sender that outruns the reader.
          if (pcb_ != nullptr) tcp_recved(pcb_, static_cast<u16_t>(n));
          co_return n;
        }
        if (closed_) co_return tarvex::adapter::ErrClosed();
        if (error_) co_return error_;
        if (eof_) co_return tarvex::adapter::ErrEOF();
      }
      // The channel holds one signal, so a wake sent between releasing the lock and waiting here
      // is not lost. A leftover signal only costs another turn of the loop.
      co_await read_wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    size_t off = 0;
    while (off < buf.size()) {
      bool wait = false;
      {
        CoreLock lock;
        if (closed_) co_return tarvex::adapter::ErrClosed();
        if (error_) co_return error_;
        if (pcb_ == nullptr || write_shut_) co_return tarvex::adapter::ErrClosed();
        size_t n = std::min<size_t>({tcp_sndbuf(pcb_), buf.size() - off, 0xFFFF});
        if (n == 0) {
          wait = true;
        } else {
          // lwIP copies the bytes, so the caller's buffer need not last until they are
          // acknowledged. The MORE flag marks a piece that is not the last of this call.
          u8_t flags = TCP_WRITE_FLAG_COPY;
          if (off + n < buf.size()) flags |= TCP_WRITE_FLAG_MORE;
          err_t err = tcp_write(pcb_, buf.data() + off, static_cast<u16_t>(n), flags);
          if (err == ERR_OK) {
            off += n;
          } else if (err == ERR_MEM) {
            wait = true;
          } else {
            co_return ErrorOf(err);
          }
        }
        tcp_output(pcb_);
      }
      // Waits outside the lock until `OnSent` reports acknowledged data or the connection ends,
      // then checks the state again.
      if (wait) co_await write_wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    co_return Status();
  }

  asio::awaitable<Status> CloseWrite() override {
    CoreLock lock;
    if (closed_ || pcb_ == nullptr) co_return tarvex::adapter::ErrClosed();
    write_shut_ = true;
    // Shuts the sending side only, so reads go on. `write_shut_` makes later writes fail before
    // they reach lwIP.
    err_t err = tcp_shutdown(pcb_, 0, 1);
    co_return err == ERR_OK ? Status() : Status(ErrorOf(err));
  }

  void Close() override { End(false); }
  void Abort() override { End(true); }

  void SetKeepAlive(std::chrono::milliseconds idle, std::chrono::milliseconds interval) override {
    CoreLock lock;
    if (pcb_ == nullptr) return;
    ip_set_option(pcb_, SOF_KEEPALIVE);
    pcb_->keep_idle = static_cast<u32_t>(idle.count());
    pcb_->keep_intvl = static_cast<u32_t>(interval.count());
  }

  Destination LocalAddr() const override { return local_; }
  Destination RemoteAddr() const override { return remote_; }

  // Inside the accept callback (core lock held): lwIP aborts the connection when told so.
  void AbortInAccept();

  // The interface is going away (core lock held): reset the connection.
  void InterfaceClosed() {
    // The flow and the pcb are let go here, so a later `Close` by the user finds nothing left to
    // release in lwIP. `closed_` stays unset, and `error_` is what a waiting reader or writer
    // gets.
    Detach(true);
    error_ = tarvex::adapter::ErrClosed();
    WakeAll();
  }

 private:
  void End(bool abort) {
    // The exchange lets one caller through, so closing twice, or closing and then destroying,
    // tears down once.
    if (closed_.exchange(true)) return;
    {
      CoreLock lock;
      Detach(abort);
    }
    WakeAll();
  }

  // Core lock held.
  void Detach(bool abort);

  void WakeAll() {
    read_wake_.try_send(boost::system::error_code());
    write_wake_.try_send(boost::system::error_code());
  }

  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    auto* self = static_cast<Conn*>(arg);
    // A null buffer is the peer's FIN. Otherwise returning ERR_OK takes over the buffer, and the
    // window stays reduced until `ReadSome` acknowledges the bytes.
    if (p == nullptr) {
      self->eof_ = true;
    } else {
      self->queue_.push_back(p);
    }
    self->read_wake_.try_send(boost::system::error_code());
    return ERR_OK;
  }
  static err_t OnSent(void* arg, tcp_pcb* pcb, u16_t len) {
    static_cast<Conn*>(arg)->write_wake_.try_send(boost::system::error_code());
    return ERR_OK;
  }
  static void OnErr(void* arg, err_t err);

  // Keeps the interface alive as long as a connection exists. The interface points back through
  // `Flow::conn` without owning, so there is no cycle.
  std::shared_ptr<InterfaceImpl> iface_;
  // Guarded by the core lock.
  tcp_pcb* pcb_;
  // Stays valid while set: a sweep removes only pending and dead flows, and `InterfaceImpl::Close`
  // detaches the connections before it clears the table.
  Flow* flow_;
  std::deque<pbuf*> queue_;
  bool eof_ = false;
  bool write_shut_ = false;
  Error error_;

  std::atomic<bool> closed_{false};
  // Declared ahead of the wake channels because they are built from it, and members are
  // initialized in order of declaration.
  tarvex::adapter::Executor executor_;
  Wake read_wake_;
  Wake write_wake_;
  const Destination local_;
  const Destination remote_;
};

class InterfaceImpl final : public Interface, public std::enable_shared_from_this<InterfaceImpl> {
 public:
  explicit InterfaceImpl(InterfaceConfig config) : config_(std::move(config)) {}
  ~InterfaceImpl() override { Close(); }

  Status Open() {
    static std::atomic<uint32_t> next_number{1};
    uint32_t number = next_number.fetch_add(1);
    listen_port_ = static_cast<uint16_t>(1 + number % 1024);
    // The interface's own addresses: 198.19.x.y and fd7a:3c21:1::x:y, one per interface.
    local4_ = {198, 19, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
    local6_ = {0xfd,
               0x7a,
               0x3c,
               0x21,
               0,
               1,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               0,
               static_cast<uint8_t>(number >> 8),
               static_cast<uint8_t>(number)};
    // Must precede the first `CoreLock`, since starting lwIP is what creates the lock.
    StartStack();
    CoreLock lock;
    ip4_addr_t addr, mask, gw;
    std::memcpy(&addr.addr, local4_.data(), 4);
    mask.addr = PP_HTONL(0xFFFFFFFFUL);
    gw.addr = 0;
    if (netif_add(&netif_, &addr, &mask, &gw, this, &InterfaceImpl::InitNetif, tcpip_input) ==
        nullptr) {
      return Error::New("add network interface");
    }
    // From here on, a failed `Open` is cleaned up by `Close` from the destructor, which returns
    // early while this is false.
    added_ = true;
    ip6_addr_t addr6;
    std::memset(&addr6, 0, sizeof(addr6));
    std::memcpy(addr6.addr, local6_.data(), 16);
    netif_ip6_addr_set(&netif_, 0, &addr6);
    // Marks the address usable at once, without waiting for duplicate address detection.
    netif_ip6_addr_set_state(&netif_, 0, IP6_ADDR_PREFERRED);
    netif_set_ip6_autoconfig_enabled(&netif_, 0);
    netif_set_up(&netif_);
    netif_set_link_up(&netif_);
    // Set after the interface is up, because bringing it up arms the router solicitations that
    // this cancels.
    netif_.rs_count = 0;

    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) return Error::New("create listener: out of memory");
    // Ties the listener to this interface, so it does not accept packets that came in on another.
    tcp_bind_netif(pcb, &netif_);
    if (err_t err = tcp_bind(pcb, IP_ANY_TYPE, listen_port_); err != ERR_OK) {
      tcp_abort(pcb);
      return Error::Wrap("bind listener", ErrorOf(err));
    }
    // On success lwIP frees `pcb` and returns a smaller listening one. On failure `pcb` is still
    // ours and has to be aborted.
    listener_ = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
    if (listener_ == nullptr) {
      tcp_abort(pcb);
      return Error::New("listen: out of memory");
    }
    tcp_arg(listener_, this);
    tcp_accept(listener_, &InterfaceImpl::OnAccept);

    sender_ = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (sender_ == nullptr) return Error::New("create UDP sender: out of memory");
    udp_setflags(sender_, UDP_FLAGS_NOCHKSUM);
    return Status();
  }

  void Input(std::span<const uint8_t> packet) override {
    IpView v;
    if (!ParseIp(packet, v)) return;
    const uint8_t* l4 = packet.data() + v.l4_offset;
    if (v.protocol == IP_PROTO_UDP) {
      if (v.l4_len < 8) return;
      // The UDP length may be shorter than the IP payload, and the surplus is left off; a length
      // of exactly 8 gives an empty datagram.
      size_t ulen = Load16(l4 + 4);
      if (ulen < 8 || ulen > v.l4_len) return;
      const uint8_t* addrs = packet.data() + v.addr_offset;
      Destination source{AddrOf(addrs, v.family), Load16(l4)};
      Destination destination{AddrOf(addrs + v.addr_len, v.family), Load16(l4 + 2)};
      // Called without the core lock, and the payload points into `packet`, so it is usable only
      // as long as those bytes are.
      if (config_.udp) config_.udp(source, destination, {l4 + 8, ulen - 8});
      return;
    }
    if (v.protocol != IP_PROTO_TCP || v.l4_len < 20) return;
    size_t doff = size_t(l4[12] >> 4) * 4;
    if (doff < 20 || doff > v.l4_len) return;
    uint8_t flags = l4[13];

    CoreLock lock;
    if (closed_) return;
    const uint8_t* addrs = packet.data() + v.addr_offset;
    std::string key = FlowKey(v.family, addrs, l4);
    auto it = forward_.find(key);
    Flow* flow = it == forward_.end() ? nullptr : it->second;
    bool syn = (flags & TCP_SYN) && !(flags & TCP_ACK);
    // A repeated SYN of a pending flow keeps its made-up peer, while a SYN on a dead flow starts a
    // new one. Other segments of a dead flow still pass to lwIP, which may be finishing the close;
    // without a flow they are dropped.
    if (flow == nullptr || (syn && flow->state == Flow::State::kDead)) {
      if (!syn) return;
      flow = NewFlow(v, addrs, l4, key);
      if (flow == nullptr) return;
    }

    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(v.total), PBUF_RAM);
    if (p == nullptr) return;
    auto* b = static_cast<uint8_t*>(p->payload);
    std::memcpy(b, packet.data(), v.total);
    // (A:a) -> (B:b) becomes (F:f) -> (local : listener).
    uint8_t fake[16];
    FakeAddress(v.family, flow->fake, fake);
    const uint8_t* local = v.family == 4 ? local4_.data() : local6_.data();
    uint8_t ports[4];
    // The cast keeps the low 16 bits of `fake`, which are the port.
    Store16(ports, static_cast<uint16_t>(flow->fake));
    Store16(ports + 2, listen_port_);
    Rewrite(b, v, fake, local, ports);
    // Runs the stack on the calling thread under the lock, so accept and receive callbacks can
    // fire before this returns. lwIP takes over the buffer.
    ip_input(p, &netif_);
  }

  Status SendUdp(const Destination& source, const Destination& destination,
                 std::span<const uint8_t> payload) override {
    ip_addr_t src, dst;
    if (!ToLwip(source.addr, src) || !ToLwip(destination.addr, dst) ||
        source.addr.Is4() != destination.addr.Is4()) {
      return tarvex::ErrInvalidArgument();
    }
    // The 16-bit UDP length includes the eight-byte header, so 65535 - 8 = 65527 bytes is the
    // largest payload it can express.
    if (payload.size() > 0xFFFF - 8) return Error::New("message too long");
    CoreLock lock;
    if (closed_) return tarvex::adapter::ErrClosed();
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
    if (p == nullptr) return ErrorOf(ERR_MEM);
    pbuf_take(p, payload.data(), static_cast<u16_t>(payload.size()));
    // One pcb serves all senders: its port is set anew for each datagram, and the source address
    // is passed to the call below. The core lock keeps concurrent sends from mixing their ports.
    sender_->local_port = source.port;
    // `Output` runs inside the send call and uses this flag to let the datagram out untranslated.
    sending_udp_ = true;
    err_t err = udp_sendto_if_src(sender_, p, &dst, destination.port, &netif_, &src);
    sending_udp_ = false;
    pbuf_free(p);
    return err == ERR_OK ? Status() : Status(ErrorOf(err));
  }

  size_t PendingHandshakes() const override {
    CoreLock lock;
    return pending_;
  }

  void Close() override {
    CoreLock lock;
    if (closed_) return;
    // Set before the teardown, so the resets it causes stop in `Output` and do not reach the user.
    closed_ = true;
    if (!added_) return;
    for (auto& [key, flow] : flows_) {
      // Ends the flow but leaves its table entry in place, so the loop's iterator stays valid.
      if (flow->conn != nullptr) flow->conn->InterfaceClosed();
    }
    if (listener_ != nullptr) {
      tcp_arg(listener_, nullptr);
      tcp_accept(listener_, nullptr);
      if (tcp_close(listener_) != ERR_OK) tcp_abort(listener_);
      listener_ = nullptr;
    }
    if (sender_ != nullptr) {
      udp_remove(sender_);
      sender_ = nullptr;
    }
    netif_remove(&netif_);
    forward_.clear();
    flows_.clear();
    pending_ = 0;
  }

  // Core lock held.
  void FlowEnded(Flow* flow) {
    if (flow->state == Flow::State::kPending && pending_ > 0) --pending_;
    flow->state = Flow::State::kDead;
    // The linger time starts here; the record itself is removed by a later sweep.
    flow->since = Clock::now();
    flow->conn = nullptr;
  }

 private:
  static err_t InitNetif(netif* n) {
    n->name[0] = 'q';
    n->name[1] = 'v';
    n->output = &InterfaceImpl::Output4;
    n->output_ip6 = &InterfaceImpl::Output6;
    // Runs inside `netif_add`, which has already stored the `this` pointer in `state`.
    n->mtu = static_cast<u16_t>(static_cast<InterfaceImpl*>(n->state)->config_.mtu);
    n->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
  }

  static void FakeAddress(int family, uint32_t fake, uint8_t* out) {
    uint8_t hi = static_cast<uint8_t>(fake >> 24), lo = static_cast<uint8_t>(fake >> 16);
    if (family == 4) {
      const uint8_t a[4] = {198, 18, hi, lo};
      std::memcpy(out, a, 4);
    } else {
      const uint8_t a[16] = {0xfd, 0x7a, 0x3c, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, hi, lo};
      std::memcpy(out, a, 16);
    }
  }

  // Writes `src`, `dst` and `ports` (source port, destination port) into the packet at `b`,
  // keeping both checksums right.
  static void Rewrite(uint8_t* b, const IpView& v, const uint8_t* src, const uint8_t* dst,
                      const uint8_t* ports) {
    uint8_t* addrs = b + v.addr_offset;
    uint8_t* l4 = b + v.l4_offset;
    Delta addr_delta, port_delta;
    // The differences are taken from the old bytes, so the copies at the end must come after them.
    addr_delta.Change(addrs, src, v.addr_len);
    addr_delta.Change(addrs + v.addr_len, dst, v.addr_len);
    port_delta.Change(l4, ports, 4);
    // Only IPv4 has a header checksum, and it covers the addresses alone. The TCP checksum takes
    // both deltas, because its pseudo-header includes the addresses. Since the sums are adjusted
    // and not recomputed, a damaged segment does not gain a valid checksum here.
    if (v.family == 4) addr_delta.Apply(b + 10);
    (addr_delta + port_delta).Apply(l4 + 16);
    std::memcpy(addrs, src, v.addr_len);
    std::memcpy(addrs + v.addr_len, dst, v.addr_len);
    std::memcpy(l4, ports, 4);
  }

  // Core lock held.
  Flow* NewFlow(const IpView& v, const uint8_t* addrs, const uint8_t* l4, const std::string& key) {
    auto now = Clock::now();
    if (now - last_sweep_ > kSweepInterval) Sweep(now);
    // Checked after the sweep, which may have just made room. At the limit the SYN is dropped, and
    // the program's own retransmission can try again.
    if (pending_ >= kMaxPendingHandshakes) return nullptr;
    uint32_t fake = 0;
    for (uint32_t tries = 0;; ++tries) {
      if (tries > 1024) return nullptr;
      uint32_t n = next_fake_++;
      // Ports run through first and then the index moves on: n = 0 gives index 0 and port 1025,
      // and n = 64511 gives index 1 and port 1025 again.
      uint32_t index = (n / kFakePorts) & 0xFFFF;
      fake = index << 16 | (kFirstFakePort + n % kFakePorts);
      if (flows_.find(FakeKey(v.family, fake)) == flows_.end()) break;
    }
    auto flow = std::make_unique<Flow>();
    flow->family = v.family;
    std::memcpy(flow->src.data(), addrs, v.addr_len);
    std::memcpy(flow->dst.data(), addrs + v.addr_len, v.addr_len);
    std::memcpy(flow->sport, l4, 2);
    std::memcpy(flow->dport, l4 + 2, 2);
    flow->fake = fake;
    flow->since = now;
    Flow* raw = flow.get();
    flows_[FakeKey(v.family, fake)] = std::move(flow);
    // Replaces the entry of a dead flow with the same addresses and ports. The old record stays in
    // `flows_` under its own peer until it is swept.
    forward_[key] = raw;
    ++pending_;
    return raw;
  }

  // Core lock held.
  void Sweep(Clock::time_point now) {
    last_sweep_ = now;
    for (auto it = flows_.begin(); it != flows_.end();) {
      Flow* f = it->second.get();
      bool expired = (f->state == Flow::State::kDead && now - f->since > kDeadFlowLinger) ||
                     (f->state == Flow::State::kPending && now - f->since > kPendingLimit);
      if (!expired) {
        ++it;
        continue;
      }
      if (f->state == Flow::State::kPending && pending_ > 0) --pending_;
      uint8_t ports[4];
      std::memcpy(ports, f->sport, 2);
      std::memcpy(ports + 2, f->dport, 2);
      uint8_t addrs[32];
      size_t n = f->family == 4 ? 4 : 16;
      std::memcpy(addrs, f->src.data(), n);
      std::memcpy(addrs + n, f->dst.data(), n);
      auto fw = forward_.find(FlowKey(f->family, addrs, ports));
      // The key may already belong to a newer flow that reused the same ports, and that entry has
      // to stay.
      if (fw != forward_.end() && fw->second == f) forward_.erase(fw);
      it = flows_.erase(it);
    }
  }

  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<InterfaceImpl*>(arg);
    if (self == nullptr || err != ERR_OK || pcb == nullptr) return ERR_VAL;
    uint8_t fake[16];
    int family = FromLwip(pcb->remote_ip, fake);
    size_t n = family == 4 ? 4 : 16;
    // Rebuilds the number that `FakeAddress` spread over the last two address bytes and the port.
    uint32_t key = uint32_t(fake[n - 2]) << 24 | uint32_t(fake[n - 1]) << 16 | pcb->remote_port;
    auto it = self->flows_.find(FakeKey(family, key));
    if (it == self->flows_.end() || it->second->state != Flow::State::kPending || self->closed_ ||
        !self->config_.accept) {
      tcp_abort(pcb);
      // lwIP must be told whenever the callback has aborted the pcb, or it would go on using freed
      // memory.
      return ERR_ABRT;
    }
    Flow* flow = it->second.get();
    flow->state = Flow::State::kOpen;
    --self->pending_;
    // The connection stands in for the host the program dialled, so the flow's destination is the
    // local end and the program is the remote one.
    Destination local{AddrOf(flow->dst.data(), family), Load16(flow->dport)};
    Destination remote{AddrOf(flow->src.data(), family), Load16(flow->sport)};
    auto executor = self->config_.executor();
    auto conn = std::make_shared<Conn>(self->shared_from_this(), pcb, flow, std::move(executor),
                                       std::move(local), std::move(remote));
    flow->conn = conn.get();
    // The callbacks are in place before the user sees the connection, so it can be used from
    // within the accept handler.
    conn->Attach();
    CoreHeld held;  // lwIP holds the lock around this callback
    self->config_.accept(conn);
    // A user that kept nothing: lwIP must be told the connection is gone.
    if (conn.use_count() == 1) {
      conn->AbortInAccept();
      return ERR_ABRT;
    }
    return ERR_OK;
  }

  static err_t Output4(netif* n, pbuf* p, const ip4_addr_t*) {
    return static_cast<InterfaceImpl*>(n->state)->Output(p);
  }
  static err_t Output6(netif* n, pbuf* p, const ip6_addr_t*) {
    return static_cast<InterfaceImpl*>(n->state)->Output(p);
  }

  // One packet from lwIP (core lock held). TCP from the listener is translated back in place
  // and restored after the write (lwIP keeps segments for retransmission); replies of
  // `SendUdp` pass as they are; anything else lwIP makes up (solicitations, ICMP errors about
  // the made-up addresses) stays inside.
  err_t Output(pbuf* p) {
    if (closed_ || !config_.output) return ERR_OK;
    constexpr size_t kMaxPieces = 16;
    std::span<const uint8_t> pieces[kMaxPieces];
    size_t count = 0;
    std::vector<uint8_t> flat;
    auto gather = [&] {
      // The pieces point into the buffers themselves, so headers rewritten in place later show
      // through without gathering again.
      count = 0;
      for (pbuf* q = p; q != nullptr && count < kMaxPieces; q = q->next) {
        pieces[count++] = {static_cast<const uint8_t*>(q->payload), q->len};
      }
    };
    gather();
    if (sending_udp_) {
      config_.output({pieces, count});
      return ERR_OK;
    }
    auto* b = static_cast<uint8_t*>(p->payload);
    IpView v;
    // The headers are in the first piece for lwIP's own segments; copy when they are not.
    if (!ParseIp({b, p->len}, v) || v.l4_offset + 20 > p->len) {
      // `ParseIp` also refuses a packet whose total length goes beyond the first buffer, so a
      // chained segment is flattened here even when its headers are in one piece.
      flat.resize(p->tot_len);
      pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
      b = flat.data();
      if (!ParseIp(flat, v) || v.l4_offset + 20 > flat.size()) return ERR_OK;
      pieces[0] = {flat.data(), flat.size()};
      count = 1;
    }
    if (v.protocol != IP_PROTO_TCP) return ERR_OK;
    uint8_t* addrs = b + v.addr_offset;
    uint8_t* l4 = b + v.l4_offset;
    const uint8_t* local = v.family == 4 ? local4_.data() : local6_.data();
    // Only segments sent from the listener's address and port belong to a flow. Others are dropped
    // but reported as sent.
    if (std::memcmp(addrs, local, v.addr_len) != 0 || Load16(l4) != listen_port_) return ERR_OK;
    const uint8_t* peer = addrs + v.addr_len;
    uint32_t key = uint32_t(peer[v.addr_len - 2]) << 24 | uint32_t(peer[v.addr_len - 1]) << 16 |
                   Load16(l4 + 2);
    auto it = flows_.find(FakeKey(v.family, key));
    if (it == flows_.end()) return ERR_OK;
    // The flow may be dead by now, and the last FIN and ACK segments of a closed connection still
    // need its addresses.
    const Flow& flow = *it->second;
    uint8_t saved[128];
    // Reaches to the end of the TCP checksum, the last field that `Rewrite` changes. With the
    // longest IPv4 header that is 60 + 18 = 78 bytes, within the 128 of `saved`.
    size_t saved_len = v.l4_offset + 18;
    std::memcpy(saved, b, saved_len);
    uint8_t ports[4];
    std::memcpy(ports, flow.dport, 2);
    std::memcpy(ports + 2, flow.sport, 2);
    Rewrite(b, v, flow.dst.data(), flow.src.data(), ports);
    config_.output({pieces, count});
    // The bytes change back here, so the user's output handler must be done with the pieces when
    // it returns. A flattened copy is thrown away and needs no restoring.
    if (b != flat.data()) std::memcpy(b, saved, saved_len);
    return ERR_OK;
  }

  InterfaceConfig config_;
  netif netif_{};
  std::array<uint8_t, 4> local4_{};
  std::array<uint8_t, 16> local6_{};
  uint16_t listen_port_ = 0;

  // Guarded by the core lock.
  bool added_ = false;
  bool closed_ = false;
  bool sending_udp_ = false;
  tcp_pcb* listener_ = nullptr;
  udp_pcb* sender_ = nullptr;
  // Owns the flows. `forward_` only points at them, so a flow's entry there must go before the
  // flow is erased.
  std::unordered_map<uint64_t, std::unique_ptr<Flow>> flows_;  // by made-up peer
  std::unordered_map<std::string, Flow*> forward_;             // by the program's 4-tuple
  size_t pending_ = 0;
  uint32_t next_fake_ = 0;
  Clock::time_point last_sweep_ = Clock::now();
};

void Conn::Detach(bool abort) {
  if (flow_ != nullptr) {
    // Done even when the pcb is already gone, so the flow does not keep pointing at this
    // connection.
    iface_->FlowEnded(flow_);
    flow_ = nullptr;
  }
  if (pcb_ == nullptr) return;
  // Cleared before closing, because lwIP may live on with the pcb after `tcp_close`, and
  // `tcp_abort` would call the error callback on this object.
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  // Data taken but not read is acknowledged, so that closing sends FIN rather than a reset.
  for (pbuf* q : queue_) {
    tcp_recved(pcb_, q->tot_len);
    pbuf_free(q);
  }
  queue_.clear();
  // `tcp_close` can fail for lack of memory; aborting then makes sure the pcb is released.
  if (abort || tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
  pcb_ = nullptr;
}

void Conn::AbortInAccept() {
  // Makes the `Close` in the destructor a no-op, as the pcb is released here.
  closed_ = true;
  if (flow_ != nullptr) {
    iface_->FlowEnded(flow_);
    flow_ = nullptr;
  }
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  tcp_abort(pcb_);
  pcb_ = nullptr;
}

void Conn::OnErr(void* arg, err_t err) {
  auto* self = static_cast<Conn*>(arg);
  if (self == nullptr) return;
  // Must be cleared before anything else can use it; the other methods take null to mean that the
  // connection has ended.
  self->pcb_ = nullptr;  // freed by lwIP
  if (self->flow_ != nullptr) {
    self->iface_->FlowEnded(self->flow_);
    self->flow_ = nullptr;
  }
  // Queued data is left alone, so a reader gets it first and this error after it.
  self->error_ = ErrorOf(err);
  self->WakeAll();
}

}  // namespace

Result<std::shared_ptr<Interface>> NewInterface(InterfaceConfig config) {
  auto iface = std::make_shared<InterfaceImpl>(std::move(config));
  // On failure the last reference goes out of scope, and the destructor undoes whatever `Open` had
  // set up.
  if (Status s = iface->Open(); !s.ok()) return s.error();
  return std::shared_ptr<Interface>(std::move(iface));
}

Error ErrorOf(int err) {
  switch (err) {
    case ERR_OK:
      // An empty `Error` stands for success.
      return Error();
    case ERR_ABRT:
    case ERR_CLSD:
      return tarvex::adapter::ErrClosed();
    case ERR_RST:
      return Error::FromCode(std::make_error_code(std::errc::connection_reset));
    case ERR_MEM:
      return Error::New("out of memory");
    case ERR_BUF:
      return Error::New("buffer error");
    case ERR_TIMEOUT:
      return Error::FromCode(std::make_error_code(std::errc::timed_out));
    case ERR_RTE:
      return Error::New("no route to host");
    case ERR_CONN:
      return Error::FromCode(std::make_error_code(std::errc::not_connected));
    case ERR_USE:
      return Error::New("address in use");
    case ERR_IF:
      return Error::New("low-level interface error");
    case ERR_VAL:
    case ERR_ARG:
      return tarvex::ErrInvalidArgument();
    default:
      // Codes without a case of their own keep their number in the text, so they can still be told
      // apart.
      return Error::New("stack error " + std::to_string(err));
  }
}

}  // namespace nimbat::internal::lwip
