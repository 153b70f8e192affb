/*
 * Puts a request header in front of the first write and takes a response header off before the
 * first read, for a stream and for datagrams framed by length. Each class keeps one flag per
 * direction that tells later calls to skip the header and go straight to payload. The directions
 * do not wait for each other: a read does not send the request, so the server gets nothing until a
 * write or, for the stream, a half-close.
 */
#include "tarvex/outbound/vless/client.h"

#include "tarvex/adapter/io.h"

namespace tarvex::outbound::vless {

asio::awaitable<Status> ReadResponse(adapter::Stream& conn) {
  uint8_t header[2 + 255];
  auto status = co_await adapter::ReadFull(conn, std::span<uint8_t>(header, 2));
  if (status.ok()) {
    auto size = ParseResponseHeader(std::span<const uint8_t>(header, 2));
    // Only the error counts here: when addons are announced, two bytes are too few and the parse
    // gives an empty optional, not a failure. Their length comes from header[1] instead; at most
    // 255, it fits the buffer.
    if (!size.ok()) status = size.error();
  }
  if (status.ok() && header[1] > 0) {
    // Addons of the response are read and ignored.
    status = co_await adapter::ReadFull(conn, std::span<uint8_t>(header + 2, header[1]));
  }
  if (status.ok() || status.error().Is(adapter::ErrEOF())) co_return status;
  co_return Error::Wrap("read response", status.error());
}

ClientConn::ClientConn(adapter::StreamPtr conn, UUID user, Destination destination)
    : PassthroughStream(std::move(conn)), user_(user), destination_(std::move(destination)) {}

asio::awaitable<Result<size_t>> ClientConn::ReadSome(std::span<uint8_t> buf) {
  if (!response_read_) {
    auto status = co_await ReadResponse(*lower_);
    if (!status.ok()) co_return status.error();
    response_read_ = true;
  }
  co_return co_await lower_->ReadSome(buf);
}

asio::awaitable<Status> ClientConn::Write(std::span<const uint8_t> buf) {
  if (request_written_) co_return co_await lower_->Write(buf);
  auto request = EncodeRequest(user_, kCommandTCP, destination_, buf);
  if (!request.ok()) co_return request.error();
  auto status = co_await lower_->Write(request.value());
  if (!status.ok()) co_return Error::Wrap("write request", status.error());
  request_written_ = true;
  co_return Ok();
}

asio::awaitable<Status> ClientConn::CloseWrite() {
  if (!request_written_) {
    // An empty write sends the bare request, so the server still learns the destination when the
    // caller half-closes without payload.
    auto status = co_await Write({});
    if (!status.ok()) co_return status;
  }
  co_return co_await lower_->CloseWrite();
}

ClientPacketConn::ClientPacketConn(adapter::StreamPtr conn, UUID user, Destination destination,
                                   std::vector<uint8_t> addons)
    : conn_(std::move(conn)),
      user_(user),
      destination_(std::move(destination)),
      addons_(std::move(addons)) {}

asio::awaitable<Result<std::pair<size_t, Destination>>> ClientPacketConn::ReadFrom(
    std::span<uint8_t> buf) {
  if (!response_read_) {
    auto status = co_await ReadResponse(*conn_);
    if (!status.ok()) co_return status.error();
    response_read_ = true;
  }
  uint8_t length_bytes[2];
  auto status = co_await adapter::ReadFull(*conn_, length_bytes);
  if (!status.ok()) co_return status.error();
  // Big-endian: 0x05 0xDC gives 1280 + 220 = 1500. The whole datagram is read into packet_ even if
  // buf is shorter, which leaves the stream at the next length prefix. A zero length yields an
  // empty datagram.
  size_t length = size_t{length_bytes[0]} << 8 | length_bytes[1];
  packet_.resize(length);
  if (length > 0) {
    status = co_await adapter::ReadFull(*conn_, packet_);
    if (!status.ok()) co_return status.error();
  }
  size_t n = std::min(length, buf.size());
  std::copy_n(packet_.begin(), n, buf.begin());
  co_return std::make_pair(n, destination_);
}

asio::awaitable<Status> ClientPacketConn::WriteTo(std::span<const uint8_t> packet,
                                                  const Destination&) {
  if (packet.size() > 0xFFFF) co_return Error::New("packet too large");
  std::vector<uint8_t> frame;
  frame.reserve(packet.size() + 2);
  frame.push_back(static_cast<uint8_t>(packet.size() >> 8));
  frame.push_back(static_cast<uint8_t>(packet.size()));
  frame.insert(frame.end(), packet.begin(), packet.end());
  if (request_written_) co_return co_await conn_->Write(frame);
  auto request = EncodeRequest(user_, kCommandUDP, destination_, frame, addons_);
  if (!request.ok()) co_return request.error();
  // Set before the await, so a WriteTo that starts while this one is suspended sends its frame
  // without a second request.
  request_written_ = true;
  auto status = co_await conn_->Write(request.value());
  if (!status.ok()) co_return Error::Wrap("write request", status.error());
  co_return Ok();
}

}  // namespace tarvex::outbound::vless
