#include "tarvex/outbound/vless/packet.h"

#include <algorithm>

#include "tarvex/adapter/io.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/binary.h"
#include "tarvex/outbound/vless/client.h"

namespace tarvex::outbound::vless {

namespace {

constexpr uint8_t kStatusNew = 1;
constexpr uint8_t kStatusKeep = 2;
constexpr uint8_t kStatusKeepAlive = 4;
constexpr uint8_t kOptionData = 1;
constexpr uint8_t kNetworkUDP = 2;
constexpr size_t kMaxDatagram = 65535;

class XUDPConn final : public adapter::PacketConn {
 public:
  XUDPConn(adapter::StreamPtr conn, UUID user, Destination destination, bool request_in_stream)
      : conn_(std::move(conn)),
        user_(user),
        destination_(std::move(destination)),
        request_written_(request_in_stream),
        response_read_(request_in_stream) {}

  adapter::Executor GetExecutor() override { return conn_->GetExecutor(); }
  void Close() override { conn_->Close(); }
  Destination LocalAddr() const override { return conn_->LocalAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return conn_->SetReadDeadline(deadline);
  }

  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    if (packet.size() > kMaxDatagram) co_return Error::New("packet too large");
    std::vector<uint8_t> frame;
    bool first = first_frame_;
    // The first datagram's destination is the session's: frames without an address of their
    // own come from it.
    if (first) destination_ = dest;
    auto status = AppendXUDPFrame(frame, first, dest, packet);
    if (!status.ok()) co_return status;
    first_frame_ = false;
    if (request_written_) co_return co_await conn_->Write(frame);
    auto request =
        EncodeRequest(user_, kCommandMux, Destination(std::string(kMuxDomain), kMuxPort), frame);
    if (!request.ok()) co_return request.error();
    request_written_ = true;
    status = co_await conn_->Write(request.value());
    if (!status.ok()) co_return Error::Wrap("write request", status.error());
    co_return Ok();
  }

  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    if (!response_read_) {
      auto status = co_await ReadResponse(*conn_);
      if (!status.ok()) co_return status.error();
      response_read_ = true;
    }
    for (;;) {
      uint8_t length_bytes[2];
      auto status = co_await adapter::ReadFull(*conn_, length_bytes);
      if (!status.ok()) co_return status.error();
      size_t length = size_t{length_bytes[0]} << 8 | length_bytes[1];
      if (length < 4) co_return adapter::ErrEOF();
      std::vector<uint8_t> meta(length);
      status = co_await adapter::ReadFull(*conn_, meta);
      if (!status.ok()) co_return Error::Wrap("xudp: read frame", status.error());
      uint8_t frame_status = meta[2];
      if (frame_status != kStatusKeep && frame_status != kStatusKeepAlive) {
        co_return adapter::ErrEOF();
      }
      Destination source = destination_;
      if (frame_status == kStatusKeep && length > 4 && meta[4] == kNetworkUDP) {
        auto parsed = ParsePortAddress(std::span<const uint8_t>(meta).subspan(5));
        if (!parsed.ok()) co_return Error::Wrap("xudp", parsed.error());
        if (!parsed.value()) co_return Error::New("xudp: short frame address");
        source = parsed.value()->first;
      }
      if (!(meta[3] & kOptionData)) continue;
      status = co_await adapter::ReadFull(*conn_, length_bytes);
      if (!status.ok()) co_return Error::Wrap("xudp: read frame", status.error());
      size_t size = size_t{length_bytes[0]} << 8 | length_bytes[1];
      data_.resize(size);
      if (size > 0) {
        status = co_await adapter::ReadFull(*conn_, data_);
        if (!status.ok()) co_return Error::Wrap("xudp: read frame", status.error());
      }
      if (frame_status == kStatusKeepAlive || size == 0) continue;
      size_t n = std::min(size, buf.size());
      std::copy_n(data_.begin(), n, buf.begin());
      co_return std::make_pair(n, std::move(source));
    }
  }

 private:
  adapter::StreamPtr conn_;
  UUID user_;
  Destination destination_;
  bool request_written_ = false;
  bool response_read_ = false;
  bool first_frame_ = true;
  std::vector<uint8_t> data_;
};

class PacketAddrConn final : public adapter::OpaquePacketConn {
 public:
  explicit PacketAddrConn(adapter::PacketConnPtr inner) : OpaquePacketConn(std::move(inner)) {}

  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    if (!dest.IsIP()) co_return Error::New("packetaddr: domain destination is not supported");
    std::vector<uint8_t> out;
    IPAddr addr = dest.addr.Unmap();
    out.push_back(addr.Is4() ? 1 : 2);
    if (addr.Is4()) {
      auto b = addr.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      auto b = addr.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<uint8_t>(dest.port >> 8));
    out.push_back(static_cast<uint8_t>(dest.port));
    out.insert(out.end(), packet.begin(), packet.end());
    co_return co_await lower_->WriteTo(out, Destination(std::string(kPacketAddrDomain), 0));
  }

  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    buffer_.resize(kMaxDatagram);
    auto got = co_await lower_->ReadFrom(buffer_);
    if (!got.ok()) co_return got.error();
    std::span<const uint8_t> data(buffer_.data(), got.value().first);
    if (data.empty()) co_return Error::New("packetaddr: short packet");
    size_t address_size = data[0] == 1 ? 4 : data[0] == 2 ? 16 : 0;
    if (address_size == 0) {
      co_return Error::New("packetaddr: unknown address type: " + std::to_string(data[0]));
    }
    if (data.size() < 1 + address_size + 2) co_return Error::New("packetaddr: short packet");
    Destination source(IPAddr::FromBytes(data.data() + 1, address_size).Unmap(),
                       common::LoadBig16(data.data() + 1 + address_size));
    auto payload = data.subspan(3 + address_size);
    size_t n = std::min(payload.size(), buf.size());
    std::copy_n(payload.begin(), n, buf.begin());
    co_return std::make_pair(n, std::move(source));
  }

 private:
  std::vector<uint8_t> buffer_;
};

}  // namespace

Result<std::optional<std::pair<Destination, size_t>>> ParsePortAddress(
    std::span<const uint8_t> data) {
  using Parsed = std::optional<std::pair<Destination, size_t>>;
  if (data.size() < 3) return Parsed();
  uint16_t port = common::LoadBig16(data.data());
  switch (data[2]) {
    case 1:
      if (data.size() < 7) return Parsed();
      return Parsed(std::make_pair(Destination(IPAddr::FromBytes(data.data() + 3, 4), port), 7));
    case 3:
      if (data.size() < 19) return Parsed();
      return Parsed(
          std::make_pair(Destination(IPAddr::FromBytes(data.data() + 3, 16).Unmap(), port), 19));
    case 2: {
      if (data.size() < 4 || data.size() < 4 + size_t{data[3]}) return Parsed();
      std::string name(reinterpret_cast<const char*>(data.data() + 4), data[3]);
      return Parsed(std::make_pair(Destination(std::move(name), port), 4 + size_t{data[3]}));
    }
    default:
      return Error::New("unknown address type: " + std::to_string(data[2]));
  }
}

Status AppendXUDPFrame(std::vector<uint8_t>& out, bool first, const Destination& destination,
                       std::span<const uint8_t> payload) {
  size_t start = out.size();
  out.insert(out.end(), {0, 0, 0, 0});  // metadata length, session 0
  out.push_back(first ? kStatusNew : kStatusKeep);
  out.push_back(kOptionData);
  out.push_back(kNetworkUDP);
  TVX_RETURN_IF_ERROR(AppendPortAddress(out, destination));
  if (first) out.insert(out.end(), 8, 0);  // global id
  size_t meta = out.size() - start - 2;
  out[start] = static_cast<uint8_t>(meta >> 8);
  out[start + 1] = static_cast<uint8_t>(meta);
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return Ok();
}

adapter::PacketConnPtr NewXUDPConn(adapter::StreamPtr conn, UUID user, Destination destination,
                                   bool request_in_stream) {
  return std::make_shared<XUDPConn>(std::move(conn), user, std::move(destination),
                                    request_in_stream);
}

adapter::PacketConnPtr NewPacketAddrConn(adapter::PacketConnPtr inner) {
  return std::make_shared<PacketAddrConn>(std::move(inner));
}

}  // namespace tarvex::outbound::vless
