/*
 * Runs a user-space network stack on top of a TUN device and passes its TCP connections and UDP
 * datagrams to a handler. Packets come from the link endpoint through a filter, which sends some
 * straight back to the device; the stack answers echo requests itself and gives the rest to lwIP.
 * TCP connections are then served by coroutines on their own executors, while UDP goes either
 * through a NAT table or through one flow per source and destination pair. Start builds this chain
 * from the endpoint upwards, and Close ends the UDP sessions before it detaches the endpoint and
 * closes the stack.
 */
#include "nimbat/gvisor.h"

#include <cstring>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "nimbat/system.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/bufio/packet.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/io_pool.h"
#include "tarvex/common/service_registry.h"

namespace nimbat {

namespace asio = boost::asio;
using tarvex::Context;
using tarvex::Destination;
using tarvex::Error;
using tarvex::IPAddr;
using tarvex::Result;
using tarvex::Status;
using tarvex::adapter::ConnectionMetadata;

// Yields a new strand on each call, so work for separate connections can run in parallel while
// handlers on one strand do not overlap.
tarvex::adapter::Executor ConnectionExecutor(const Context& ctx) {
  if (auto pool = tarvex::ServiceFromContext<tarvex::common::IoPool>(ctx)) {
    return pool->MakeStrand();
  }
  // Engines register their pool; this one serves stacks built without (tools, tests).
  static auto* fallback = new tarvex::common::IoPool(tarvex::common::IoPool::DefaultSize());
  // The fallback pool is created once, on first use, and is not destroyed at exit, so strands
  // taken from it stay usable during static destruction.
  return fallback->MakeStrand();
}

// ---- the user-space stack ----

UserStack::~UserStack() { Close(); }

namespace {

// The echo reply to `packet` when it is a whole, unfragmented echo request (IPv4 with its
// options, IPv6 without extension headers); nothing otherwise.
std::optional<std::vector<uint8_t>> EchoReply(std::span<const uint8_t> packet) {
  // Twenty bytes is the smallest IPv4 header, which keeps the fixed offsets read in the IPv4
  // branch within the packet.
  if (packet.size() < 20) return std::nullopt;
  const auto load16 = [&packet](size_t at) { return uint16_t(packet[at] << 8 | packet[at + 1]); };
  if (packet[0] >> 4 == 4) {
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 × 4 = 20 bytes.
    const size_t ihl = size_t(packet[0] & 0x0F) * 4;
    const size_t total = load16(2);
    // Protocol 1 is ICMP. The length has to cover the header and the 8 bytes of an echo header,
    // and may not claim more than was received, or the reads and the copy below would run past the
    // end.
    if (packet[9] != 1 || ihl < 20 || total < ihl + 8 || total > packet.size()) return std::nullopt;
    // The mask covers the more-fragments bit and the 13-bit offset but leaves out don't-fragment,
    // so 0x4000 passes and 0x2000 does not.
    if ((load16(6) & 0x3FFF) != 0) return std::nullopt;  // a fragment
    if (packet[ihl] != 8 || packet[ihl + 1] != 0) return std::nullopt;
    // Copies by the header's length and not by the size received: with a length of 28 in a 46-byte
    // packet, the 18 trailing bytes are left out of the reply.
    std::vector<uint8_t> reply(packet.begin(), packet.begin() + total);
    AnswerIPv4Echo(reply, ihl);
    return reply;
  }
  if (packet[0] >> 4 == 6 && packet.size() >= 48) {
    // The IPv6 length field excludes the 40-byte header, so a bare echo header of 8 bytes gives
    // 48.
    const size_t total = 40 + size_t(load16(4));
    // Next header 58 is ICMPv6. An extension header puts another number here, and such a packet
    // goes to lwIP instead.
    if (packet[6] != 58 || total < 48 || total > packet.size()) return std::nullopt;
    if (packet[40] != 128 || packet[41] != 0) return std::nullopt;
    std::vector<uint8_t> reply(packet.begin(), packet.begin() + total);
    AnswerIPv6Echo(reply);
    return reply;
  }
  return std::nullopt;
}

}  // namespace

// Echo requests to any address are answered by the stack itself, as the host it stands for
// would; everything else goes to lwIP.
void UserStack::DeliverNetworkPacket(uint16_t, std::span<const uint8_t> packet) {
  if (closed_) return;
  if (auto reply = EchoReply(packet)) {
    // The reply leaves through the endpoint directly and lwIP does not see the request. A failed
    // write is dropped, as a lost packet would be.
    std::span<const uint8_t> pieces[1] = {*reply};
    (void)endpoint_->WritePacket(pieces);
    return;
  }
  interface_->Input(packet);
}

Status UserStack::WriteUDP(const Destination& source, const Destination& destination,
                           std::span<const uint8_t> payload) {
  return interface_->SendUdp(source, destination, payload);
}

void UserStack::Close() {
  // The exchange lets one caller through, so an explicit Close followed by the destructor's does
  // the work once.
  if (closed_.exchange(true)) return;
  // Detaching comes first, so that the endpoint stops bringing packets before the interface is
  // closed.
  endpoint_->Attach(nullptr);
  interface_->Close();
}

Result<std::shared_ptr<UserStack>> NewGVisorStack(std::shared_ptr<LinkEndpoint> endpoint,
                                                  UserStackHandlers handlers) {
  std::shared_ptr<UserStack> stack(new UserStack());
  stack->endpoint_ = std::move(endpoint);
  stack->handlers_ = std::move(handlers);
  // The callbacks hold a bare pointer because the stack owns the interface they are given to; a
  // shared pointer in them would keep the stack alive through itself.
  UserStack* raw = stack.get();

  internal::lwip::InterfaceConfig config;
  config.mtu = stack->endpoint_->MTU();
  config.output = [raw](PacketPieces packet) { (void)raw->endpoint_->WritePacket(packet); };
  if (stack->handlers_.tcp) {
    config.accept = [raw](internal::lwip::TcpConnPtr conn) {
      raw->handlers_.tcp(*raw, std::move(conn));
    };
  }
  config.udp = [raw](const Destination& source, const Destination& destination,
                     std::span<const uint8_t> payload) {
    // The handler is optional, and without one the datagram is dropped.
    if (raw->handlers_.udp) raw->handlers_.udp(*raw, source, destination, payload);
  };
  config.executor = stack->handlers_.executor ? stack->handlers_.executor : [] {
    return ConnectionExecutor(Context::Background());
  };
  auto iface = internal::lwip::NewInterface(std::move(config));
  if (!iface.ok()) return Error::New("create nic: " + iface.error().message());
  stack->interface_ = *iface;
  // Attached last: packets may arrive from here on, and their delivery needs interface_ to be set.
  stack->endpoint_->Attach(stack.get());
  return stack;
}

// ---- the link endpoint filter ----

class LinkEndpointFilter::DispatcherFilter final : public NetworkDispatcher {
 public:
  DispatcherFilter(NetworkDispatcher* dispatcher, IPAddr broadcast, Tun* writer)
      : dispatcher_(dispatcher), broadcast_(std::move(broadcast)), writer_(writer) {}

  void DeliverNetworkPacket(uint16_t protocol, std::span<const uint8_t> packet) override {
    // A bypassing packet is written back to the device unchanged and does not reach the stack; a
    // failed write is ignored.
    if (LinkEndpointFilter::Bypasses(protocol, packet, broadcast_)) {
      std::span<const uint8_t> pieces[1] = {packet};
      (void)writer_->WriteVectorised(pieces);
      return;
    }
    dispatcher_->DeliverNetworkPacket(protocol, packet);
  }

 private:
  NetworkDispatcher* const dispatcher_;
  const IPAddr broadcast_;
  // Not owned here: the enclosing endpoint filter holds the shared pointer to the device as well
  // as this object.
  Tun* const writer_;
};

LinkEndpointFilter::LinkEndpointFilter(std::shared_ptr<LinkEndpoint> inner, IPAddr broadcast,
                                       std::shared_ptr<Tun> writer)
    : inner_(std::move(inner)), broadcast_(std::move(broadcast)), writer_(std::move(writer)) {}

// The inner endpoint is shared and may live on, so it must let go of the dispatcher that is
// destroyed with this object.
LinkEndpointFilter::~LinkEndpointFilter() { inner_->Attach(nullptr); }

void LinkEndpointFilter::Attach(NetworkDispatcher* dispatcher) {
  if (dispatcher == nullptr) {
    inner_->Attach(nullptr);
    return;
  }
  // The inner endpoint no longer delivers to the old filter once Attach returns.
  auto next = std::make_unique<DispatcherFilter>(dispatcher, broadcast_, writer_.get());
  inner_->Attach(next.get());
  // Replacing filter_ destroys the previous dispatcher, so this has to follow the Attach above;
  // the other order would leave the inner endpoint calling a destroyed object for a while.
  filter_ = std::move(next);
}

bool LinkEndpointFilter::Bypasses(uint16_t protocol, std::span<const uint8_t> packet,
                                  const IPAddr& broadcast) {
  // Destination addresses sit at byte 16 of an IPv4 header and byte 24 of an IPv6 one. A protocol
  // other than IPv4 is read as IPv6, and a packet too short for its header does not bypass the
  // stack.
  IPAddr destination;
  if (protocol == kProtocolIPv4) {
    if (packet.size() < 20) return false;
    destination = IPAddr::FromBytes(packet.data() + 16, 4);
  } else {
    if (packet.size() < 40) return false;
    destination = IPAddr::FromBytes(packet.data() + 24, 16);
  }
  return (broadcast.IsValid() && destination == broadcast) || !destination.IsGlobalUnicast();
}

// ---- UDP with endpoint-independent NAT ----

UDPForwarder::UDPForwarder(Context ctx, std::shared_ptr<tarvex::common::udpnat::UdpNat> nat)
    : ctx_(std::move(ctx)), nat_(std::move(nat)), executor_(ConnectionExecutor(ctx_)) {}

std::shared_ptr<tarvex::common::udpnat::UdpNat> UDPForwarder::NewTable(
    const Context& ctx, std::shared_ptr<Handler> handler, int64_t timeout) {
  // The table's callbacks do not keep the handler alive. Once it is gone, new sessions end with
  // ErrClosed and errors are dropped.
  std::weak_ptr<Handler> weak = handler;
  // A negative timeout is raised to 0 before it becomes seconds, so -5 gives the table 0.
  return std::make_shared<tarvex::common::udpnat::UdpNat>(
      ConnectionExecutor(ctx), std::chrono::seconds(std::max<int64_t>(timeout, 0)), Destination(),
      [weak](Context ctx, tarvex::adapter::PacketConnPtr conn,
             tarvex::adapter::InboundContext metadata) -> asio::awaitable<Status> {
        auto h = weak.lock();
        if (!h) co_return tarvex::ErrClosed();
        co_return co_await h->NewPacketConnection(std::move(ctx), std::move(conn),
                                                  tarvex::adapter::UpstreamMetadata(metadata));
      },
      [weak](const Context& ctx, const Error& error) {
        if (auto h = weak.lock()) h->NewError(ctx, error);
      });
}

bool UDPForwarder::HandlePacket(UserStack& stack, const Destination& source,
                                const Destination& destination, std::span<const uint8_t> payload) {
  cache_proto_ = source.addr.Is4() ? kProtocolIPv4 : kProtocolIPv6;
  cache_source_ = source;
  std::weak_ptr<UserStack> weak_stack = stack.weak_from_this();
  // The callback reads the cached source when it is run, not when it is created. The cache still
  // describes this packet then, because HandToUDPNat does not return until the table has finished
  // with it.
  auto open = [this, weak_stack] {
    auto writer = std::make_shared<UDPBackWriter>(weak_stack, AddressFromAddr(cache_source_.addr),
                                                  cache_source_.port, cache_proto_);
    return UDPSessionFor(ctx_, std::move(writer));
  };
  HandToUDPNat(*nat_, executor_, payload, source, destination, std::move(open));
  return true;
}

void HandToUDPNat(tarvex::common::udpnat::UdpNat& nat, const tarvex::adapter::Executor& executor,
                  std::span<const uint8_t> payload, const Destination& source,
                  const Destination& destination,
                  std::function<tarvex::common::udpnat::SessionSetup()> open) {
  tarvex::common::udpnat::Packet packet;
  packet.owner = tarvex::common::GetBuffer(payload.size());
  // An empty payload may have a null data pointer, which memcpy does not accept even for zero
  // bytes.
  if (!payload.empty()) std::memcpy(packet.owner.data(), payload.data(), payload.size());
  // The view is cut to the payload's size, so the length stays right whatever the size of the
  // pooled buffer.
  packet.data = {packet.owner.data(), payload.size()};
  tarvex::adapter::InboundContext metadata;
  metadata.network = "udp";
  metadata.source = source;
  metadata.destination = destination;
  // Blocks the delivering thread until the table has taken the packet, which slows the sender down
  // when a session is full. Called from a handler on the same strand it would deadlock, as the
  // coroutine could not start. Waiting does not rethrow an exception stored in the future.
  asio::co_spawn(executor, nat.NewPacket(std::move(packet), std::move(metadata), std::move(open)),
                 asio::use_future)
      .wait();
}

UDPBackWriter::UDPBackWriter(std::weak_ptr<UserStack> stack, StackAddress source,
                             uint16_t source_port, uint16_t source_network)
    : stack_(std::move(stack)),
      source_(source),
      source_port_(source_port),
      source_network_(source_network) {}

Status UDPBackWriter::WritePacket(std::span<const uint8_t> payload, const Destination& from) {
  if (!from.addr.IsValid()) return Error::Wrap("invalid destination", tarvex::ErrInvalidArgument());
  IPAddr local = from.addr;
  if (source_network_ == kProtocolIPv4 && local.Is4In6()) local = local.Unmap();
  // The reverse case: an IPv4 sender on an IPv6 flow is put in 16-byte form, so that both ends of
  // the datagram have the same family.
  if (local.Is4() && source_network_ == kProtocolIPv6) {
    local = IPAddr::V6(local.As16());
  } else if (local.Is6() && source_network_ == kProtocolIPv4) {
    return Error::New("send IPv6 packet to IPv4 connection");
  }
  // The writer can outlive the stack; the lock keeps the stack alive for the length of this write.
  auto stack = stack_.lock();
  if (!stack) return tarvex::ErrClosed();
  // Directions swap for an answer: the remote sender is the source, and the program that opened
  // the session is the destination.
  return stack->WriteUDP({local, from.port}, {AddrFromAddress(source_), source_port_}, payload);
}

// ---- UDP without endpoint-independent NAT ----

// One flow's packet connection: reads report the flow's destination as their source, writes go
// to the program from that destination whatever address they name.
class UDPFlows::FlowConn final : public tarvex::adapter::PacketConn {
 public:
  using Queue =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<uint8_t>)>;

  FlowConn(std::weak_ptr<UDPFlows> owner, std::string key, tarvex::adapter::Executor executor,
           std::weak_ptr<UserStack> stack, Destination source, Destination destination)
      : owner_(std::move(owner)),
        key_(std::move(key)),
        executor_(std::move(executor)),
        queue_(executor_, tarvex::common::udpnat::kSessionQueue),
        stack_(std::move(stack)),
        source_(std::move(source)),
        destination_(std::move(destination)) {}
  ~FlowConn() override { Close(); }

  // From the delivery thread; a full queue drops the datagram, as a socket buffer would.
  void Push(std::span<const uint8_t> payload) {
    // The payload is borrowed from the delivery and may be gone before the reader runs, so the
    // queue gets its own copy.
    std::vector<uint8_t> copy(payload.begin(), payload.end());
    queue_.try_send(boost::system::error_code(), std::move(copy));
  }

  tarvex::adapter::Executor GetExecutor() override { return executor_; }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    // The tuple form returns the error as a value where the plain one would throw, so a closed
    // queue ends the read with ErrClosed.
    auto [ec, data] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tarvex::ErrClosed();
    // Datagram semantics: of 1500 bytes read into a 1000-byte buffer, 1000 are returned and the
    // rest is lost.
    size_t n = std::min(buf.size(), data.size());
    std::copy_n(data.begin(), n, buf.begin());
    co_return std::pair<size_t, Destination>(n, destination_);
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet, const Destination&) override {
    if (closed_) co_return tarvex::ErrClosed();
    auto stack = stack_.lock();
    if (!stack) co_return tarvex::ErrClosed();
    co_return WrapError(stack->WriteUDP(destination_, source_, packet).error());
  }
  void Close() override {
    // The flag is set before Remove takes the owner's mutex, so the destructor's own Close returns
    // here without locking it again.
    if (closed_.exchange(true)) return;
    queue_.close();
    if (auto owner = owner_.lock()) owner->Remove(key_, this);
  }
  // From the handler's side the local end is the address the program was trying to reach.
  Destination LocalAddr() const override { return destination_; }

 private:
  std::weak_ptr<UDPFlows> owner_;
  const std::string key_;
  tarvex::adapter::Executor executor_;
  Queue queue_;
  std::weak_ptr<UserStack> stack_;
  const Destination source_;
  const Destination destination_;
  std::atomic<bool> closed_{false};
};

UDPFlows::UDPFlows(Context ctx, std::shared_ptr<Handler> handler, int64_t timeout)
    : ctx_(std::move(ctx)),
      handler_(std::move(handler)),
      timeout_(std::chrono::seconds(std::max<int64_t>(timeout, 0))) {}

void UDPFlows::HandlePacket(UserStack& stack, const Destination& source,
                            const Destination& destination, std::span<const uint8_t> payload) {
  // Both ends form the key, so one source port talking to two destinations has two flows and two
  // handler calls.
  std::string key = source.ToString() + "|" + destination.ToString();
  std::shared_ptr<FlowConn> flow;
  bool created = false;
  {
    // Lookup and insertion share one lock; otherwise two packets of a new flow could both miss and
    // create it twice.
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto it = flows_.find(key);
    if (it != flows_.end()) {
      flow = it->second;
    } else {
      flow = std::make_shared<FlowConn>(weak_from_this(), key, ConnectionExecutor(ctx_),
                                        stack.weak_from_this(), source, destination);
      flows_.emplace(key, flow);
      created = true;
    }
  }
  // Queued before the handler is started, so the first datagram is already waiting when the
  // handler reads.
  flow->Push(payload);
  if (!created) return;
  auto handler = handler_;
  auto timeout = timeout_;
  Context ctx = ctx_;
  ConnectionMetadata metadata{"", source, destination};
  // The lambda captures nothing because the temporary lambda object is gone before the coroutine
  // finishes. Its parameters live in the coroutine frame, which also keeps the flow and the
  // handler alive.
  asio::co_spawn(
      flow->GetExecutor(),
      [](Context ctx, std::shared_ptr<FlowConn> flow, std::shared_ptr<Handler> handler,
         std::chrono::seconds timeout, ConnectionMetadata metadata) -> asio::awaitable<void> {
        tarvex::adapter::PacketConnPtr conn = flow;
        Context flow_ctx = ctx;
        // A timeout of 0 means no idle limit: the handler then gets the bare flow and the original
        // context.
        if (timeout.count() > 0) {
          std::tie(flow_ctx, conn) =
              tarvex::common::bufio::NewIdleTimeoutPacketConn(ctx, conn, timeout);
        }
        Status s = co_await handler->NewPacketConnection(flow_ctx, conn, std::move(metadata));
        // After success the flow is left open, since the handler may have passed the connection
        // on; it leaves the map when it is closed.
        if (!s.ok()) flow->Close();
      }(ctx, flow, handler, timeout, std::move(metadata)),
      asio::detached);
}

void UDPFlows::Remove(const std::string& key, const FlowConn* flow) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(key);
  // The pointer check keeps a late close of one flow from erasing another stored under the same
  // key.
  if (it != flows_.end() && it->second.get() == flow) flows_.erase(it);
}

void UDPFlows::Close() {
  std::map<std::string, std::shared_ptr<FlowConn>> flows;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The flows are moved out under the lock and closed after it is released, because closing one
    // calls Remove, which takes the same lock. With closed_ already set, packets arriving
    // meanwhile cannot create new flows.
    flows.swap(flows_);
  }
  for (auto& [key, flow] : flows) flow->Close();
}

size_t UDPFlows::Count() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

// Fills in one of nat and flows and leaves the other alone. The caller keeps it in order to close
// the sessions later; the installed callback shares ownership, so packets can still be delivered
// until the stack lets go.
void SetUDPHandler(UserStackHandlers& handlers, const Context& ctx, std::shared_ptr<Handler> handler,
                   int64_t timeout, bool endpoint_independent_nat,
                   std::shared_ptr<tarvex::common::udpnat::UdpNat>& nat,
                   std::shared_ptr<UDPFlows>& flows) {
  if (endpoint_independent_nat) {
    nat = UDPForwarder::NewTable(ctx, std::move(handler), timeout);
    auto forwarder = std::make_shared<UDPForwarder>(ctx, nat);
    handlers.udp = [forwarder](UserStack& stack, const Destination& source,
                               const Destination& destination, std::span<const uint8_t> payload) {
      forwarder->HandlePacket(stack, source, destination, payload);
    };
  } else {
    flows = std::make_shared<UDPFlows>(ctx, std::move(handler), timeout);
    handlers.udp = [flows](UserStack& stack, const Destination& source,
                           const Destination& destination, std::span<const uint8_t> payload) {
      flows->HandlePacket(stack, source, destination, payload);
    };
  }
}

// ---- the stack ----

GVisor::GVisor(const StackSettings& settings, std::shared_ptr<GVisorTun> tun)
    : ctx_(settings.context),
      tun_(std::move(tun)),
      endpoint_independent_nat_(settings.endpoint_independent_nat),
      udp_timeout_(settings.udp_timeout),
      broadcast_addr_(BroadcastAddr(settings.device_options.inet4_address)),
      handler_(settings.handler),
      logger_(settings.logger) {}

GVisor::~GVisor() { (void)Close(); }

Status GVisor::Start() {
  auto endpoint = tun_->NewEndpoint();
  if (!endpoint.ok()) return endpoint.error();
  auto filter = std::make_shared<LinkEndpointFilter>(*endpoint, broadcast_addr_, tun_);

  UserStackHandlers handlers;
  // Needs the object to be owned by a shared pointer, as NewGVisor arranges. The stack's callback
  // holds it weakly, because this object will own the stack and a shared pointer would form a
  // cycle.
  std::weak_ptr<GVisor> weak = weak_from_this();
  handlers.tcp = [weak](UserStack&, internal::lwip::TcpConnPtr conn) {
    // A stack being torn down lets lwIP's close of the interface end the connection.
    if (auto self = weak.lock()) self->HandleTCP(std::move(conn));
  };
  handlers.executor = [ctx = ctx_] { return ConnectionExecutor(ctx); };
  std::shared_ptr<tarvex::common::udpnat::UdpNat> nat;
  std::shared_ptr<UDPFlows> flows;
  SetUDPHandler(handlers, ctx_, handler_, udp_timeout_, endpoint_independent_nat_, nat, flows);
  auto stack = NewGVisorStack(filter, std::move(handlers));
  if (!stack.ok()) return stack.error();
  // Packets can already flow before this point, since creating the stack attaches it. The
  // callbacks carry what they need and do not read these fields; the lock guards them against a
  // concurrent Close.
  std::lock_guard lock(mu_);
  stack_ = *stack;
  endpoint_ = std::move(filter);
  nat_ = std::move(nat);
  flows_ = std::move(flows);
  return Status();
}

void GVisor::HandleTCP(internal::lwip::TcpConnPtr conn) {
  // Called under the stack's lock: everything that touches the connection runs on its task.
  auto executor = conn->GetExecutor();
  // The executor is fetched beforehand because conn is moved away within this same call. The
  // coroutine takes the context and the handler by value, so it does not depend on this object
  // staying alive.
  asio::co_spawn(
      executor,
      [](Context ctx, internal::lwip::TcpConnPtr conn,
         std::shared_ptr<Handler> handler) -> asio::awaitable<void> {
        conn->SetKeepAlive(kTCPKeepAliveIdle, kTCPKeepAliveInterval);
        Destination source = conn->RemoteAddr(), destination = conn->LocalAddr();
        if (!source.IsValid() || !destination.IsValid()) {
          conn->Close();
          co_return;
        }
        // Named first: a braced temporary inside the co_await is mishandled by g++ 12.
        ConnectionMetadata metadata{"", source, destination};
        Status s = co_await handler->NewConnection(ctx, conn, std::move(metadata));
        // A failed handler aborts the connection instead of closing it in order. After success the
        // connection is left to the handler.
        if (!s.ok()) conn->Abort();
      }(ctx_, std::move(conn), handler_),
      asio::detached);
}

Status GVisor::Close() {
  std::shared_ptr<UserStack> stack;
  std::shared_ptr<LinkEndpointFilter> endpoint;
  std::shared_ptr<tarvex::common::udpnat::UdpNat> nat;
  std::shared_ptr<UDPFlows> flows;
  {
    std::lock_guard lock(mu_);
    // Taking the members out under the lock leaves them null, so a second Close, or one before
    // Start, finds no stack and returns success. The closing itself runs without the lock.
    stack.swap(stack_);
    endpoint.swap(endpoint_);
    nat.swap(nat_);
    flows.swap(flows_);
  }
  if (!stack) return Status();
  // Sessions first: a delivery waiting for room in a session's queue ends with them.
  if (nat) nat->Close();
  if (flows) flows->Close();
  endpoint->Attach(nullptr);
  stack->Close();
  return Status();
}

Result<std::shared_ptr<Stack>> NewGVisor(StackSettings settings) {
  // The cast gives null both for a device without this interface and for no device at all, and
  // either case ends in the same error.
  auto tun = std::dynamic_pointer_cast<GVisorTun>(settings.tun);
  if (!tun) return Error::New("gVisor stack is unsupported on current platform");
  return std::shared_ptr<Stack>(std::make_shared<GVisor>(settings, std::move(tun)));
}

}  // namespace nimbat
