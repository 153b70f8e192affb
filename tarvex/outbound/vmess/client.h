#pragma once

// VMess connections over an established server connection (AEAD header, or the legacy one when
// the alter id is above 0). The request header goes out with the first write; the response
// header is read and checked before the first payload byte is handed to the reader.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/outbound/vmess/internal/shake.h"
#include "tarvex/outbound/vmess/legacy_body.h"
#include "tarvex/outbound/vmess/protocol.h"

namespace tarvex::outbound::vmess {

namespace asio = boost::asio;

// What every connection of one client uses.
struct ClientOptions {
  Bytes16 cmd_key{};
  Security security = Security::kAES128GCM;
  bool global_padding = false;
  bool authenticated_length = false;
  // False: chunk lengths go in the clear, without global padding (v2ray takes either; its own
  // client sends the "aes-128-cfb" body so).
  bool chunk_masking = true;
  // The alter ids of the user: when any, the legacy header authenticated by one of them.
  std::vector<std::array<uint8_t, 16>> alter_ids;
  // The request time stamp (Unix seconds); empty: the system clock.
  std::function<int64_t()> clock;
};

// The body of one connection: request header state, both chunk directions.
class Session {
 public:
  // `security` may differ from the options' (datagrams carry "zero" as "none").
  Session(adapter::StreamPtr conn, std::shared_ptr<const ClientOptions> options, Security security,
          uint8_t command, Destination destination);

  adapter::Stream& conn() { return *conn_; }
  const adapter::StreamPtr& conn_ptr() const { return conn_; }
  bool request_written() const { return request_written_; }

  // Writes `payload` as chunks (each at most kMaxChunkPayload; none for an empty payload),
  // the request header in front of the first write, all in one write. "write request" and the
  // cause on a failed first write.
  asio::awaitable<Status> WriteChunks(std::span<const uint8_t> payload);
  // The terminating empty chunk (nothing for "zero").
  asio::awaitable<Status> WriteEnd();
  // Payload bytes into `out` (the response header first): every whole chunk already received,
  // at least one byte; ErrEOF() after the terminating chunk. A chunk larger than what is left
  // of `out` is kept and handed out by the next reads. For "zero", what the stream has.
  // Failures: the response header's, "read chunk: " and the cause, "message authentication
  // failed".
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> out);
  // Exactly one chunk's payload into `out`, truncated to its size (datagrams).
  asio::awaitable<Result<size_t>> ReadOneChunk(std::span<uint8_t> out);

 private:
  void AppendChunk(std::vector<uint8_t>& out, std::span<const uint8_t> payload);
  asio::awaitable<Status> ReadResponseHeader();
  // Makes at least `n` received bytes available in `in_`.
  asio::awaitable<Status> Fill(size_t n);
  size_t buffered() const { return in_end_ - in_pos_; }
  // Takes the next chunk's length field from `in_` (its bytes must be there): sets
  // `chunk_length_` and `chunk_padding_`, or `ended_` at the terminating chunk.
  Status TakeChunkHead();
  // Opens the whole chunk at `in_pos_` into `out` (room for its payload) and consumes it.
  Result<size_t> OpenChunk(uint8_t* out);
  size_t ChunkPayload() const { return chunk_length_ - chunk_padding_ - ChunkOverhead(security_); }
  Result<std::vector<uint8_t>> RequestHeader();
  // The chunk length field on the wire, and its bytes there.
  void PutLength(std::vector<uint8_t>& out, size_t length);
  size_t LengthSize() const { return options_ & kOptionAuthenticatedLength ? 18 : 2; }
  Result<size_t> TakeLength(std::span<const uint8_t> field);

  adapter::StreamPtr conn_;
  std::shared_ptr<const ClientOptions> client_;
  Security security_;
  uint8_t options_;
  uint8_t command_;
  Destination destination_;
  RequestKeys request_keys_;
  RequestKeys response_keys_;
  std::unique_ptr<ChunkCipher> write_cipher_;
  std::unique_ptr<ChunkCipher> read_cipher_;
  // The "aes-128-cfb" body's streams (instead of the chunk ciphers).
  std::unique_ptr<LegacyBody> legacy_body_;
  // Received bytes not yet used, and the state of the chunk whose length was taken.
  std::vector<uint8_t> in_;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  bool in_chunk_ = false;
  size_t chunk_length_ = 0;
  size_t chunk_padding_ = 0;
  bool ended_ = false;
  // Payload of a chunk that did not fit the reader's buffer.
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
  std::vector<uint8_t> out_;
  uint16_t write_counter_ = 0;
  uint16_t read_counter_ = 0;
  // Masks and padding lengths of each direction (masking), the length keys (authenticated
  // length) with their own counters.
  std::optional<internal::Shake128> write_shake_;
  std::optional<internal::Shake128> read_shake_;
  std::vector<uint8_t> write_length_key_;
  std::vector<uint8_t> read_length_key_;
  uint16_t write_length_counter_ = 0;
  uint16_t read_length_counter_ = 0;
  bool legacy_ = false;
  bool request_written_ = false;
  bool response_read_ = false;
};

// A proxied stream: a TCP request, or the stream body of another command (XUDP frames under
// the multiplex command).
class ClientConn final : public adapter::OpaqueStream, public adapter::EarlyConn {
 public:
  ClientConn(adapter::StreamPtr conn, std::shared_ptr<const ClientOptions> options,
             Destination destination, uint8_t command = kCommandTCP);

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Status> CloseWrite() override;
  bool NeedHandshake() const override { return !session_.request_written(); }

 private:
  Session session_;
};

// Datagrams to one destination (the UDP command), one chunk each. Writes go to the bound
// destination whatever they name; reads report it as the source; a datagram longer than the
// read buffer is truncated.
class ClientPacketConn final : public adapter::PacketConn {
 public:
  ClientPacketConn(adapter::StreamPtr conn, std::shared_ptr<const ClientOptions> options,
                   Destination destination);

  adapter::Executor GetExecutor() override { return session_.conn().GetExecutor(); }
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(std::span<uint8_t> buf) override;
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override;
  void Close() override { session_.conn().Close(); }
  Destination LocalAddr() const override { return session_.conn_ptr()->LocalAddr(); }
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return session_.conn().SetReadDeadline(deadline);
  }

 private:
  Session session_;
  Destination destination_;
};

}  // namespace tarvex::outbound::vmess
