#include "tarvex/outbound/vmess/client.h"

#include <openssl/rand.h>

#include <chrono>

#include "tarvex/outbound/socks/io.h"

namespace tarvex::vmess {

namespace {

void Random(uint8_t* out, size_t n) { RAND_bytes(out, static_cast<int>(n)); }

}  // namespace

Session::Session(adapter::StreamPtr conn, Bytes16 cmd_key, Security security, uint8_t command,
                 Destination destination)
    : conn_(std::move(conn)),
      cmd_key_(cmd_key),
      security_(security),
      command_(command),
      destination_(std::move(destination)) {
  Random(request_keys_.body_key.data(), 16);
  Random(request_keys_.body_iv.data(), 16);
  Random(&request_keys_.response_auth, 1);
  response_keys_ = ResponseKeys(request_keys_);
  write_key_ = BodyCipherKey(security_, request_keys_.body_key);
  read_key_ = BodyCipherKey(security_, response_keys_.body_key);
}

void Session::AppendChunk(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
  size_t length = payload.size() + ChunkOverhead(security_);
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length));
  if (ChunkOverhead(security_) == 0) {
    out.insert(out.end(), payload.begin(), payload.end());
    return;
  }
  auto nonce = ChunkNonce(write_counter_++, request_keys_.body_iv);
  auto sealed = Seal(security_, write_key_, nonce, payload, {});
  out.insert(out.end(), sealed.begin(), sealed.end());
}

asio::awaitable<Status> Session::WriteChunks(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  bool first = !request_written_;
  if (first) {
    auto header = EncodeHeader(request_keys_, security_, command_, destination_, 0);
    if (!header.ok()) co_return header.error();
    uint32_t random = 0;
    Random(reinterpret_cast<uint8_t*>(&random), 4);
    std::array<uint8_t, 8> nonce;
    Random(nonce.data(), nonce.size());
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    out = SealHeader(cmd_key_, header.value(), now, random, nonce);
  }
  if (security_ == Security::kZero) {
    out.insert(out.end(), payload.begin(), payload.end());
  } else {
    for (size_t off = 0; off < payload.size(); off += kMaxChunkPayload) {
      AppendChunk(out, payload.subspan(off, std::min(kMaxChunkPayload, payload.size() - off)));
    }
  }
  if (out.empty()) co_return Ok();
  auto status = co_await conn_->Write(out);
  if (first) {
    if (!status.ok()) co_return Error::Wrap("write request", status.error());
    request_written_ = true;
  }
  co_return status;
}

asio::awaitable<Status> Session::WriteEnd() {
  if (!request_written_) {
    auto status = co_await WriteChunks({});
    if (!status.ok()) co_return status;
  }
  if (security_ == Security::kZero) co_return Ok();
  std::vector<uint8_t> out;
  AppendChunk(out, {});
  co_return co_await conn_->Write(out);
}

asio::awaitable<Result<std::vector<uint8_t>>> Session::ReadChunk(size_t zero_limit) {
  if (!response_read_) {
    std::array<uint8_t, 18> sealed_length;
    auto status = co_await socks::ReadFull(*conn_, sealed_length);
    if (!status.ok()) co_return status.error();
    auto length = OpenResponseLength(response_keys_, sealed_length);
    if (!length.ok()) co_return length.error();
    std::vector<uint8_t> sealed(size_t{length.value()} + 16);
    status = co_await socks::ReadFull(*conn_, sealed);
    if (!status.ok()) co_return Error::Wrap("read response header", status.error());
    status = OpenResponseHeader(response_keys_, request_keys_.response_auth, sealed);
    if (!status.ok()) co_return status.error();
    response_read_ = true;
  }
  if (security_ == Security::kZero) {
    std::vector<uint8_t> buf(zero_limit);
    auto n = co_await conn_->ReadSome(buf);
    if (!n.ok()) co_return n.error();
    buf.resize(n.value());
    co_return buf;
  }
  uint8_t length_bytes[2];
  auto status = co_await socks::ReadFull(*conn_, length_bytes);
  if (!status.ok()) co_return status.error();
  size_t length = size_t{length_bytes[0]} << 8 | length_bytes[1];
  size_t overhead = ChunkOverhead(security_);
  if (length < overhead) co_return Error::New("read chunk: invalid chunk length");
  if (length == overhead) co_return adapter::ErrEOF();
  std::vector<uint8_t> chunk(length);
  status = co_await socks::ReadFull(*conn_, chunk);
  if (!status.ok()) co_return Error::Wrap("read chunk", status.error());
  if (overhead == 0) co_return chunk;
  auto nonce = ChunkNonce(read_counter_++, response_keys_.body_iv);
  co_return Open(security_, read_key_, nonce, chunk, {});
}

ClientConn::ClientConn(adapter::StreamPtr conn, Bytes16 cmd_key, Security security,
                       Destination destination)
    : session_(std::move(conn), cmd_key, security, kCommandTCP, std::move(destination)) {}

asio::awaitable<Result<size_t>> ClientConn::ReadSome(std::span<uint8_t> buf) {
  while (pending_offset_ >= pending_.size()) {
    auto chunk = co_await session_.ReadChunk(buf.size());
    if (!chunk.ok()) co_return chunk.error();
    pending_ = std::move(chunk).value();
    pending_offset_ = 0;
  }
  size_t n = std::min(buf.size(), pending_.size() - pending_offset_);
  std::copy_n(pending_.begin() + pending_offset_, n, buf.begin());
  pending_offset_ += n;
  co_return n;
}

asio::awaitable<Status> ClientConn::Write(std::span<const uint8_t> buf) {
  if (!session_.request_written() && buf.empty()) {
    // The request goes out on its own.
    co_return co_await session_.WriteChunks({});
  }
  co_return co_await session_.WriteChunks(buf);
}

asio::awaitable<Status> ClientConn::CloseWrite() {
  auto status = co_await session_.WriteEnd();
  if (!status.ok()) co_return status;
  co_return co_await session_.conn().CloseWrite();
}

ClientPacketConn::ClientPacketConn(adapter::StreamPtr conn, Bytes16 cmd_key, Security security,
                                   Destination destination)
    : session_(std::move(conn), cmd_key,
               // Datagrams need their boundaries: "zero" is carried as chunks without sealing.
               security == Security::kZero ? Security::kNone : security, kCommandUDP, destination),
      destination_(std::move(destination)) {}

asio::awaitable<Result<std::pair<size_t, Destination>>> ClientPacketConn::ReadFrom(
    std::span<uint8_t> buf) {
  auto chunk = co_await session_.ReadChunk(buf.size());
  if (!chunk.ok()) co_return chunk.error();
  size_t n = std::min(buf.size(), chunk.value().size());
  std::copy_n(chunk.value().begin(), n, buf.begin());
  co_return std::make_pair(n, destination_);
}

asio::awaitable<Status> ClientPacketConn::WriteTo(std::span<const uint8_t> packet,
                                                  const Destination&) {
  if (packet.size() > kMaxChunkPayload) co_return Error::New("packet too large");
  co_return co_await session_.WriteChunks(packet);
}

}  // namespace tarvex::vmess
