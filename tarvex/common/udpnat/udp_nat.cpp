/*
 * Turns loose datagrams into one packet connection per client address. NewPacket finds or opens
 * the session for the datagram's source and queues the datagram there. For a new session it also
 * starts Run, which hands the session to the route function as a connection to read from and write
 * to, and closes and removes it when routing ends. mu_ guards the session map and the NAT's closed
 * flag; sessions taken out of the map by NewPacket or Close are closed after the lock is released.
 */
#include "tarvex/common/udpnat/udp_nat.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::common::udpnat {

namespace {

using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct Item {
  Packet packet;
  Destination destination;
};

using Queue = asio::experimental::concurrent_channel<void(ErrorCode, Item)>;

}  // namespace

// One client's session: its queue of datagrams and its packet connection.
class UdpNat::Session final : public adapter::PacketConn,
                              public std::enable_shared_from_this<UdpNat::Session> {
 public:
  Session(adapter::Executor executor, std::string key, Destination local, SessionSetup setup)
      : executor_(std::move(executor)),
        key_(std::move(key)),
        local_(std::move(local)),
        setup_(std::move(setup)),
        queue_(executor_, kSessionQueue),
        last_active_(Clock::now().time_since_epoch().count()) {}
  ~Session() override { Close(); }

  const std::string& key() const { return key_; }
  const Context& ctx() const { return setup_.ctx; }
  // Called only when a client datagram arrives, so replies through WriteTo do not keep a session
  // from going idle.
  void Touch() { last_active_.store(Clock::now().time_since_epoch().count()); }
  bool IdleLongerThan(std::chrono::seconds limit) const {
    if (limit.count() == 0) return false;
    auto last = Clock::time_point(Clock::duration(last_active_.load()));
    return Clock::now() - last > limit;
  }
  bool closed() const { return closed_.load(); }

  // Waits for room in the queue; false when the session has ended.
  asio::awaitable<bool> Push(Item item) {
    // A full queue suspends the sender instead of dropping the datagram; as_tuple delivers a
    // closed queue as an error code, not an exception.
    auto [ec] = co_await queue_.async_send(ErrorCode(), std::move(item),
                                           asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // PacketConn implementation.
  adapter::Executor GetExecutor() override { return executor_; }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto [ec, item] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return adapter::ErrClosed();
    // A datagram longer than the buffer is cut to fit, and the rest is lost because the item has
    // already left the queue.
    size_t n = std::min(buf.size(), item.packet.data.size());
    std::copy_n(item.packet.data.begin(), n, buf.begin());
    co_return std::pair<size_t, Destination>(n, std::move(item.destination));
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& source) override {
    if (closed()) co_return adapter::ErrClosed();
    co_return co_await setup_.writer(packet, source);
  }
  void Close() override {
    // Only the first caller gets past this line, so on_close runs once even if Run, the idle sweep
    // and the destructor all call Close.
    if (closed_.exchange(true)) return;
    queue_.close();
    if (setup_.on_close) setup_.on_close();
  }
  Destination LocalAddr() const override { return local_; }

 private:
  adapter::Executor executor_;
  const std::string key_;
  const Destination local_;
  SessionSetup setup_;
  Queue queue_;
  std::atomic<Clock::rep> last_active_;
  std::atomic<bool> closed_{false};
};

UdpNat::UdpNat(adapter::Executor executor, std::chrono::seconds timeout, Destination local,
               RouteFunc route, ErrorFunc on_error)
    : executor_(std::move(executor)),
      timeout_(timeout),
      local_(std::move(local)),
      route_(std::move(route)),
      on_error_(std::move(on_error)) {}

std::chrono::seconds UdpNat::TimeoutFor(std::chrono::nanoseconds udp_timeout) {
  // Only an exact zero selects the default; other values lose their fraction, so 1900 ms becomes 1
  // s.
  if (udp_timeout.count() == 0) return std::chrono::seconds(300);
  return std::chrono::duration_cast<std::chrono::seconds>(udp_timeout);
}

size_t UdpNat::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

asio::awaitable<void> UdpNat::NewPacket(Packet packet, adapter::InboundContext metadata,
                                        std::function<SessionSetup()> open) {
  std::string key = metadata.source.ToString();
  std::shared_ptr<Session> session;
  std::vector<std::shared_ptr<Session>> expired;
  bool created = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return;
    auto it = sessions_.find(key);
    if (it != sessions_.end() && !it->second->closed() && !it->second->IdleLongerThan(timeout_)) {
      session = it->second;
    } else {
      if (it != sessions_.end()) {
        expired.push_back(it->second);
        sessions_.erase(it);
      }
      // A new session: a good moment to retire every idle one.
      for (auto i = sessions_.begin(); i != sessions_.end();) {
        if (i->second->closed() || i->second->IdleLongerThan(timeout_)) {
          expired.push_back(i->second);
          i = sessions_.erase(i);
        } else {
          ++i;
        }
      }
      // open() runs only for a new session and with mu_ held, so datagrams of other clients wait
      // until it returns.
      session = std::make_shared<Session>(asio::make_strand(executor_), key, local_, open());
      sessions_.emplace(key, session);
      created = true;
    }
    session->Touch();
  }
  // Done outside the lock because Close runs the caller-supplied on_close.
  for (auto& s : expired) s->Close();
  Destination destination = metadata.destination;
  if (created) {
    // The coroutine holds shared pointers to the NAT and the session, so both live until routing
    // ends. The route gets the metadata of the datagram that opened the session; later datagrams
    // bring only their destination, through the queue.
    auto self = shared_from_this();
    asio::co_spawn(session->GetExecutor(), Run(self, session, session->ctx(), metadata),
                   asio::detached);
  }
  // A session that ended meanwhile drops the datagram; the client's next one opens a new one.
  // Named first: a braced temporary inside the co_await is mishandled by g++ 12.
  Item item{std::move(packet), std::move(destination)};
  co_await session->Push(std::move(item));
}

asio::awaitable<void> UdpNat::Run(std::shared_ptr<UdpNat> self, std::shared_ptr<Session> session,
                                  Context ctx, adapter::InboundContext metadata) {
  Status status = co_await self->route_(ctx, session, std::move(metadata));
  // Closing comes before removal: a datagram arriving in between finds the session closed and
  // opens a new one under the same key.
  session->Close();
  self->Remove(session->key(), session.get());
  if (!status.ok() && self->on_error_) self->on_error_(ctx, status.error());
}

void UdpNat::Remove(const std::string& key, const Session* session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(key);
  // The pointer is compared because the key may by now belong to a newer session, which must stay.
  if (it != sessions_.end() && it->second.get() == session) sessions_.erase(it);
}

void UdpNat::Close() {
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the swap, so no NewPacket can add a session after the map is
    // emptied.
    closed_ = true;
    sessions.swap(sessions_);
  }
  for (auto& [key, s] : sessions) s->Close();
}

}  // namespace tarvex::common::udpnat
