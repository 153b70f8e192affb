/*
 * Carries UDP datagrams, each with its own address, through a proxy connection in one of two
 * formats. `XUDPConn` turns a byte stream into a packet connection by framing datagrams with
 * lengths and metadata, and can send its first frame inside a handshake request. `PacketAddrConn`
 * works on an existing packet connection and puts the address in front of the payload, sending to
 * a fixed marker destination. The two use different type numbers for IPv6 and a different order of
 * port and address, so their encoders cannot be exchanged. Reading and writing use separate
 * buffers, so one reader and one writer do not overwrite each other's bytes.
 */
#include "tarvex/common/packetencoding/packetencoding.h"

#include <algorithm>
#include <string>

#include "tarvex/adapter/io.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/binary.h"
#include "tarvex/common/muxcool/muxcool.h"

namespace tarvex::common::packetencoding {

namespace {

constexpr uint8_t kNetworkUDP = 2;
// The largest size the 16-bit length field of a frame can hold.
constexpr size_t kMaxDatagram = 65535;

class XUDPConn final : public adapter::PacketConn {
 public:
  XUDPConn(adapter::StreamPtr conn, Destination destination, Handshake handshake)
      : conn_(std::move(conn)),
        destination_(std::move(destination)),
        handshake_(std::move(handshake)),
        request_written_(!handshake_.request),
        response_read_(!handshake_.response) {}

  // PacketConn implementation.
  adapter::Executor GetExecutor() override { return conn_->GetExecutor(); }
  void Close() override { conn_->Close(); }
  Destination LocalAddr() const override { return conn_->LocalAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return conn_->SetReadDeadline(deadline);
  }

  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    // Checked here because `AppendXUDPFrame` casts the size to 16 bits, where 65536 would become
    // 0.
    if (packet.size() > kMaxDatagram) co_return Error::New("packet too large");
    frame_.clear();
    bool first = first_frame_;
    // The first datagram's destination is the session's: frames without an address of their
    // own come from it.
    if (first) destination_ = dest;
    auto status = AppendXUDPFrame(frame_, first, dest, packet);
    if (!status.ok()) co_return status;
    // Cleared only once the frame was built, so a destination that cannot be encoded does not use
    // up the opening frame.
    first_frame_ = false;
    if (request_written_) co_return co_await conn_->Write(frame_);
    // The handshake gets the finished first frame and returns the bytes to send in its place, so
    // request and first datagram leave in one write.
    auto request = handshake_.request(frame_);
    if (!request.ok()) co_return request.error();
    request_written_ = true;
    status = co_await conn_->Write(request.value());
    if (!status.ok()) co_return Error::Wrap("write request", status.error());
    co_return Ok();
  }

  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    // The response is read on the first read rather than at creation, so a caller can write before
    // the server has answered.
    if (!response_read_) {
      auto status = co_await handshake_.response(*conn_);
      if (!status.ok()) co_return status.error();
      response_read_ = true;
    }
    // Loops until a frame yields a datagram; keep-alives, frames without data and empty payloads
    // are consumed and skipped.
    for (;;) {
      uint8_t length_bytes[2];
      auto status = co_await adapter::ReadFull(*conn_, length_bytes);
      if (!status.ok()) co_return status.error();
      size_t length = size_t{length_bytes[0]} << 8 | length_bytes[1];
      // The metadata holds at least session (2 bytes), status and option. Anything shorter ends
      // the session, and the check also makes the fixed indexes below valid.
      if (length < 4) co_return adapter::ErrEOF();
      meta_.resize(length);
      status = co_await adapter::ReadFull(*conn_, meta_);
      if (!status.ok()) co_return Error::Wrap("xudp: read frame", status.error());
      uint8_t frame_status = meta_[2];
      // Any status other than these two is treated as the end of the session.
      if (frame_status != muxcool::kStatusKeep && frame_status != muxcool::kStatusKeepAlive) {
        co_return adapter::ErrEOF();
      }
      Destination source = destination_;
      // The address is optional: the length check guards `meta_[4]`, and a frame without an
      // address keeps the session's destination as its source. The port and address start at
      // offset 5, after the network byte.
      if (frame_status == muxcool::kStatusKeep && length > 4 && meta_[4] == kNetworkUDP) {
        auto parsed = ParsePortAddress(std::span<const uint8_t>(meta_).subspan(5));
        if (!parsed.ok()) co_return Error::Wrap("xudp", parsed.error());
        if (!parsed.value()) co_return Error::New("xudp: short frame address");
        source = parsed.value()->first;
      }
      // Without the data flag no payload length follows, so reading one here would take the start
      // of the next frame for it.
      if (!(meta_[3] & muxcool::kOptionData)) continue;
      status = co_await adapter::ReadFull(*conn_, length_bytes);
      if (!status.ok()) co_return Error::Wrap("xudp: read frame", status.error());
      size_t size = size_t{length_bytes[0]} << 8 | length_bytes[1];
      data_.resize(size);
      if (size > 0) {
        status = co_await adapter::ReadFull(*conn_, data_);
        if (!status.ok()) co_return Error::Wrap("xudp: read frame", status.error());
      }
      // Tested after the payload has been read, because skipping unread bytes would put the stream
      // out of step with the frame boundaries.
      if (frame_status == muxcool::kStatusKeepAlive || size == 0) continue;
      // As with a UDP socket, what does not fit into the caller's buffer is dropped; the whole
      // payload has already left the stream.
      size_t n = std::min(size, buf.size());
      std::copy_n(data_.begin(), n, buf.begin());
      co_return std::make_pair(n, std::move(source));
    }
  }

 private:
  adapter::StreamPtr conn_;
  Destination destination_;
  Handshake handshake_;
  bool request_written_;
  bool response_read_;
  bool first_frame_ = true;
  std::vector<uint8_t> frame_;  // writer only
  std::vector<uint8_t> meta_;   // reader only
  std::vector<uint8_t> data_;   // reader only
};

class PacketAddrConn final : public adapter::OpaquePacketConn {
 public:
  explicit PacketAddrConn(adapter::PacketConnPtr inner) : OpaquePacketConn(std::move(inner)) {}

  // PacketConn implementation (part).
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    // The format has no type for a domain name, so the destination must already be resolved to an
    // IP.
    auto status = CheckPacketAddr(dest);
    if (!status.ok()) co_return status;
    out_.clear();
    // An IPv4-mapped IPv6 address is sent in its 4-byte form. The header is then type, address and
    // port: 7 bytes for IPv4, 19 for IPv6.
    IPAddr addr = dest.addr.Unmap();
    out_.push_back(addr.Is4() ? 1 : 2);
    if (addr.Is4()) {
      auto b = addr.As4();
      out_.insert(out_.end(), b.begin(), b.end());
    } else {
      auto b = addr.As16();
      out_.insert(out_.end(), b.begin(), b.end());
    }
    AppendBig16(out_, dest.port);
    out_.insert(out_.end(), packet.begin(), packet.end());
    co_return co_await lower_->WriteTo(out_, PacketAddrDestination());
  }

  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    // Sized for the largest datagram; after the first call the resize changes nothing.
    buffer_.resize(kMaxDatagram);
    auto got = co_await lower_->ReadFrom(buffer_);
    if (!got.ok()) co_return got.error();
    std::span<const uint8_t> data(buffer_.data(), got.value().first);
    if (data.empty()) co_return Error::New("packetaddr: short packet");
    // Zero marks an unknown type, since neither known address size is zero.
    size_t address_size = data[0] == 1 ? 4 : data[0] == 2 ? 16 : 0;
    if (address_size == 0) {
      co_return Error::New("packetaddr: unknown address type: " + std::to_string(data[0]));
    }
    // Type byte, address and 2-byte port must all be present: 7 bytes for IPv4. Exactly 7 is
    // accepted and gives an empty payload.
    if (data.size() < 1 + address_size + 2) co_return Error::New("packetaddr: short packet");
    // The source comes from the packet's own header; the address reported by the inner connection
    // is ignored.
    Destination source(IPAddr::FromBytes(data.data() + 1, address_size).Unmap(),
                       LoadBig16(data.data() + 1 + address_size));
    auto payload = data.subspan(3 + address_size);
    size_t n = std::min(payload.size(), buf.size());
    std::copy_n(payload.begin(), n, buf.begin());
    co_return std::make_pair(n, std::move(source));
  }

 private:
  std::vector<uint8_t> out_;     // writer only
  std::vector<uint8_t> buffer_;  // reader only
};

}  // namespace

// Matches the exact lower-case spelling; an empty text selects no encoding rather than an error.
Result<Encoding> ParseEncoding(std::string_view text) {
  if (text.empty()) return Encoding::kNone;
  if (text == "packetaddr") return Encoding::kPacketAddr;
  if (text == "xudp") return Encoding::kXUDP;
  return Error::New("unknown packet encoding: " + std::string(text));
}

const Destination& PacketAddrDestination() {
  // Built once on first use, so the returned reference stays valid for later callers.
  static const Destination marker(std::string(kPacketAddrDomain), 0);
  return marker;
}

Status CheckPacketAddr(const Destination& destination) {
  if (destination.IsIP()) return Ok();
  return Error::New("packetaddr: domain destination is not supported");
}

Status AppendPortAddress(std::vector<uint8_t>& out, const Destination& destination) {
  AppendBig16(out, destination.port);
  if (destination.IsIP()) {
    IPAddr addr = destination.addr.Unmap();
    if (addr.Is4()) {
      out.push_back(1);
      auto b = addr.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(3);
      auto b = addr.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    // The name is preceded by a single length byte, which cannot express more than 255.
    if (destination.fqdn.size() > 255) return Error::New("fqdn too long");
    if (!destination.IsValid() || destination.fqdn.empty()) {
      return Error::New("unsupported address");
    }
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(destination.fqdn.size()));
    out.insert(out.end(), destination.fqdn.begin(), destination.fqdn.end());
  }
  return Ok();
}

// Three outcomes: an empty optional when the data is too short, an error for an unknown type, or
// the destination with the number of bytes it took. That count is 7 for IPv4, 19 for IPv6 and 4
// plus the name length for a domain, so `a.com` takes 9.
Result<std::optional<std::pair<Destination, size_t>>> ParsePortAddress(
    std::span<const uint8_t> data) {
  using Parsed = std::optional<std::pair<Destination, size_t>>;
  if (data.size() < 3) return Parsed();
  uint16_t port = LoadBig16(data.data());
  switch (data[2]) {
    case 1:
      if (data.size() < 7) return Parsed();
      return Parsed(std::make_pair(Destination(IPAddr::FromBytes(data.data() + 3, 4), port), 7));
    case 3:
      if (data.size() < 19) return Parsed();
      return Parsed(
          std::make_pair(Destination(IPAddr::FromBytes(data.data() + 3, 16).Unmap(), port), 19));
    case 2: {
      // The first test must stay in front, since it guards the read of the length byte in the
      // second.
      if (data.size() < 4 || data.size() < 4 + size_t{data[3]}) return Parsed();
      std::string name(reinterpret_cast<const char*>(data.data() + 4), data[3]);
      return Parsed(std::make_pair(Destination(std::move(name), port), 4 + size_t{data[3]}));
    }
    default:
      return Error::New("unknown address type: " + std::to_string(data[2]));
  }
}

// Appends one frame after whatever `out` holds; `start` remembers where it begins so the length
// can be filled in later. The payload must not exceed 65535 bytes. On an error a partial frame
// stays in `out`, which `WriteTo` clears before its next use.
Status AppendXUDPFrame(std::vector<uint8_t>& out, bool first, const Destination& destination,
                       std::span<const uint8_t> payload) {
  size_t start = out.size();
  out.insert(out.end(), {0, 0, 0, 0});  // metadata length, session 0
  out.push_back(first ? muxcool::kStatusNew : muxcool::kStatusKeep);
  out.push_back(muxcool::kOptionData);
  out.push_back(kNetworkUDP);
  TVX_RETURN_IF_ERROR(AppendPortAddress(out, destination));
  if (first) out.insert(out.end(), 8, 0);  // global id
  // The length does not count its own two bytes. With an IPv4 address it is 2 + 1 + 1 + 1 + 7 =
  // 12, and 20 in the first frame, which has 8 more bytes for the id.
  size_t meta = out.size() - start - 2;
  out[start] = static_cast<uint8_t>(meta >> 8);
  out[start + 1] = static_cast<uint8_t>(meta);
  AppendBig16(out, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return Ok();
}

adapter::PacketConnPtr NewXUDPConn(adapter::StreamPtr conn, Destination destination,
                                   Handshake handshake) {
  return std::make_shared<XUDPConn>(std::move(conn), std::move(destination), std::move(handshake));
}

adapter::PacketConnPtr NewPacketAddrConn(adapter::PacketConnPtr inner) {
  return std::make_shared<PacketAddrConn>(std::move(inner));
}

}  // namespace tarvex::common::packetencoding
