/*
 * Implements the client side of VMess over an existing stream: it seals the request header, cuts
 * the body into chunks with a length in front and decodes the answer. Session does the work;
 * ClientConn presents the body as a byte stream, and ClientPacketConn maps one datagram to one
 * chunk. The request leaves with the first write, and the response header is parsed on the first
 * read. Each direction has its own keys, counters and mask stream, which advance chunk by chunk,
 * so chunks must be built and consumed in wire order.
 */
#include "tarvex/outbound/vmess/client.h"

#include <openssl/rand.h>

#include <chrono>

#include "tarvex/common/binary.h"
#include "tarvex/common/errors.h"
namespace tarvex::outbound::vmess {

namespace {

void Random(uint8_t* out, size_t n) { RAND_bytes(out, static_cast<int>(n)); }

// Bytes asked of the server connection at a time: several chunks per read.
constexpr size_t kReadBufferSize = 64 * 1024;

}  // namespace

// The initialisers of options_ and legacy_ read client_, and members are initialised in order of
// declaration, so client_ has to be declared before them.
Session::Session(adapter::StreamPtr conn, std::shared_ptr<const ClientOptions> options,
                 Security security, uint8_t command, Destination destination)
    : conn_(std::move(conn)),
      client_(std::move(options)),
      security_(security),
      options_(RequestOptions(security, client_->global_padding, client_->authenticated_length)),
      command_(command),
      destination_(std::move(destination)),
      legacy_(!client_->alter_ids.empty()) {
  // Padding goes together with masking, because padding lengths are drawn from the mask stream.
  if (!client_->chunk_masking) {
    options_ &= static_cast<uint8_t>(~(kOptionChunkMasking | kOptionGlobalPadding));
  }
  Random(request_keys_.body_key.data(), 16);
  Random(request_keys_.body_iv.data(), 16);
  Random(&request_keys_.response_auth, 1);
  // The response keys are derived from the request keys, so this has to follow the random fills
  // above. The request header carries what the server needs to derive the same.
  response_keys_ = legacy_ ? LegacyResponseKeys(request_keys_) : ResponseKeys(request_keys_);
  // AES-128-CFB runs as one continuous stream in LegacyBody. Other ciphers with a chunk overhead
  // get a sealing and an opening ChunkCipher; without overhead both stay null and payloads are
  // copied as they are.
  if (security_ == Security::kAES128CFB) {
    legacy_body_ = std::make_unique<LegacyBody>(request_keys_, response_keys_, legacy_);
  } else if (ChunkOverhead(security_) > 0) {
    write_cipher_ = std::make_unique<ChunkCipher>(
        security_, BodyCipherKey(security_, request_keys_.body_key), true);
    read_cipher_ = std::make_unique<ChunkCipher>(
        security_, BodyCipherKey(security_, response_keys_.body_key), false);
  }
  // The server draws from the same streams, so each chunk must take the same number of values in
  // the same order on both sides.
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

// The length covers what follows the field: payload, seal and padding. A 100-byte payload with a
// 16-byte tag and no padding has length 116, which the sealed form stores as 100 and TakeLength
// turns back into 116. The sealed form therefore needs a length of at least 16.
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
  // Without a mask stream the mask is 0 and the plain big-endian length goes out.
  uint16_t mask = write_shake_ ? write_shake_->NextUint16() : 0;
  uint16_t field = static_cast<uint16_t>(length) ^ mask;
  out.push_back(static_cast<uint8_t>(field >> 8));
  out.push_back(static_cast<uint8_t>(field));
}

// Each call uses up a nonce counter or a mask value, so it may run only once for each chunk.
Result<size_t> Session::TakeLength(std::span<const uint8_t> field) {
  if (options_ & kOptionAuthenticatedLength) {
    auto nonce = ChunkNonce(read_length_counter_++, response_keys_.body_iv);
    auto plain = Open(security_, read_length_key_, nonce, field, {});
    if (!plain.ok()) return Error::Wrap("read chunk length", plain.error());
    return size_t{common::LoadBig16(plain.value().data())} + 16;
  }
  uint16_t mask = read_shake_ ? read_shake_->NextUint16() : 0;
  return size_t{static_cast<uint16_t>(common::LoadBig16(field.data()) ^ mask)};
}

// Appends the length field, the sealed payload and 0 to 63 random padding bytes. A 100-byte
// payload with overhead 16 and padding 5 gets length 121. An empty payload makes the end marker,
// whose length is just overhead plus padding.
void Session::AppendChunk(std::vector<uint8_t>& out, std::span<const uint8_t> payload) {
  size_t start = out.size();
  // The padding length comes first from the stream, then the length mask.
  size_t padding =
      (options_ & kOptionGlobalPadding) && write_shake_ ? write_shake_->NextUint16() % 64 : 0;
  size_t overhead = ChunkOverhead(security_);
  PutLength(out, payload.size() + overhead + padding);
  // Positions are kept as indexes, since a resize can move the buffer.
  size_t at = out.size();
  out.resize(at + payload.size() + overhead);
  if (legacy_body_) {
    SealLegacyChunk(payload, out.data() + at);
  } else if (overhead == 0) {
    std::copy(payload.begin(), payload.end(), out.begin() + at);
  } else {
    // The counter gives each chunk a nonce of its own, as the key stays the same for the whole
    // session.
    auto nonce = ChunkNonce(write_counter_++, request_keys_.body_iv);
    write_cipher_->Seal(nonce, payload, out.data() + at);
  }
  if (padding > 0) {
    at = out.size();
    out.resize(at + padding);
    Random(out.data() + at, padding);
  }
  // CFB covers the length and padding too, so it runs once the chunk is complete. It begins at
  // start, because the request header and earlier chunks in the buffer are finished already.
  if (legacy_body_) legacy_body_->Encrypt(std::span<uint8_t>(out).subspan(start));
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
    // The remainder is 0 to 60, so the stamp lies between now - 30 and now + 30: a byte of 200
    // leaves 17 and gives now - 13. In this branch alter_ids is not empty, so the modulus below is
    // not zero.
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

// On the first call the request header goes in front of the chunks in the same write. The bytes
// are built in the member out_, which the connection uses while this coroutine is suspended, so
// two calls on one session must not overlap.
asio::awaitable<Status> Session::WriteChunks(std::span<const uint8_t> payload) {
  std::vector<uint8_t>& out = out_;
  out.clear();
  bool first = !request_written_;
  if (first) {
    auto header = RequestHeader();
    if (!header.ok()) co_return header.error();
    out = std::move(header).value();
  }
  if (security_ == Security::kZero) {
    out.insert(out.end(), payload.begin(), payload.end());
  } else {
    // Reserves for the full chunks and one more, each with its length field, 16 bytes of seal and
    // 64 of padding.
    out.reserve(out.size() + payload.size() +
                (payload.size() / kMaxChunkPayload + 1) * (LengthSize() + 16 + 64));
    // A payload of two and a half times kMaxChunkPayload makes three chunks. An empty one makes
    // none, since an empty chunk would tell the server that the body has ended.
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

// Sends the request first if nothing has been written yet, then an empty chunk as the end marker.
// With kZero there are no chunks, so the end shows only when the caller closes the write side.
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

// Makes at least n unread bytes available at in_pos_, moving the unread rest to the front first.
// With in_pos_ 100, in_end_ 110 and n 18, ten bytes move to the start and at least eight more are
// read. Pointers into in_ do not survive a call, and more than n bytes may arrive.
asio::awaitable<Status> Session::Fill(size_t n) {
  if (in_.empty()) in_.resize(kReadBufferSize);
  if (buffered() >= n) co_return Ok();
  if (in_pos_ > 0) {
    std::copy(in_.begin() + in_pos_, in_.begin() + in_end_, in_.begin());
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  if (in_.size() < n) in_.resize(n);
  while (in_end_ < n) {
    auto got =
        co_await conn_->ReadSome(std::span<uint8_t>(in_.data() + in_end_, in_.size() - in_end_));
    if (!got.ok()) {
      // The unread bytes start at 0 here, so a positive in_end_ means the connection ended partway
      // through the wanted data. With nothing buffered the plain end of stream passes through.
      if (in_end_ > 0 && got.error().Is(adapter::ErrEOF())) {
        co_return ErrUnexpectedEOF();
      }
      co_return got.error();
    }
    // The CFB state depends on all earlier bytes, so each received piece is handed over once, in
    // order of arrival.
    if (legacy_body_) legacy_body_->Received({in_.data() + in_end_, got.value()});
    in_end_ += got.value();
  }
  co_return Ok();
}

asio::awaitable<Status> Session::ReadResponseHeader() {
  if (legacy_) {
    // response check, options, command, command length; all under AES-128-CFB.
    auto status = co_await Fill(4);
    if (!status.ok()) co_return status;
    uint8_t header[4];
    std::copy_n(in_.begin() + in_pos_, 4, header);
    in_pos_ += 4;
    // The legacy body's stream has decrypted these already and goes on into the body.
    if (!legacy_body_) {
      CFBStream cfb(response_keys_.body_key, response_keys_.body_iv, /*encrypt=*/false);
      cfb.Apply(header);
    }
    // The server returns the random byte sent in the request header, which ties this answer to
    // this request.
    if (header[0] != request_keys_.response_auth) {
      co_return Error::New("unexpected response header");
    }
    // The command's bytes are skipped without being interpreted; the body starts right after them.
    if (header[3] > 0) {
      status = co_await Fill(header[3]);
      if (!status.ok()) co_return Error::Wrap("read response header", status.error());
      in_pos_ += header[3];
    }
    co_return Ok();
  }
  // A sealed length of 2 bytes and its 16-byte tag. An error here is passed on unwrapped, so a
  // connection closed before any answer still reads as a plain end of stream.
  auto status = co_await Fill(18);
  if (!status.ok()) co_return status;
  auto length =
      OpenResponseLength(response_keys_, std::span<const uint8_t, 18>(in_.data() + in_pos_, 18));
  if (!length.ok()) co_return length.error();
  in_pos_ += 18;
  // The length leaves out the tag: 4 means that 20 bytes are to be read.
  size_t size = size_t{length.value()} + 16;
  status = co_await Fill(size);
  if (!status.ok()) co_return Error::Wrap("read response header", status.error());
  status = OpenResponseHeader(response_keys_, request_keys_.response_auth,
                              std::span<const uint8_t>(in_.data() + in_pos_, size));
  in_pos_ += size;
  // Here the CFB stream covers only the body. Fill may have read past the header, so the body
  // bytes already in the buffer are handed over now.
  if (status.ok() && legacy_body_) {
    legacy_body_->StartReading({in_.data() + in_pos_, in_end_ - in_pos_});
  }
  co_return status;
}

// Needs LengthSize() bytes buffered. With overhead 16 and padding 5, a length of 121 leaves 100
// bytes of payload, 21 is the end marker and 20 is an error.
Status Session::TakeChunkHead() {
  // The padding length comes first from the stream, then the length mask.
  chunk_padding_ =
      (options_ & kOptionGlobalPadding) && read_shake_ ? read_shake_->NextUint16() % 64 : 0;
  auto length = TakeLength(std::span<const uint8_t>(in_.data() + in_pos_, LengthSize()));
  if (!length.ok()) return length.error();
  in_pos_ += LengthSize();
  size_t overhead = ChunkOverhead(security_);
  if (length.value() < overhead + chunk_padding_) {
    return Error::New("read chunk: invalid chunk length");
  }
  if (length.value() == overhead + chunk_padding_) {
    ended_ = true;
    return Ok();
  }
  chunk_length_ = length.value();
  in_chunk_ = true;
  return Ok();
}

// Needs the whole chunk buffered and room for ChunkPayload() bytes at out. Moving by chunk_length_
// passes over the seal and the padding as well.
Result<size_t> Session::OpenChunk(uint8_t* out) {
  size_t payload = ChunkPayload();
  const uint8_t* sealed = in_.data() + in_pos_;
  if (legacy_body_) {
    if (!OpenLegacyChunk({sealed, payload + kLegacyChunkOverhead}, out)) {
      return Error::New("message authentication failed");
    }
  } else if (!read_cipher_) {
    std::copy_n(sealed, payload, out);
  } else {
    auto nonce = ChunkNonce(read_counter_++, response_keys_.body_iv);
    if (!read_cipher_->Open(nonce, std::span<const uint8_t>(sealed, payload + 16), out)) {
      return Error::New("message authentication failed");
    }
  }
  in_pos_ += chunk_length_;
  in_chunk_ = false;
  return payload;
}

asio::awaitable<Result<size_t>> Session::Read(std::span<uint8_t> out) {
  // The rest of a chunk that was too large for an earlier read goes out before anything new is
  // decoded.
  if (pending_pos_ < pending_.size()) {
    size_t n = std::min(out.size(), pending_.size() - pending_pos_);
    std::copy_n(pending_.begin() + pending_pos_, n, out.begin());
    pending_pos_ += n;
    co_return n;
  }
  if (!response_read_) {
    auto status = co_await ReadResponseHeader();
    if (!status.ok()) co_return status.error();
    response_read_ = true;
  }
  if (security_ == Security::kZero) {
    // Filling for the response header may have brought in body bytes too; they go out before the
    // connection is read directly.
    if (buffered() > 0) {
      size_t n = std::min(out.size(), buffered());
      std::copy_n(in_.begin() + in_pos_, n, out.begin());
      in_pos_ += n;
      co_return n;
    }
    co_return co_await conn_->ReadSome(out);
  }
  // Every whole chunk already received goes out in this read; the connection is read only
  // while nothing has been gathered.
  size_t total = 0;
  while (total < out.size() && !ended_) {
    if (!in_chunk_) {
      if (buffered() < LengthSize()) {
        // With data in hand the read returns instead of waiting for the peer. A chunk head already
        // taken stays recorded in in_chunk_, so the next call does not parse it again.
        if (total > 0) break;
        auto status = co_await Fill(LengthSize());
        if (!status.ok()) co_return status.error();
      }
      auto status = TakeChunkHead();
      if (!status.ok()) co_return status.error();
      if (ended_) break;
    }
    if (buffered() < chunk_length_) {
      if (total > 0) break;
      auto status = co_await Fill(chunk_length_);
      if (!status.ok()) co_return Error::Wrap("read chunk", status.error());
    }
    size_t payload = ChunkPayload();
    // A chunk is opened as a whole, so one that does not fit goes through pending_. With 100 bytes
    // of payload and room for 40, this call returns 40 and later ones the other 60. If earlier
    // chunks were gathered, it stays unopened until the next call.
    if (payload > out.size() - total) {
      if (total > 0) break;
      pending_.resize(payload);
      auto n = OpenChunk(pending_.data());
      if (!n.ok()) co_return n.error();
      size_t copied = std::min(out.size(), payload);
      std::copy_n(pending_.begin(), copied, out.begin());
      pending_pos_ = copied;
      co_return copied;
    }
    auto n = OpenChunk(out.data() + total);
    if (!n.ok()) co_return n.error();
    total += n.value();
  }
  if (total == 0) co_return adapter::ErrEOF();
  co_return total;
}

// Returns one chunk for each call, so datagram boundaries survive. What does not fit is dropped:
// 100 bytes read into room for 60 give 60, and clearing pending_ discards the rest.
asio::awaitable<Result<size_t>> Session::ReadOneChunk(std::span<uint8_t> out) {
  if (!response_read_) {
    auto status = co_await ReadResponseHeader();
    if (!status.ok()) co_return status.error();
    response_read_ = true;
  }
  for (;;) {
    if (ended_) co_return adapter::ErrEOF();
    if (!in_chunk_) {
      auto status = co_await Fill(LengthSize());
      if (!status.ok()) co_return status.error();
      status = TakeChunkHead();
      if (!status.ok()) co_return status.error();
      continue;
    }
    auto status = co_await Fill(chunk_length_);
    if (!status.ok()) co_return Error::Wrap("read chunk", status.error());
    pending_.resize(ChunkPayload());
    auto n = OpenChunk(pending_.data());
    if (!n.ok()) co_return n.error();
    size_t copied = std::min(out.size(), n.value());
    std::copy_n(pending_.begin(), copied, out.begin());
    pending_.clear();
    co_return copied;
  }
}

// The base is initialised first and gets a copy of conn before the session takes it by move.
// options is passed by copy because options->security is read in the same argument list, where the
// order of evaluation is not fixed.
ClientConn::ClientConn(adapter::StreamPtr conn, std::shared_ptr<const ClientOptions> options,
                       Destination destination, uint8_t command)
    : OpaqueStream(conn),
      session_(std::move(conn), options, options->security, command, std::move(destination)) {}

asio::awaitable<Result<size_t>> ClientConn::ReadSome(std::span<uint8_t> buf) {
  return session_.Read(buf);
}

asio::awaitable<Status> ClientConn::Write(std::span<const uint8_t> buf) {
  if (!session_.request_written() && buf.empty()) {
    // The request goes out on its own.
    co_return co_await session_.WriteChunks({});
  }
  co_return co_await session_.WriteChunks(buf);
}

// The end marker has to go out while the stream still accepts writes, so the stream's write side
// closes last, and only if the marker was sent.
asio::awaitable<Status> ClientConn::CloseWrite() {
  auto status = co_await session_.WriteEnd();
  if (!status.ok()) co_return status;
  co_return co_await session_.conn().CloseWrite();
}

// session_ gets a copy of destination, since destination_ also needs it; session_ has to be
// declared first, because the second initialiser moves from the parameter.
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
  auto n = co_await session_.ReadOneChunk(buf);
  if (!n.ok()) co_return n.error();
  // Chunks carry no address, so each datagram is reported as coming from the destination of the
  // request.
  co_return std::make_pair(n.value(), destination_);
}

asio::awaitable<Status> ClientPacketConn::WriteTo(std::span<const uint8_t> packet,
                                                  const Destination&) {
  // The server takes each chunk as one datagram, so a larger packet cannot be split. The address
  // argument is ignored, as the request has fixed the destination.
  if (packet.size() > kMaxChunkPayload) co_return Error::New("packet too large");
  co_return co_await session_.WriteChunks(packet);
}

}  // namespace tarvex::outbound::vmess
