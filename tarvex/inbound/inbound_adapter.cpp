/*
 * Opens the TCP and UDP sockets of a listening inbound and carries what arrives to the derived
 * type's handlers and on to the router. A TCP connection goes from LoopTCPIn through InjectTCP and
 * HandOver into the type's NewConnection. A datagram goes from LoopUDPIn to NewPacket or
 * NewPacketOOB, and replies written to PacketView cross a channel to LoopUDPOut. The pool's
 * threads share the listeners and the map of open connections under mu_. Close sets the shutdown
 * flag before it collects either, so work that registers too late sees the flag and ends itself.
 */
#include "tarvex/inbound/inbound_adapter.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/inbound_options.h"
#include "tarvex/adapter/own_listeners.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/adapter/relay_hand_off.h"
#include "tarvex/adapter/socket_addr.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/proxyproto/listener.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/constant/documentation.h"
#include "tarvex/inbound/errors.h"
#include "tarvex/inbound/internal/sockets.h"
#include "tarvex/log/context.h"

namespace tarvex::inbound {

namespace {

using ErrorCode = boost::system::error_code;

// A type of its own, because the context looks values up by type: a bare string could be mistaken
// for another package's value.
struct UserValue {
  std::string name;
};

// A dual-stack socket reports IPv4 peers as IPv4-mapped IPv6 addresses; unmapping them lets later
// comparisons see plain IPv4. Domain names pass through unchanged.
Destination Unmapped(Destination d) {
  if (d.IsIP()) d.addr = d.addr.Unmap();
  return d;
}

// Looks at the address and name only, so a destination with just a port still counts as unset, and
// one with a malformed name counts as set.
bool IsUnset(const Destination& d) { return !d.IsIP() && d.fqdn.empty(); }

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Accept failures that say nothing about the listener itself: the loop goes on after them.
bool IsTemporaryAcceptError(const Error& error) {
  if (common::proxyproto::IsTemporary(error)) return true;
  std::error_code code = error.code();
  // Without a system code there is nothing to classify, so the failure is taken as permanent and
  // ends the accept loop.
  if (!code) return false;
  switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    // Linux reports this from accept when firewall rules forbid the one connection, so the
    // listener itself is still usable.
    case EPERM:
      // The numbers above mean errno values only in these two categories; the same number from
      // another category must not count as temporary.
      return code.category() == std::system_category() ||
             code.category() == std::generic_category();
    default:
      return false;
  }
}

// Path-MTU discovery "do": the system sends with don't-fragment and never fragments.
Status DisableFragmentation(int fd, bool v6) {
  int value = IP_PMTUDISC_DO;
  if (setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value) != 0) {
    return Error::Wrap("SETSOCKOPT IP_MTU_DISCOVER IP_PMTUDISC_DO",
                       Error::FromCode(std::error_code(errno, std::system_category())));
  }
  // Set in addition to the IPv4 option, since a dual-stack IPv6 socket also sends IPv4 datagrams,
  // to mapped addresses.
  if (v6) {
    int value6 = IPV6_PMTUDISC_DO;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &value6, sizeof value6) != 0) {
      return Error::Wrap("SETSOCKOPT IPV6_MTU_DISCOVER IP_PMTUDISC_DO",
                         Error::FromCode(std::error_code(errno, std::system_category())));
    }
  }
  return Ok();
}

// The pending-connection queue of TCP fast open on Linux (the option takes a queue length).
constexpr int kFastOpenQueue = 256;

Status EnableFastOpen(int fd, bool) {
  int qlen = kFastOpenQueue;
  if (setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen) != 0) {
    return Error::Wrap("setsockopt(TCP_FASTOPEN)",
                       Error::FromCode(std::error_code(errno, std::system_category())));
  }
  return Ok();
}

}  // namespace

Context ContextWithUser(const Context& ctx, std::string user) {
  return WithValue(ctx, UserValue{std::move(user)});
}

const std::string* UserFromContext(const Context& ctx) {
  // The returned pointer refers into the stored value, so it must not be used after the contexts
  // holding that value are gone. An empty name still gives a non-null pointer, which callers treat
  // as a user.
  const UserValue* v = ctx.Value<UserValue>();
  return v == nullptr ? nullptr : &v->name;
}

namespace {

std::shared_ptr<common::IoPool> PoolFromContext(const Context& ctx) {
  if (auto pool = ServiceFromContext<common::IoPool>(ctx)) return pool;
  // Engines register their pool; this one serves inbounds built without (tools, tests).
  static auto* fallback =
      new std::shared_ptr<common::IoPool>(new common::IoPool(common::IoPool::DefaultSize()));
  return *fallback;
}

}  // namespace

adapter::Executor ExecutorFromContext(const Context& ctx) {
  return PoolFromContext(ctx)->executor();
}

namespace {

// Their addresses name the steps.
constexpr char kHandshakeStep = 'h';
constexpr char kUserConnectionStep = 'u';

}  // namespace

// Only the two addresses matter, not the characters: they are distinct objects, so the steps never
// compare equal.
const void* HandshakeStep() { return &kHandshakeStep; }
const void* UserConnectionStep() { return &kUserConnectionStep; }

void PassOnHandOff(const Context& ctx) {
  // When the context has no hand-off for the handshake step nothing happens, so a handshake can
  // call this without checking first.
  if (auto* hand_off = adapter::TakeRelayHandOff(ctx, HandshakeStep())) {
    hand_off->PassTo(UserConnectionStep());
  }
}

// The packet-connection view of the UDP socket: reads from the socket, writes through the
// writer task.
class InboundAdapter::PacketView final : public adapter::OpaquePacketConn {
 public:
  PacketView(adapter::PacketConnPtr udp, std::shared_ptr<OutChannel> out)
      : OpaquePacketConn(std::move(udp)), out_(std::move(out)) {}

  // PacketConn implementation.
  // Hands a copy to the writer task; waits until it takes it.
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    // The copy is needed because the writer task still uses the data after this call has returned
    // and the caller may have reused its buffer.
    OutPacket item{std::vector<uint8_t>(packet.begin(), packet.end()), dest};
    // The channel has no capacity, so the send completes when LoopUDPOut receives the item.
    // Success therefore means accepted, not sent: a failure of the socket write is logged there
    // and never reaches this caller.
    auto [ec] = co_await out_->async_send(ErrorCode(), std::move(item),
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ErrFileClosed();
    co_return Ok();
  }

 private:
  std::shared_ptr<OutChannel> out_;
};

InboundAdapter::InboundAdapter(const BuildArgs& args, std::string protocol,
                               std::vector<std::string> network, option::ListenOptions listen)
    : router_(args.router),
      ctx_(args.ctx),
      logger_(args.logger),
      tag_(args.tag),
      protocol_(std::move(protocol)),
      network_(std::move(network)),
      listen_(std::move(listen)),
      executor_(ExecutorFromContext(args.ctx)) {
  // A child of the inbound's context, so Close can cancel the work in flight without cancelling
  // anything else that runs under the parent.
  std::tie(work_ctx_, cancel_work_) = WithCancel(ctx_);
}

InboundAdapter::~InboundAdapter() = default;

adapter::ListenerPtr InboundAdapter::TCPListener() const {
  // Close and ListenTCP may run on other threads; the caller gets its own reference, which stays
  // valid after the lock is released.
  std::lock_guard lock(mu_);
  return tcp_listener_;
}

Status InboundAdapter::Start() {
  // Needs the inbound to be owned by a shared_ptr already, so Start cannot be called from a
  // constructor.
  auto self = shared_from_this();
  if (Contains(network_, "tcp")) {
    TVX_ASSIGN_OR_RETURN(auto listener, ListenTCP());
    asio::co_spawn(asio::make_strand(executor_), LoopTCPIn(self, listener), asio::detached);
  }
  if (Contains(network_, "udp")) {
    // Comes before the loops are spawned, because they read udp_conn_, packet_view_ and
    // packet_outbound_ without a lock.
    TVX_RETURN_IF_ERROR(ListenUDP());
    asio::co_spawn(udp_conn_->GetExecutor(), LoopUDPIn(self), asio::detached);
    // A type that reads control data gets no writer task, so writes to packet_view_ would find no
    // receiver; it has to send its replies another way.
    if (!oob_packets_) {
      asio::co_spawn(asio::make_strand(executor_), LoopUDPOut(self), asio::detached);
    }
  }
  if (set_system_proxy_) {
    auto listener = TCPListener();
    // The port is read from the listener, not from the options, so a configured port of 0 gives
    // the one the kernel picked: with 0 configured and 40001 assigned, the proxy setting names
    // 40001.
    uint16_t port = listener ? listener->LocalAddr().port : 0;
    IPAddr host = option::Build(listen_.listen);
    // A wildcard bind address is no address a client can connect to, so loopback stands in for it,
    // the IPv4 one even when the wildcard is IPv6.
    std::string host_text = host.IsUnspecified() ? "127.0.0.1" : host.ToString();
    auto proxy = common::settings::NewSystemProxy(ctx_, Destination::FromHostPort(host_text, port),
                                                  /*support_socks=*/protocol_ == "mixed");
    // The object is kept only after it was enabled, so after a failure here system_proxy_ stays
    // null and Close has nothing to switch back.
    if (auto s = proxy->Enable(); !s.ok()) return Error::Wrap("set system proxy", s.error());
    system_proxy_ = std::move(proxy);
  }
  return Ok();
}

Status InboundAdapter::Close() {
  // Must precede the two locked sections below. InjectTCP and ListenOnLoop test the flag under mu_
  // before they register, so each entry is either collected here or refused there.
  in_shutdown_.store(true, std::memory_order_release);
  std::vector<Error> errors;
  // Switched back while the listeners are still open, so that the system is not left pointing at a
  // closed port in between.
  if (system_proxy_ && system_proxy_->IsEnabled()) {
    if (auto s = system_proxy_->Disable(); !s.ok()) errors.push_back(s.error());
  }
  adapter::ListenerPtr listener;
  std::vector<adapter::ListenerPtr> loop_listeners;
  {
    // Listeners are taken out under the lock and closed after it. Dropping own_listener_ gives up
    // this inbound's hold on its entry among the own listeners.
    std::lock_guard lock(mu_);
    listener = tcp_listener_;
    loop_listeners.swap(loop_listeners_);
    own_listener_.reset();
  }
  if (listener) listener->Close();
  for (auto& l : loop_listeners) l->Close();
  if (udp_conn_) udp_conn_->Close();
  if (packet_outbound_) packet_outbound_->close();
  // What is in flight ends with its connection; the loops must not be stopped under it.
  std::vector<adapter::StreamPtr> open;
  {
    std::lock_guard lock(mu_);
    for (auto& [raw, weak] : conns_) {
      // The map holds weak references, so a stream that is already being destroyed yields null and
      // is skipped. The others are closed outside the lock, since their handlers need mu_ to call
      // Forget.
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  // Cancelling ends the relays (a spliced one reads copies of the sockets' descriptors, which
  // closing the streams leaves open); closing ends the handshakes and requests.
  cancel_work_();
  for (auto& conn : open) conn->Close();
  // Drops the extra references before waiting, so that the streams can be destroyed by the tasks
  // that own them.
  open.clear();
  // Running into the time limit is not reported as a failure. The wait blocks the calling thread,
  // so handlers due on that thread cannot run meanwhile.
  std::unique_lock lock(mu_);
  // The loops' own accept tasks end too (each on its loop): the pool may be stopped next.
  conns_done_.wait_for(lock, std::chrono::seconds(1),
                       [this] { return conns_.empty() && loop_accepts_ == 0; });
  return Error::Join(errors);
}

asio::awaitable<Status> InboundAdapter::NewPacketConnection(Context, adapter::PacketConnPtr conn,
                                                            adapter::InboundContext) {
  // The connection was handed over with the call, so it is closed here instead of being left to
  // the caller.
  conn->Close();
  co_return ErrInvalidArgument();
}

asio::awaitable<Status> InboundAdapter::NewPacket(Context, adapter::PacketConnPtr, Packet,
                                                  adapter::InboundContext) {
  // The connection is left open, unlike above: it is the view that the receive loop passes with
  // each datagram.
  co_return ErrInvalidArgument();
}

asio::awaitable<Status> InboundAdapter::NewPacketOOB(Context, adapter::PacketConnPtr, Packet,
                                                     std::span<const uint8_t>,
                                                     adapter::InboundContext) {
  co_return ErrInvalidArgument();
}

Result<adapter::ListenerPtr> InboundAdapter::ListenTCP() {
  IPAddr host = option::Build(listen_.listen);
  Destination bind(host, listen_.listen_port);
  internal::TcpListenConfig config;
  config.multipath = listen_.tcp_multi_path;
  auto pool = PoolFromContext(ctx_);
  // Each loop of the pool gets a socket of the port of its own once it serves connections:
  // the kernel spreads new connections over them, and each loop accepts and serves its own
  // with no hand-over between threads. This listener, the first loop's, hands its connections
  // round the loops: the first ones start the loops and their sockets, and a burst that queued
  // here before the other sockets existed is spread over the loops instead of all served on
  // the first (afterwards it holds only its share of the kernel's spread).
  config.reuse_port = pool->size() > 1 && !listen_.tcp_multi_path;
  struct Spread {
    bool shared = false;          // whether the port is shared by a socket per loop
    std::vector<bool> listening;  // per loop; on this listener's loop
    size_t missing = 0;
  };
  // Shared by the copies of the callback below. It has no lock of its own, so it may be touched
  // only from this listener's accept path.
  auto spread = std::make_shared<Spread>();
  spread->listening.assign(pool->size(), false);
  spread->shared = config.reuse_port;
  spread->missing = pool->size() - 1;
  // This listener itself serves loop 0. With a pool of four the flags start as true, false, false,
  // false; the first connection given to loop 2 opens that loop's socket and sets its flag.
  spread->listening[0] = true;
  // Each connection on a loop of its own, where its outbound side and relay then run too.
  config.connection_executor = [weak = std::weak_ptr<common::IoPool>(pool),
                                weak_self = weak_from_this(), spread,
                                fallback = executor_]() -> adapter::Executor {
    // A pool loop runs on one thread, which serialises the connection's handlers as a strand
    // would, without a strand's queue in front of every completion.
    auto pool = weak.lock();
    // The callback holds the pool and the inbound weakly, because it lives with a listener that
    // the inbound owns. With the pool gone, a strand keeps the connection's handlers from running
    // at the same time.
    if (!pool) return asio::make_strand(fallback);
    // This listener's loop is the pool's first.
    size_t i = pool->NextLoop();
    if (spread->shared && !spread->listening[i]) {
      // Set before the attempt, so each loop is tried once at most. A failure also clears
      // `shared`, which stops the attempts for the remaining loops, while sockets already opened
      // stay in use.
      spread->listening[i] = true;
      --spread->missing;
      // A loop left without a socket of its own: this one hands connections round from now
      // on, that loop's share included.
      auto self = weak_self.lock();
      if (self && !self->ListenOnLoop(pool, i)) spread->shared = false;
    }
    return pool->Place(i);
  };
  config.control = [fast_open = listen_.tcp_fast_open, extra = tcp_socket_control_](
                       int fd, bool v6) -> Status {
    // The type's own step runs after fast open and can therefore override it; either failure ends
    // the listen.
    if (fast_open) TVX_RETURN_IF_ERROR(EnableFastOpen(fd, v6));
    if (extra) TVX_RETURN_IF_ERROR(extra(fd, v6));
    return Ok();
  };
  auto listened = internal::ListenTcp(executor_, bind, config);
  if (!listened.ok()) return listened.error();
  adapter::ListenerPtr listener = *listened;
  // The bare socket is kept apart from the PROXY protocol wrapper added below, because
  // ListenOnLoop joins further sockets to this one and wraps each of them itself.
  tcp_socket_ = listener;
  // Uses the address the listener reports, so that a port picked by the kernel is registered and
  // not the configured 0.
  auto own = adapter::RegisterOwnListener(listener->LocalAddr());
  if (logger_) logger_->Info("tcp server started at ", listener->LocalAddr());
  // Either option turns the wrapper on: accepting connections without a header is enough by
  // itself.
  if (listen_.proxy_protocol || listen_.proxy_protocol_accept_no_header) {
    if (logger_) {
      logger_->Warn("Proxy Protocol is deprecated, see ", constant::kDocumentationSite,
                    "/deprecated/#proxy-protocol");
    }
    listener = common::proxyproto::NewListener(listener, listen_.proxy_protocol_accept_no_header);
  }
  // Both are published together, so that Close, which takes them under one lock, sees neither or
  // both.
  std::lock_guard lock(mu_);
  tcp_listener_ = listener;
  own_listener_ = std::move(own);
  return listener;
}

bool InboundAdapter::ListenOnLoop(const std::shared_ptr<common::IoPool>& pool, size_t i) {
  // Connections accepted by this socket stay on loop `i`, in contrast to the first listener, which
  // picks a loop for each one.
  auto loop = pool->Loop(i);
  auto joined = internal::JoinTcp(*tcp_socket_, loop,
                                  [weak = std::weak_ptr<common::IoPool>(pool), i,
                                   fallback = loop]() -> adapter::Executor {
                                    if (auto pool = weak.lock()) return pool->Place(i);
                                    return asio::make_strand(fallback);
                                  });
  if (!joined.ok()) {
    // Only a warning: the inbound keeps working, since the caller then lets the first listener
    // serve this loop's share.
    if (logger_) logger_->Warn("listen on event loop ", i, ": ", joined.error());
    return false;
  }
  adapter::ListenerPtr listener = *joined;
  // The same layer as on the first listener. The kernel decides which socket gets a connection, so
  // all sockets of the port must treat headers alike.
  if (listen_.proxy_protocol || listen_.proxy_protocol_accept_no_header) {
    listener = common::proxyproto::NewListener(listener, listen_.proxy_protocol_accept_no_header);
  }
  {
    std::lock_guard lock(mu_);
    // Close may already have emptied loop_listeners_, and nobody would close a listener added now.
    // True is returned because the socket could be opened, so the caller need not change how it
    // spreads connections.
    if (in_shutdown_.load(std::memory_order_acquire)) {
      listener->Close();
      return true;
    }
    loop_listeners_.push_back(listener);
    // Counted before the task is spawned and under the same lock as the listener, so Close cannot
    // see the listener without its pending task.
    ++loop_accepts_;
  }
  // The completion handler runs whether the loop returns or throws, so the count always comes down
  // again. It holds the inbound, which keeps the mutex and the condition variable alive until
  // then.
  asio::co_spawn(loop, LoopTCPIn(shared_from_this(), listener),
                 [self = shared_from_this()](std::exception_ptr) {
                   std::lock_guard lock(self->mu_);
                   if (--self->loop_accepts_ == 0) self->conns_done_.notify_all();
                 });
  return true;
}

Result<adapter::PacketConnPtr> InboundAdapter::ListenUDP() {
  IPAddr host = option::Build(listen_.listen);
  Destination bind(host, listen_.listen_port);
  // An explicit setting wins, even an explicit false; the default applies only when the option is
  // absent.
  bool fragment = listen_.udp_fragment.value_or(listen_.udp_fragment_default);
  internal::SocketControl control = [fragment, extra = udp_socket_control_](int fd,
                                                                            bool v6) -> Status {
    if (!fragment) TVX_RETURN_IF_ERROR(DisableFragmentation(fd, v6));
    if (extra) TVX_RETURN_IF_ERROR(extra(fd, v6));
    return Ok();
  };
  TVX_ASSIGN_OR_RETURN(auto socket, internal::ListenUdpSocket(executor_, bind, control));
  adapter::PacketConnPtr conn;
  // LoopUDPIn casts the connection by the same flag, so the flag must be final before this runs.
  if (oob_packets_) {
    conn = internal::OOBUdpConn::Create(std::move(socket));
  } else {
    conn = adapter::UdpPacketConn::Create(std::move(socket));
  }
  udp_conn_ = conn;
  udp_addr_ = bind;
  // Capacity 0 makes each write wait for the writer task, so replies cannot pile up in memory when
  // the socket is slow.
  packet_outbound_ = std::make_shared<OutChannel>(executor_, 0);
  packet_view_ = std::make_shared<PacketView>(conn, packet_outbound_);
  if (logger_) logger_->Info("udp server started at ", conn->LocalAddr());
  return conn;
}

asio::awaitable<void> InboundAdapter::LoopTCPIn(std::shared_ptr<InboundAdapter> self,
                                                adapter::ListenerPtr listener) {
  asio::steady_timer backoff(co_await asio::this_coro::executor);
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (accepted.ok()) {
      // A success ends the shortage, so the next one starts again from the shortest wait.
      delay = std::chrono::milliseconds(0);
      adapter::StreamPtr conn = std::move(accepted).value();
      // Read before the spawn, whose arguments move `conn` away in an order the language does not
      // fix.
      auto executor = conn->GetExecutor();
      // Spawned and not awaited, so a slow handshake does not hold up the next accept.
      asio::co_spawn(executor, InjectTCP(self, std::move(conn)), asio::detached);
      continue;
    }
    const Error& error = accepted.error();
    if (IsTemporaryAcceptError(error)) {
      if (self->logger_) self->logger_->Error(error);
      // A header failure is one connection's; a resource shortage is waited out a little, so
      // that the loop does not spin while it lasts.
      if (!common::proxyproto::IsTemporary(error)) {
        // Starting from 0, doubling gives 0 and the lower bound makes it 5 ms; repeated failures
        // then wait 10, 20, 40 and so on to 640 ms, and the next 1280 is cut to 1000.
        delay =
            std::clamp(delay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
        backoff.expires_after(delay);
        co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    // Both conditions are needed: a closed listener is the expected end only during shutdown, and
    // at any other time it is logged as a failure.
    if (self->in_shutdown_.load(std::memory_order_acquire) && IsClosedConnectionError(error)) {
      co_return;
    }
    // Ends this loop and its listener only; listeners on other loops of the pool carry on.
    listener->Close();
    if (self->logger_) self->logger_->Error("serve error: ", error);
    co_return;
  }
}

asio::awaitable<void> InboundAdapter::InjectTCP(std::shared_ptr<InboundAdapter> self,
                                                adapter::StreamPtr conn) {
  adapter::Stream* raw = conn.get();
  {
    std::lock_guard lock(self->mu_);
    // Tested under the same lock that guards the insertion, so a connection that arrives during
    // Close is either in the map when Close collects it or closed here.
    if (self->in_shutdown_.load(std::memory_order_acquire)) {
      conn->Close();
      co_return;
    }
    self->conns_[raw] = conn;
  }
  // Covers the case where the handler throws or this frame is destroyed while suspended: without
  // it the entry would remain and Close would wait out its full second.
  struct Untrack {
    InboundAdapter* self;
    adapter::Stream* raw;
    ~Untrack() {
      if (self != nullptr) self->Forget(raw);
    }
  } untrack{self.get(), raw};
  // Derived from work_ctx_, so that the cancel in Close reaches this connection and whatever runs
  // under its context.
  Context ctx = log::ContextWithNewID(self->work_ctx_);
  Destination source;
  std::shared_ptr<adapter::RelayHandOff> hand_off;
  Status status = co_await self->HandOver(ctx, conn, source, hand_off);
  // From here on EndConnection removes the entry, now or when the relay ends, so the guard must
  // not remove it early.
  untrack.self = nullptr;
  if (hand_off && hand_off->Detached()) {
    // The relay goes on: the connection ends with it.
    hand_off->OnEnd([self, conn = std::move(conn), ctx = std::move(ctx),
                     source = std::move(source)](adapter::RelayHandOff::End& end) {
      self->EndConnection(ctx, *conn, source, end.status);
    });
    co_return;
  }
  self->EndConnection(ctx, *conn, source, status);
}

asio::awaitable<Status> InboundAdapter::HandOver(const Context& ctx,
                                                 const adapter::StreamPtr& conn,
                                                 Destination& source,
                                                 std::shared_ptr<adapter::RelayHandOff>& hand_off) {
  // This is a plain function and no coroutine: its locals are gone once it returns the awaitable,
  // so the record has to be moved into the handler. The source is copied out first because the
  // caller needs it for error messages.
  adapter::InboundContext metadata = CreateMetadata(*conn, adapter::InboundContext());
  source = metadata.source;
  if (logger_) logger_->InfoContext(ctx, "inbound connection from ", source);
  if (!relay_hand_off_) return NewConnection(ctx, conn, std::move(metadata));
  // Addressed to this inbound, so only the step that identifies itself with this pointer takes it.
  hand_off = std::make_shared<adapter::RelayHandOff>(this);
  return NewConnection(adapter::WithRelayHandOff(ctx, hand_off), conn, std::move(metadata));
}

void InboundAdapter::EndConnection(const Context& ctx, adapter::Stream& conn,
                                   const Destination& source, const Status& status) {
  if (!status.ok()) {
    // Closed only on failure; after a success the stream is left as the handler left it.
    conn.Close();
    NewError(ctx, Error::Wrap("process connection from " + source.ToString(), status.error()));
  }
  // Comes last, because once the map is empty Close may return and the owner may go on to stop the
  // pool.
  Forget(&conn);
}

void InboundAdapter::Forget(adapter::Stream* raw) {
  std::lock_guard lock(mu_);
  // Callers still hold the stream at this point, so its address cannot have been reused as the key
  // of a newer connection. Erasing a key that is absent does nothing.
  conns_.erase(raw);
  if (conns_.empty()) conns_done_.notify_all();
}

adapter::InboundContext InboundAdapter::CreateMetadata(adapter::Stream& conn,
                                                       adapter::InboundContext metadata) const {
  metadata.inbound = tag_;
  metadata.inbound_type = protocol_;
  metadata.inbound_detour = listen_.detour;
  metadata.inbound_options = adapter::FromOptions(listen_.inbound_options);
  // A source already given, for example one learned by the type's protocol, is kept as it is.
  if (!metadata.source.IsValid()) metadata.source = Unmapped(conn.RemoteAddr());
  // Only an inbound that names no destination stands for its own address; an invalid name is
  // left for routing to refuse rather than turned into this listener.
  if (IsUnset(metadata.destination)) metadata.destination = Unmapped(conn.LocalAddr());
  // The destination above comes from the topmost layer, while this one asks the TCP socket beneath
  // all wrappers. For a stream with no TCP socket at the bottom, the caller's value stays.
  if (auto* tcp = dynamic_cast<adapter::TcpStream*>(adapter::LowestLayer(&conn))) {
    metadata.origin_destination = Unmapped(tcp->LocalAddr());
  }
  return metadata;
}

adapter::InboundContext InboundAdapter::CreatePacketMetadata(
    const adapter::PacketConn& conn, adapter::InboundContext metadata) const {
  metadata.inbound = tag_;
  metadata.inbound_type = protocol_;
  metadata.inbound_detour = listen_.detour;
  metadata.inbound_options = adapter::FromOptions(listen_.inbound_options);
  // The source is not filled in, since it cannot be read from the packet connection here; the
  // caller has to set it.
  if (IsUnset(metadata.destination)) metadata.destination = Unmapped(conn.LocalAddr());
  return metadata;
}

asio::awaitable<Status> InboundAdapter::RouteConnection(Context ctx, adapter::StreamPtr conn,
                                                        adapter::InboundContext metadata) {
  // No coroutine either: the line is logged when the function is called, not when the result is
  // awaited.
  if (logger_) logger_->InfoContext(ctx, "inbound connection to ", metadata.destination);
  return router_->RouteConnection(std::move(ctx), std::move(conn), std::move(metadata));
}

asio::awaitable<Status> InboundAdapter::RoutePacketConnection(Context ctx,
                                                              adapter::PacketConnPtr conn,
                                                              adapter::InboundContext metadata) {
  // The packet connection gets an ID of its own, so its log lines can be told apart from those of
  // the connection or datagram it arose from.
  ctx = log::ContextWithNewID(ctx);
  if (logger_) {
    logger_->InfoContext(ctx, "inbound packet connection from ", metadata.source);
    logger_->InfoContext(ctx, "inbound packet connection to ", metadata.destination);
  }
  co_return co_await router_->RoutePacketConnection(std::move(ctx), std::move(conn),
                                                    std::move(metadata));
}

asio::awaitable<Status> InboundAdapter::NewUserConnection(Context ctx, adapter::StreamPtr conn,
                                                          adapter::InboundContext metadata) {
  // Done before the context is moved into the router's call. Steps are recognised by address, so
  // the cast fixes which base of the router supplies it.
  if (auto* hand_off = adapter::TakeRelayHandOff(ctx, UserConnectionStep())) {
    hand_off->PassTo(static_cast<adapter::ConnectionRouter*>(router_));
  }
  // An empty name counts as a user too: the line then starts with "[] ".
  if (const std::string* user = UserFromContext(ctx)) {
    metadata.user = *user;
    if (logger_) {
      logger_->InfoContext(ctx, "[", *user, "] inbound connection to ", metadata.destination);
    }
  } else if (logger_) {
    logger_->InfoContext(ctx, "inbound connection to ", metadata.destination);
  }
  // Handed straight on: no frame of this step stays while the router works.
  return router_->RouteConnection(std::move(ctx), std::move(conn), std::move(metadata));
}

asio::awaitable<Status> InboundAdapter::StreamUserPacketConnection(
    Context ctx, adapter::PacketConnPtr conn, adapter::InboundContext metadata) {
  // Keeps the log ID of the incoming context, where RoutePacketConnection draws a new one.
  if (const std::string* user = UserFromContext(ctx)) {
    metadata.user = *user;
    if (logger_) {
      logger_->InfoContext(ctx, "[", *user, "] inbound packet connection to ",
                           metadata.destination);
    }
  } else if (logger_) {
    logger_->InfoContext(ctx, "inbound packet connection to ", metadata.destination);
  }
  co_return co_await router_->RoutePacketConnection(std::move(ctx), std::move(conn),
                                                    std::move(metadata));
}

void InboundAdapter::NewError(const Context& ctx, const Error& error) {
  // The qualification is required: inside the class the plain name finds this member and hides the
  // free function.
  inbound::NewError(logger_.get(), ctx, error);
}

adapter::InboundContext InboundAdapter::PacketMetadata(const Destination& source) const {
  adapter::InboundContext metadata;
  metadata.inbound = tag_;
  metadata.inbound_type = protocol_;
  metadata.inbound_options = adapter::FromOptions(listen_.inbound_options);
  // Destination and detour stay unset; a type that needs them can complete the record with
  // CreatePacketMetadata.
  metadata.source = Unmapped(source);
  metadata.origin_destination = udp_addr_;
  return metadata;
}

asio::awaitable<void> InboundAdapter::LoopUDPIn(std::shared_ptr<InboundAdapter> self) {
  adapter::PacketConnPtr conn = self->udp_conn_;
  adapter::PacketConnPtr view = self->packet_view_;
  // The cast is unchecked and relies on ListenUDP having chosen the connection class by the same
  // flag.
  auto* oob_conn = self->oob_packets_ ? static_cast<internal::OOBUdpConn*>(conn.get()) : nullptr;
  const bool per_datagram = self->packet_upstream_keeps_buffers_;
  common::PooledBuffer shared;
  // One buffer can serve all datagrams because each handler is awaited before the next read; the
  // data is then valid only until the handler returns.
  if (!per_datagram) shared = common::GetBuffer(kUDPBufferSize);
  std::vector<uint8_t> oob(oob_conn != nullptr ? kOOBBufferSize : 0);
  for (;;) {
    common::PooledBuffer buffer =
        per_datagram ? common::GetBuffer(kUDPBufferSize) : common::PooledBuffer();
    // Taken before the buffer is moved into the packet below. In shared mode the packet carries an
    // empty buffer and only views the data.
    std::span<uint8_t> space = per_datagram ? buffer.span() : shared.span();
    size_t size = 0;
    size_t oob_size = 0;
    Destination source;
    if (oob_conn != nullptr) {
      auto d = co_await oob_conn->ReadWithOOB(space, oob);
      // Any read failure ends the loop, not just the close of the socket, and leads to the channel
      // close below.
      if (!d.ok()) break;
      size = d->size;
      oob_size = d->oob_size;
      source = d->source;
    } else {
      auto r = co_await conn->ReadFrom(space);
      if (!r.ok()) break;
      size = r->first;
      source = r->second;
    }
    adapter::InboundContext metadata = self->PacketMetadata(source);
    Packet packet{space.first(size), std::move(buffer)};
    Status status;
    // Awaiting the handler keeps datagrams in order, one at a time; a handler that waits long
    // therefore delays all later ones.
    if (oob_conn != nullptr) {
      status = co_await self->NewPacketOOB(self->work_ctx_, view, std::move(packet),
                                           std::span<const uint8_t>(oob).first(oob_size),
                                           std::move(metadata));
    } else {
      status =
          co_await self->NewPacket(self->work_ctx_, view, std::move(packet), std::move(metadata));
    }
    // A refused datagram is logged and the loop goes on, so one bad packet does not stop the
    // service.
    if (!status.ok() && self->logger_) {
      self->logger_->Error(
          Error::Wrap("process packet from " + Unmapped(source).ToString(), status.error()));
    }
  }
  // The closed signal: the writer task ends and pending replies fail.
  self->packet_outbound_->close();
}

asio::awaitable<void> InboundAdapter::LoopUDPOut(std::shared_ptr<InboundAdapter> self) {
  auto channel = self->packet_outbound_;
  for (;;) {
    // As the single receiver, this task writes one reply at a time in the order they were taken.
    // An error means the channel was closed, which ends the task.
    auto [ec, packet] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    Status status = co_await self->WritePacket(std::move(packet));
    // Writes that fail because the socket was closed are expected during shutdown and stay out of
    // the log.
    if (!status.ok() && !IsClosedConnectionError(status.error()) && self->logger_) {
      self->logger_->Error("write back udp: ", status.error());
    }
  }
}

asio::awaitable<Status> InboundAdapter::WritePacket(OutPacket packet) {
  Destination dest = packet.destination;
  // A name is looked up anew for each packet, and replies queued behind it wait meanwhile.
  if (dest.IsFqdn()) {
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(dest.fqdn, std::to_string(dest.port),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec || results.empty()) {
      // A lookup may succeed and yet give no address; `ec` is then unset, so host_not_found is
      // reported in its place.
      co_return Error::Wrap("lookup " + dest.fqdn,
                            Error::FromCode(ec ? ec : asio::error::host_not_found));
    }
    // Only the first address is used; the others are not tried if sending to it fails.
    dest = adapter::FromEndpoint(results.begin()->endpoint());
  }
  // Goes to the socket itself. Writing to packet_view_ here would wait for this very task to
  // receive the packet and never finish.
  co_return co_await udp_conn_->WriteTo(packet.data, dest);
}

}  // namespace tarvex::inbound
