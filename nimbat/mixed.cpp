/*
 * Splits one device between two stacks: packets read from it go through the system stack, which
 * passes UDP through an injector into an in-memory endpoint, and a second loop writes what the
 * user-space stack queues there back to the device. The endpoint has one lock for delivery and
 * another for its queue, so an answer produced during a delivery can still be queued. `Start`
 * prepares the system stack, then the user-space stack, then the loops; `Close` detaches the
 * endpoint before closing the rest, with the system stack last.
 */
#include "nimbat/mixed.h"

#include <thread>

namespace nimbat {

using tarvex::Destination;
using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

void ChannelEndpoint::Attach(NetworkDispatcher* dispatcher) {
  std::lock_guard lock(dispatch_mu_);
  dispatcher_ = dispatcher;
}

bool ChannelEndpoint::IsAttached() const {
  std::lock_guard lock(dispatch_mu_);
  return dispatcher_ != nullptr;
}

// The pieces are joined into one owned buffer before `mu_` is taken, so copying does not hold up
// `Read`. A closed endpoint is an error, a full queue is not: with a capacity of 1024, the 1025th
// unread packet is lost and still reports success.
Status ChannelEndpoint::WritePacket(PacketPieces packet) {
  size_t size = 0;
  for (auto piece : packet) size += piece.size();
  std::vector<uint8_t> bytes;
  bytes.reserve(size);
  for (auto piece : packet) bytes.insert(bytes.end(), piece.begin(), piece.end());
  std::lock_guard lock(mu_);
  if (closed_) return tarvex::ErrClosed();
  // A full queue drops the packet, as a full device queue would.
  if (queue_.size() >= capacity_) return Status();
  queue_.push_back(std::move(bytes));
  cv_.notify_one();
  return Status();
}

void ChannelEndpoint::Inject(uint16_t protocol, std::span<const uint8_t> packet) {
  // Delivery holds the dispatcher lock only (the stack's answers queue under the other), so a
  // detach waits for a delivery under way.
  std::lock_guard lock(dispatch_mu_);
  if (dispatcher_ != nullptr) dispatcher_->DeliverNetworkPacket(protocol, packet);
}

std::optional<std::vector<uint8_t>> ChannelEndpoint::Read(const tarvex::Context& ctx) {
  // The callback takes `mu_` so that its wake-up cannot fall between the test of `ctx.Done()` and
  // the sleep. Declared before `lock`, the registration is destroyed after the mutex is released.
  auto registration = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty() || ctx.Done(); });
  if (queue_.empty() || closed_ || ctx.Done()) return std::nullopt;
  auto packet = std::move(queue_.front());
  queue_.pop_front();
  return packet;
}

void ChannelEndpoint::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  cv_.notify_all();
}

Mixed::Mixed(std::shared_ptr<System> system, bool endpoint_independent_nat)
    : system_(std::move(system)), endpoint_independent_nat_(endpoint_independent_nat) {}

Mixed::~Mixed() { (void)Close(); }

Result<std::shared_ptr<Stack>> NewMixed(StackSettings settings) {
  // Read before `settings` is moved from.
  bool endpoint_independent_nat = settings.endpoint_independent_nat;
  auto system = NewSystem(std::move(settings));
  if (!system.ok()) return system.error();
  return std::shared_ptr<Stack>(std::make_shared<Mixed>(
      std::static_pointer_cast<System>(*system), endpoint_independent_nat));
}

Status Mixed::StartUserStack() {
  auto endpoint = std::make_shared<ChannelEndpoint>(kQueueSize, system_->mtu());
  // No TCP handler: TCP never reaches the user-space stack.
  UserStackHandlers handlers;
  handlers.executor = [ctx = system_->context()] { return ConnectionExecutor(ctx); };
  std::shared_ptr<tarvex::common::udpnat::UdpNat> nat;
  std::shared_ptr<UDPFlows> flows;
  SetUDPHandler(handlers, system_->context(), system_->handler(), system_->udp_timeout(),
                endpoint_independent_nat_, nat, flows);
  auto stack = NewGVisorStack(endpoint, std::move(handlers));
  if (!stack.ok()) return stack.error();
  system_->SetUDPInjector([raw = endpoint.get()](uint16_t protocol,
                                                 std::span<const uint8_t> packet) {
    raw->Inject(protocol, packet);
  });
  // Published together once nothing can fail any more; an error above leaves all four null.
  std::lock_guard lock(mu_);
  stack_ = *stack;
  endpoint_ = std::move(endpoint);
  nat_ = std::move(nat);
  flows_ = std::move(flows);
  return Status();
}

Status Mixed::Start() {
  if (auto s = system_->StartShared(); !s.ok()) return s;
  // Must precede the loops, so that the injector is set before the first packet is read.
  if (auto s = StartUserStack(); !s.ok()) return s;
  std::shared_ptr<ChannelEndpoint> endpoint;
  {
    std::lock_guard lock(mu_);
    endpoint = endpoint_;
  }
  // Both detached threads own a reference to the stack, so it cannot be destroyed while either
  // runs.
  std::thread([self = shared_from_this()] {
    self->system_->RunTunLoop(
        [raw = self.get()](std::span<uint8_t> packet) { return raw->ProcessPacket(packet); });
  }).detach();
  std::thread([self = shared_from_this(), endpoint] { self->PacketLoop(endpoint); }).detach();
  return Status();
}

void Mixed::PacketLoop(std::shared_ptr<ChannelEndpoint> endpoint) {
  const auto& tun = system_->tun();
  for (;;) {
    auto packet = endpoint->Read(system_->context());
    if (!packet) return;
    std::span<const uint8_t> pieces[1] = {*packet};
    (void)tun->WriteVectorised(pieces);
  }
}

Status Mixed::Close() {
  // Swapping the members out lets one caller do the teardown, outside the lock; a later call, such
  // as the destructor's, finds `stack` null and returns.
  std::shared_ptr<UserStack> stack;
  std::shared_ptr<ChannelEndpoint> endpoint;
  std::shared_ptr<tarvex::common::udpnat::UdpNat> nat;
  std::shared_ptr<UDPFlows> flows;
  {
    std::lock_guard lock(mu_);
    stack.swap(stack_);
    endpoint.swap(endpoint_);
    nat.swap(nat_);
    flows.swap(flows_);
  }
  if (!stack) return Status();
  // Waits for an `Inject` under way; later ones find no dispatcher and drop their packet.
  endpoint->Attach(nullptr);
  stack->Close();
  if (nat) nat->Close();
  if (flows) flows->Close();
  endpoint->Close();
  return system_->Close();
}

}  // namespace nimbat
