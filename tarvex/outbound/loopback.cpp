/*
 * Records opened connections in the detector's maps and looks incoming ones up there. Each
 * recorded connection is returned inside a wrapper that owns both the connection and a removal
 * handle, so closing or destroying the wrapper takes the entry out. Stream entries hold raw
 * pointers that a check dereferences under the read lock, which is why removal must come before
 * the inner connection is closed or freed.
 */
#include "tarvex/outbound/loopback.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/dialer/udp_stream.h"
#include "tarvex/outbound/internal/interfaces.h"

namespace tarvex::outbound {

// One record of a detector, removed once.
class LoopBackRecord {
 public:
  using AddrPort = LoopBackDetector::AddrPort;

  // `conn` is the recorded connection, which outlives the record.
  static LoopBackRecord Stream(std::shared_ptr<LoopBackDetector> detector, AddrPort remote,
                               const adapter::Stream* conn) {
    return LoopBackRecord(std::move(detector), false, {}, std::move(remote), conn);
  }
  static LoopBackRecord Packet(std::shared_ptr<LoopBackDetector> detector, uint16_t local_port,
                               uint16_t remote_port) {
    // Packet entries are keyed by port alone, so the addresses stay empty.
    return LoopBackRecord(std::move(detector), true, {IPAddr(), local_port},
                          {IPAddr(), remote_port}, nullptr);
  }

  // Written by hand because an atomic cannot be moved. The source is marked as removed, so of the
  // temporaries passed on the way into a wrapper just the last one can still erase the entry.
  LoopBackRecord(LoopBackRecord&& other) noexcept
      : detector_(std::move(other.detector_)),
        packet_(other.packet_),
        local_(std::move(other.local_)),
        remote_(std::move(other.remote_)),
        conn_(other.conn_),
        removed_(other.removed_.exchange(true)) {}

  void Remove() {
    // The exchange lets one caller through, so a `Close` followed by the destructor, or two closes
    // at once, erase a single entry.
    if (removed_.exchange(true) || !detector_) return;
    if (packet_) {
      detector_->RemovePacketConn(local_.second, remote_.second);
    } else {
      detector_->RemoveConn(remote_, conn_);
    }
  }

 private:
  LoopBackRecord(std::shared_ptr<LoopBackDetector> detector, bool packet, AddrPort local,
                 AddrPort remote, const adapter::Stream* conn)
      : detector_(std::move(detector)),
        packet_(packet),
        local_(std::move(local)),
        remote_(std::move(remote)),
        conn_(conn) {}

  // Keeps the detector alive for as long as a wrapper may still have to remove its entry.
  std::shared_ptr<LoopBackDetector> detector_;
  bool packet_;
  AddrPort local_, remote_;
  const adapter::Stream* conn_;
  std::atomic<bool> removed_{false};
};

namespace {

namespace asio = boost::asio;

LoopBackDetector::AddrPort Key(const Destination& d) { return {d.addr.Unmap(), d.port}; }

bool OnLocalAddress(const IPAddr& addr) {
  return addr.IsLoopback() || internal::IsLocalInterfaceAddr(addr);
}

// A recorded stream (a TCP connection or a connected UDP socket). Transparent: relays may use
// the inner connection directly.
class LoopBackDetectWrapper final : public adapter::PassthroughStream, public adapter::EarlyConn {
 public:
  LoopBackDetectWrapper(adapter::StreamPtr inner, LoopBackRecord record)
      : PassthroughStream(std::move(inner)), record_(std::move(record)) {}
  // The destructor body runs before the base class lets go of the inner connection, so the entry
  // is gone while its pointer is still valid.
  ~LoopBackDetectWrapper() override { record_.Remove(); }

  // Stream implementation.
  void Close() override {
    // Removal takes the write lock and so waits for a check that is still asking this connection
    // for its local address; closing comes after that.
    record_.Remove();
    lower_->Close();
  }

  // EarlyConn implementation: the inner connection's.
  bool NeedHandshake() const override { return adapter::NeedHandshake(lower_.get()); }

 private:
  LoopBackRecord record_;
};

class LoopBackDetectPacketWrapper final : public adapter::PassthroughPacketConn {
 public:
  LoopBackDetectPacketWrapper(adapter::PacketConnPtr inner, LoopBackRecord record)
      : PassthroughPacketConn(std::move(inner)), record_(std::move(record)) {}
  ~LoopBackDetectPacketWrapper() override { record_.Remove(); }

  // PacketConn implementation.
  void Close() override {
    record_.Remove();
    lower_->Close();
  }

 private:
  LoopBackRecord record_;
};

}  // namespace

std::shared_ptr<LoopBackDetector> LoopBackDetector::Create() {
  // The constructor is private, which rules out make_shared, and the detector must be held by a
  // shared_ptr for shared_from_this to work.
  return std::shared_ptr<LoopBackDetector>(new LoopBackDetector());
}

adapter::StreamPtr LoopBackDetector::NewConn(adapter::StreamPtr conn) {
  Destination remote = conn->RemoteAddr();
  if (dynamic_cast<common::dialer::UdpStream*>(conn.get()) != nullptr) {
    // Connected UDP sockets count like the packet sockets: only on local addresses, by port.
    Destination local = conn->LocalAddr();
    if (!local.IsIP() || !OnLocalAddress(local.addr)) return conn;
    {
      std::unique_lock lock(packet_conn_access_);
      // A later socket on the same local port replaces the earlier destination port; there is one
      // entry for each port.
      packet_conn_map_[local.port] = remote.port;
    }
    return std::make_shared<LoopBackDetectWrapper>(
        std::move(conn), LoopBackRecord::Packet(shared_from_this(), local.port, remote.port));
  }
  if (!remote.IsIP()) return conn;
  // Taken before `conn` is moved into the wrapper; it identifies the entry on removal.
  const adapter::Stream* recorded = conn.get();
  {
    std::unique_lock lock(conn_access_);
    // A multimap keeps several connections to one remote end side by side, told apart by their
    // pointers.
    conn_map_.emplace(Key(remote), recorded);
  }
  return std::make_shared<LoopBackDetectWrapper>(
      std::move(conn), LoopBackRecord::Stream(shared_from_this(), Key(remote), recorded));
}

adapter::PacketConnPtr LoopBackDetector::NewPacketConn(adapter::PacketConnPtr conn,
                                                       const Destination& destination) {
  Destination local = conn->LocalAddr();
  // A socket on another address, or without an IP address, is returned unwrapped and leaves no
  // entry.
  if (!local.IsIP() || !OnLocalAddress(local.addr)) return conn;
  {
    std::unique_lock lock(packet_conn_access_);
    packet_conn_map_[local.port] = destination.port;
  }
  return std::make_shared<LoopBackDetectPacketWrapper>(
      std::move(conn), LoopBackRecord::Packet(shared_from_this(), local.port, destination.port));
}

bool LoopBackDetector::CheckConn(const Destination& source, const Destination& local) const {
  if (!source.IsIP()) return false;
  if (!local.IsIP()) return false;
  const AddrPort from = Key(source);
  std::shared_lock lock(conn_access_);
  auto [begin, end] = conn_map_.equal_range(Key(local));
  // A record's connection lives while the record is held: its wrapper owns it, and removes the
  // record first.
  return std::any_of(begin, end, [&from](const auto& record) {
    Destination ours = record.second->LocalAddr();
    return ours.IsIP() && Key(ours) == from;
  });
}

bool LoopBackDetector::CheckPacketConn(const Destination& source, const Destination& local) const {
  if (!source.IsIP()) return false;
  // This may read the interface list, so it runs before the map's lock is taken.
  if (!OnLocalAddress(source.addr)) return false;
  if (IsPublicAddr(source.addr)) return false;
  std::shared_lock lock(packet_conn_access_);
  auto it = packet_conn_map_.find(source.port);
  return it != packet_conn_map_.end() && it->second != local.port;
}

size_t LoopBackDetector::ConnCount() const {
  std::shared_lock lock(conn_access_);
  return conn_map_.size();
}

size_t LoopBackDetector::PacketConnCount() const {
  std::shared_lock lock(packet_conn_access_);
  return packet_conn_map_.size();
}

void LoopBackDetector::RemoveConn(const AddrPort& remote, const adapter::Stream* conn) {
  std::unique_lock lock(conn_access_);
  auto [begin, end] = conn_map_.equal_range(remote);
  // The same connection may be recorded twice under one key, so one matching entry is erased and
  // the other wrapper's stays.
  auto it = std::find_if(begin, end, [conn](const auto& record) { return record.second == conn; });
  if (it != end) conn_map_.erase(it);
}

void LoopBackDetector::RemovePacketConn(uint16_t local_port, uint16_t remote_port) {
  std::unique_lock lock(packet_conn_access_);
  auto it = packet_conn_map_.find(local_port);
  // The entry may belong to a newer socket by now. If 5000 to 53 was replaced by 5000 to 443,
  // removing the first finds 443 and leaves the entry alone.
  if (it != packet_conn_map_.end() && it->second == remote_port) packet_conn_map_.erase(it);
}

bool IsPublicAddr(const IPAddr& addr) {
  IPAddr a = addr.Unmap();
  // An invalid address would pass the exclusions below, so it is ruled out first.
  if (!a.IsValid()) return false;
  return !(a.IsPrivate() || a.IsLoopback() || a.IsMulticast() || a.IsLinkLocalUnicast() ||
           a.IsUnspecified());
}

}  // namespace tarvex::outbound
