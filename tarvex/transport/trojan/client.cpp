#include "tarvex/transport/trojan/client.h"

#include "tarvex/adapter/io.h"

namespace tarvex::transport::trojan {

ClientConn::ClientConn(adapter::StreamPtr conn, std::string key, Destination destination)
    : PassthroughStream(std::move(conn)),
      key_(std::move(key)),
      destination_(std::move(destination)) {}

asio::awaitable<Status> ClientConn::Write(std::span<const uint8_t> buf) {
  if (header_written_) co_return co_await lower_->Write(buf);
  auto request = EncodeRequest(key_, kCommandTCP, destination_, buf);
  if (!request.ok()) co_return request.error();
  auto status = co_await lower_->Write(request.value());
  if (!status.ok()) co_return Error::Wrap("write request", status.error());
  header_written_ = true;
  co_return Ok();
}

asio::awaitable<Status> ClientConn::CloseWrite() {
  // The request must have gone out before the end of input does.
  if (!header_written_) {
    auto status = co_await Write({});
    if (!status.ok()) co_return status;
  }
  co_return co_await lower_->CloseWrite();
}

ClientPacketConn::ClientPacketConn(adapter::StreamPtr conn, std::string key)
    : conn_(std::move(conn)), key_(std::move(key)) {}

asio::awaitable<Result<std::pair<size_t, Destination>>> ClientPacketConn::ReadFrom(
    std::span<uint8_t> buf) {
  return ReadPacket(*conn_, buf);
}

asio::awaitable<Status> ClientPacketConn::WriteTo(std::span<const uint8_t> packet,
                                                  const Destination& dest) {
  // Writers are serialised by the connection contract; the exchange makes exactly one of them
  // send the request even if that is ever relaxed.
  if (!header_written_.load() && !header_written_.exchange(true)) {
    auto frame = EncodePacket(dest, packet);
    if (!frame.ok()) co_return frame.error();
    auto request = EncodeRequest(key_, kCommandUDP, dest, frame.value());
    if (!request.ok()) co_return request.error();
    auto status = co_await conn_->Write(request.value());
    if (!status.ok()) co_return Error::Wrap("write request", status.error());
    co_return Ok();
  }
  co_return co_await WritePacket(*conn_, packet, dest);
}

asio::awaitable<Result<Destination>> ReadAddress(adapter::Stream& conn) {
  uint8_t header[kMaxAddressLength];
  // The type byte, then (for a domain) its length, then the rest of the address.
  size_t have = 0;
  size_t need = 1;
  for (;;) {
    auto status = co_await adapter::ReadFull(conn, std::span<uint8_t>(header + have, need - have));
    if (!status.ok()) co_return status.error();
    have = need;
    auto length = AddressLength(std::span<const uint8_t>(header, have));
    if (!length.ok()) co_return length.error();
    if (!length.value()) {
      need = have + 1;
      continue;
    }
    if (*length.value() == have) break;
    need = *length.value();
  }
  auto parsed = ParseAddress(std::span<const uint8_t>(header, have));
  if (!parsed.ok()) co_return parsed.error();
  co_return std::move(parsed.value().first);
}

asio::awaitable<Result<std::pair<size_t, Destination>>> ReadPacket(adapter::Stream& conn,
                                                                   std::span<uint8_t> buf) {
  auto destination = co_await ReadAddress(conn);
  if (!destination.ok()) co_return Error::Wrap("read destination", destination.error());
  uint8_t length_bytes[2];
  auto status = co_await adapter::ReadFull(conn, length_bytes);
  if (!status.ok()) co_return Error::Wrap("read chunk length", status.error());
  uint8_t crlf[2];
  status = co_await adapter::ReadFull(conn, crlf);
  if (!status.ok()) co_return Error::Wrap("skip crlf", status.error());
  size_t length = (size_t{length_bytes[0]} << 8) | length_bytes[1];
  if (length > buf.size()) co_return Error::New("short buffer");
  if (length > 0) {
    status = co_await adapter::ReadFull(conn, buf.first(length));
    if (!status.ok()) co_return status.error();
  }
  co_return std::make_pair(length, std::move(destination).value());
}

asio::awaitable<Status> WritePacket(adapter::Stream& conn, std::span<const uint8_t> payload,
                                    const Destination& dest) {
  auto frame = EncodePacket(dest, payload);
  if (!frame.ok()) co_return frame.error();
  auto status = co_await conn.Write(frame.value());
  if (!status.ok()) co_return Error::Wrap("write packet", status.error());
  co_return Ok();
}

}  // namespace tarvex::transport::trojan
