#include "tarvex/outbound/vmess/client.h"

#include <openssl/rand.h>

#include <chrono>

#include "tarvex/outbound/socks/io.h"

namespace tarvex::vmess {

namespace {

void Random(uint8_t* out, size_t n) { RAND_bytes(out, static_cast<int>(n)); }

}  // namespace

Session::Session(adapter::StreamPtr conn, std::shared_ptr<const ClientOptions> options,
                 Security security, uint8_t command, Destination destination)
    : conn_(std::move(conn)),
      client_(std::move(options)),
      security_(security),
      options_(RequestOptions(security, client_->global_padding, client_->authenticated_length)),
      command_(command),
      destination_(std::move(destination)),
      legacy_(!client_->alter_ids.empty()) {
  Random(request_keys_.body_key.data(), 16);
  Random(request_keys_.body_iv.data(), 16);
  Random(&request_keys_.response_auth, 1);
  response_keys_ = legacy_ ? LegacyResponseKeys(request_keys_) : ResponseKeys(request_keys_);
  write_key_ = BodyCipherKey(security_, request_keys_.body_key);
  read_key_ = BodyCipherKey(security_, response_keys_.body_key);
  if (options_ & kOptionChunkMasking) {
    write_shake_.emplace(request_keys_.body_iv);
    read_shake_.emplace(response_keys_.body_iv);
  }
  if (options_ & kOptionAuthenticatedLength) {
    // Lengths are sealed with the body's cipher under a key of their own.
    Bytes16 w;
    Bytes16 r;
    auto wk = KDF(request_keys_.body_key, {"auth_len"});
    auto rk = KDF(response_keys_.body_key, {"auth_len"});
    std::copy_n(wk.begin(), 16, w.begin());
    std::copy_n(rk.begin(), 16, r.begin());
    write_length_key_ = BodyCipherKey(security_, w);
    read_length_key_ = BodyCipherKey(security_, r);
  }
}

void Session::PutLength(std::vector<uint8_t>& out, size_t length) {
  if (options_ & kOptionAuthenticatedLength) {
    // The sealed field holds the length less the field's own tag size.
    uint8_t plain[2] = {static_cast<uint8_t>((length - 16) >> 8),
                        static_cast<uint8_t>(length - 16)};
    auto nonce = ChunkNonce(write_length_counter_++, request_keys_.body_iv);
    auto sealed = Seal(security_, write_length_key_, nonce, plain, {});
    out.insert(out.end(), sealed.begin(), sealed.end());
    return;
  }
  uint16_t mask = write_shake_ ? write_shake_->NextUint16() : 0;
  uint16_t field = static_cast<uint16_t>(length) ^ mask;
  out.push_back(static_cast<uint8_t>(field >> 8));
  out.push_back(static_cast<uint8_t>(field));
}

Result<size_t> Session::TakeLength(std::span<const uint8_t> field) {
  if (options_ & kOptionAuthenticatedLength) {
    auto nonce = ChunkNonce(read_length_counter_++, response_keys_.body_iv);
    auto plain = Open(security_, read_length_key_, nonce, field, {});
    if (!plain.ok()) return Error::Wrap("read chunk length", plain.error());
    return (size_t{plain.value()[0]} << 8 | plain.value()[1]) + 16;
  }
  uint16_t mask = read_shake_ ? read_shake_->NextUint16() : 0;
  return size_t{static_cast<uint16_t>((field[0] << 8 | field[1]) ^ mask)};
}

void Session::AppendChunk(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
  // The padding length comes first from the stream, then the length mask.
  size_t padding =
      (options_ & kOptionGlobalPadding) && write_shake_ ? write_shake_->NextUint16() % 64 : 0;
  size_t overhead = ChunkOverhead(security_);
  PutLength(out, payload.size() + overhead + padding);
  if (overhead == 0) {
    out.insert(out.end(), payload.begin(), payload.end());
  } else {
    auto nonce = ChunkNonce(write_counter_++, request_keys_.body_iv);
    auto sealed = Seal(security_, write_key_, nonce, payload, {});
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  if (padding > 0) {
    size_t at = out.size();
    out.resize(at + padding);
    Random(out.data() + at, padding);
  }
}

Result<std::vector<uint8_t>> Session::RequestHeader() {
  auto header = EncodeHeader(request_keys_, security_, options_, command_, destination_, 0);
  if (!header.ok()) return header.error();
  int64_t now = client_->clock ? client_->clock()
                               : std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  if (legacy_) {
    // A time stamp within half a minute of now, and one of the alter ids.
    uint8_t r[3];
    Random(r, sizeof(r));
    int64_t stamp = now + (r[0] % 61) - 30;
    const auto& id = client_->alter_ids[(size_t{r[1]} << 8 | r[2]) % client_->alter_ids.size()];
    return LegacySealHeader(id, client_->cmd_key, header.value(), stamp);
  }
  uint32_t random = 0;
  Random(reinterpret_cast<uint8_t*>(&random), 4);
  std::array<uint8_t, 8> nonce;
  Random(nonce.data(), nonce.size());
  return SealHeader(client_->cmd_key, header.value(), now, random, nonce);
}

asio::awaitable<Status> Session::WriteChunks(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  bool first = !request_written_;
  if (first) {
    auto header = RequestHeader();
    if (!header.ok()) co_return header.error();
    out = std::move(header).value();
  }
  if (security_ == Security::kZero) {
    out.insert(out.end(), payload.begin(), payload.end());
  } else {
    out.reserve(out.size() + payload.size() +
                (payload.size() / kMaxChunkPayload + 1) * (LengthSize() + 16 + 64));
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

asio::awaitable<Status> Session::ReadResponseHeader() {
  if (legacy_) {
    // response check, options, command, command length; all under AES-128-CFB.
    uint8_t header[4];
    auto status = co_await socks::ReadFull(*conn_, header);
    if (!status.ok()) co_return status;
    CFBDecrypter cfb(response_keys_.body_key, response_keys_.body_iv);
    cfb.Decrypt(header);
    if (header[0] != request_keys_.response_auth) {
      co_return Error::New("unexpected response header");
    }
    if (header[3] > 0) {
      std::vector<uint8_t> command(header[3]);
      status = co_await socks::ReadFull(*conn_, command);
      if (!status.ok()) co_return Error::Wrap("read response header", status.error());
    }
    co_return Ok();
  }
  std::array<uint8_t, 18> sealed_length;
  auto status = co_await socks::ReadFull(*conn_, sealed_length);
  if (!status.ok()) co_return status;
  auto length = OpenResponseLength(response_keys_, sealed_length);
  if (!length.ok()) co_return length.error();
  std::vector<uint8_t> sealed(size_t{length.value()} + 16);
  status = co_await socks::ReadFull(*conn_, sealed);
  if (!status.ok()) co_return Error::Wrap("read response header", status.error());
  co_return OpenResponseHeader(response_keys_, request_keys_.response_auth, sealed);
}

asio::awaitable<Result<std::vector<uint8_t>>> Session::ReadChunk(size_t zero_limit) {
  if (!response_read_) {
    auto status = co_await ReadResponseHeader();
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
  size_t padding =
      (options_ & kOptionGlobalPadding) && read_shake_ ? read_shake_->NextUint16() % 64 : 0;
  uint8_t field[18];
  auto status = co_await socks::ReadFull(*conn_, std::span<uint8_t>(field, LengthSize()));
  if (!status.ok()) co_return status.error();
  auto length = TakeLength(std::span<const uint8_t>(field, LengthSize()));
  if (!length.ok()) co_return length.error();
  size_t overhead = ChunkOverhead(security_);
  if (length.value() < overhead + padding) co_return Error::New("read chunk: invalid chunk length");
  if (length.value() == overhead + padding) co_return adapter::ErrEOF();
  std::vector<uint8_t> chunk(length.value());
  status = co_await socks::ReadFull(*conn_, chunk);
  if (!status.ok()) co_return Error::Wrap("read chunk", status.error());
  chunk.resize(length.value() - padding);
  if (overhead == 0) co_return chunk;
  auto nonce = ChunkNonce(read_counter_++, response_keys_.body_iv);
  co_return Open(security_, read_key_, nonce, chunk, {});
}

ClientConn::ClientConn(adapter::StreamPtr conn, std::shared_ptr<const ClientOptions> options,
                       Destination destination)
    : session_(std::move(conn), options, options->security, kCommandTCP, std::move(destination)) {}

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

ClientPacketConn::ClientPacketConn(adapter::StreamPtr conn,
                                   std::shared_ptr<const ClientOptions> options,
                                   Destination destination)
    : session_(std::move(conn), options,
               // Datagrams need their boundaries: "zero" is carried as chunks without sealing.
               options->security == Security::kZero ? Security::kNone : options->security,
               kCommandUDP, destination),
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
