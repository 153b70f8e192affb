/*
 * Counts the bytes that cross a routed TCP stream or packet connection, both for that connection
 * and in the manager's totals. A factory builds the connection's record by walking the router's
 * outbounds, puts it in a shared `Counting`, wraps the connection, and joins the finished tracker
 * to the manager before returning it. The caller then takes the counting connection out with
 * `AsStream` or `AsPacketConn`, whichever fits the kind of tracker. Tracker and counting
 * connection own the same `Counting`, so the counters stay valid while either one lives.
 */
#include <algorithm>

#include "tarvex/adapter/outbound.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/experimental/clashapi/trafficontrol/manager.h"

namespace tarvex::experimental::clashapi::trafficontrol {

namespace {

namespace asio = boost::asio;

// The walk starts at the rule's outbound, or at the network's default when there is no rule. For a
// rule naming "select", whose current member is "auto", whose current member is "proxy-a", the
// loop pushes select, auto, proxy-a, and the reversal stores proxy-a, auto, select.
TrackerMetadata NewMetadata(adapter::Router* router, const std::shared_ptr<adapter::Rule>& rule,
                            const adapter::InboundContext& metadata, std::string_view network) {
  TrackerMetadata m;
  m.id = NewUUID();
  m.metadata = metadata;
  std::string tag;
  if (rule) {
    tag = rule->Outbound();
  } else if (router != nullptr) {
    auto fallback = router->DefaultOutbound(network);
    // A failed lookup or a null default leaves the tag empty; the loop still records it, so the
    // chain has at least one entry.
    if (fallback.ok() && *fallback) tag = (*fallback)->Tag();
  }
  // Groups within groups, carrying end last. Circular graphs are refused before start, and
  // the cap keeps a graph changed at run time from holding the connection's task.
  for (;;) {
    // The tag is pushed before it is looked up, so a tag that names no outbound still shows in the
    // chain.
    m.chain.push_back(tag);
    if (router == nullptr || m.chain.size() >= kMaxChainLength) break;
    auto outbound = router->Outbound(tag);
    if (!outbound) break;
    // Overwritten at each hop, so these end up naming the last outbound that was found. That is a
    // group when its current member is unknown.
    m.outbound = outbound->Tag();
    m.outbound_type = outbound->Type();
    auto* group = dynamic_cast<adapter::OutboundGroup*>(outbound.get());
    if (group == nullptr) break;
    tag = group->Now();
  }
  std::reverse(m.chain.begin(), m.chain.end());
  // The counters sit behind shared pointers, so each copy of the record, such as one returned by
  // `Metadata()`, reads the live counts.
  m.upload = std::make_shared<std::atomic<int64_t>>(0);
  m.download = std::make_shared<std::atomic<int64_t>>(0);
  m.rule = rule;
  m.created_at = std::chrono::system_clock::now();
  return m;
}

}  // namespace

// The record and the counting, shared by a tracker and its counting connection. The manager
// holds its live trackers, so they hold it weakly (and its totals strongly): a tracker never
// keeps the manager alive, and one that outlives it still counts and leaves harmlessly.
struct Counting {
  // `mgr` must not be null. The totals are taken once here, so counting needs no lock on the weak
  // manager pointer.
  Counting(TrackerMetadata m, const std::shared_ptr<Manager>& mgr)
      : metadata(std::move(m)), manager(mgr), totals(mgr->totals_) {}
  void Upload(size_t n) {
    // Relaxed order is enough for plain sums, but the two additions are separate: a reader may see
    // one counter moved before the other.
    metadata.upload->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    totals->upload.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
  void Download(size_t n) {
    metadata.download->fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    totals->download.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  }
  const TrackerMetadata metadata;
  const std::weak_ptr<Manager> manager;
  const std::shared_ptr<Manager::Totals> totals;
};

namespace {

// The counting stream. It passes its lower socket on, so relays may still splice; the bytes
// they move that way come back through `AddSplicedBytes` and are counted too.
class CountingStream final : public adapter::PassthroughStream {
 public:
  CountingStream(adapter::StreamPtr inner, std::shared_ptr<Counting> counting)
      : PassthroughStream(std::move(inner)), counting_(std::move(counting)) {}

  // Stream implementation.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    // Bytes read from the wrapped stream are upload, and bytes written to it are download.
    auto n = co_await lower_->ReadSome(buf);
    if (n.ok() && *n > 0) counting_->Upload(*n);
    co_return n;
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    auto written = co_await lower_->Write(buf);
    // The whole buffer is counted after the write succeeds; a failed write adds nothing.
    if (written.ok() && !buf.empty()) counting_->Download(buf.size());
    co_return written;
  }
  void AddSplicedBytes(size_t read, size_t written) override {
    if (read > 0) counting_->Upload(read);
    if (written > 0) counting_->Download(written);
    // Spliced bytes bypass the lower stream's own read and write too, so it is told of them as
    // well.
    lower_->AddSplicedBytes(read, written);
  }

 private:
  const std::shared_ptr<Counting> counting_;
};

class CountingPacketConn final : public adapter::OpaquePacketConn {
 public:
  CountingPacketConn(adapter::PacketConnPtr inner, std::shared_ptr<Counting> counting)
      : OpaquePacketConn(std::move(inner)), counting_(std::move(counting)) {}

  // PacketConn implementation.
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    auto packet = co_await lower_->ReadFrom(buf);
    // `first` is the payload length; the address that comes with it is not counted.
    if (packet.ok()) counting_->Upload(packet->first);
    co_return packet;
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    auto written = co_await lower_->WriteTo(packet, dest);
    if (written.ok()) counting_->Download(packet.size());
    co_return written;
  }

 private:
  const std::shared_ptr<Counting> counting_;
};

// `TCPConn` and `UDPConn`: `Conn` is the counting connection the outbound uses.
template <class Conn>
class TrackerOf final : public Tracker {
 public:
  TrackerOf(std::shared_ptr<Conn> conn, std::shared_ptr<Counting> counting)
      : conn_(std::move(conn)), counting_(std::move(counting)) {}

  // Tracker implementation.
  Status Close() override {
    // The tracker leaves the manager first and closes the connection second. Close may follow
    // Leave or another Close, so `Manager::Leave` has to accept a tracker that has already left.
    Leave();
    conn_->Close();
    return Ok();
  }
  void Leave() override {
    // The locked pointer keeps the manager alive for the length of the call.
    if (auto manager = counting_->manager.lock()) manager->Leave(*this);
  }
  TrackerMetadata Metadata() const override { return counting_->metadata; }

  const std::shared_ptr<Conn>& conn() const { return conn_; }

 private:
  const std::shared_ptr<Conn> conn_;
  const std::shared_ptr<Counting> counting_;
};

using TCPConn = TrackerOf<CountingStream>;
using UDPConn = TrackerOf<CountingPacketConn>;

}  // namespace

std::shared_ptr<Tracker> NewTCPTracker(adapter::StreamPtr conn, std::shared_ptr<Manager> manager,
                                       adapter::Router* router, std::shared_ptr<adapter::Rule> rule,
                                       const adapter::InboundContext& metadata) {
  // The literal selects the default outbound when there is no rule; `metadata.network` is not
  // consulted for it.
  auto record = NewMetadata(router, rule, metadata, "tcp");
  auto counting = std::make_shared<Counting>(std::move(record), manager);
  auto tracker = std::make_shared<TCPConn>(
      std::make_shared<CountingStream>(std::move(conn), counting), counting);
  manager->Join(tracker);
  return tracker;
}

std::shared_ptr<Tracker> NewUDPTracker(adapter::PacketConnPtr conn,
                                       std::shared_ptr<Manager> manager, adapter::Router* router,
                                       std::shared_ptr<adapter::Rule> rule,
                                       const adapter::InboundContext& metadata) {
  auto record = NewMetadata(router, rule, metadata, "udp");
  auto counting = std::make_shared<Counting>(std::move(record), manager);
  auto tracker = std::make_shared<UDPConn>(
      std::make_shared<CountingPacketConn>(std::move(conn), counting), counting);
  manager->Join(tracker);
  return tracker;
}

// Gives null for a packet tracker, a foreign `Tracker` class or a null pointer. The returned
// stream shares the counters but does not keep the tracker itself alive.
adapter::StreamPtr AsStream(const std::shared_ptr<Tracker>& tracker) {
  auto* tcp = dynamic_cast<TCPConn*>(tracker.get());
  return tcp != nullptr ? tcp->conn() : nullptr;
}

adapter::PacketConnPtr AsPacketConn(const std::shared_ptr<Tracker>& tracker) {
  auto* udp = dynamic_cast<UDPConn*>(tracker.get());
  return udp != nullptr ? udp->conn() : nullptr;
}

}  // namespace tarvex::experimental::clashapi::trafficontrol
