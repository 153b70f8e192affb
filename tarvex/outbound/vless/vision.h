#pragma once

// The Vision flow ("xtls-rprx-vision") of VLESS streams.
//
// The request names the flow in its addons and rides a TLS connection of ours (the outer TLS,
// which must offer `tls::RawAccess`). Each direction then goes through up to three modes, on
// its own:
//
//   padded  every write is sent as frames inside the outer TLS; the first frame of a direction
//           starts with the 16-byte user UUID:
//             frame: command(1) content length(2, big-endian) padding length(2, big-endian)
//                    content padding
//             command: 0 padding goes on, 1 padding ends, 2 padding ends and the sender writes
//                      the raw socket below the outer TLS from the next byte on
//   plain   after a frame with command 1: bytes go through the outer TLS unframed, to the end
//   direct  after a frame with command 2: bytes go on the socket below the outer TLS, as they
//           are (the inner connection's own TLS records)
//
// Writer (client to server), starting padded; each write while padded is one or more frames,
// the last of which carries the command chosen here, in this order:
//   - the first write is not a TLS ClientHello (record 0x16 0x03, handshake type 1): the
//     inner traffic is not TLS; command 1 (it stays in the outer TLS to the end);
//   - the reader has seen the server's ServerHello choose TLS 1.3 (supported_versions 0x0304)
//     and the write holds an application data record (0x17 0x03 0x03): command 2; the outer
//     TLS is flushed and later writes go raw;
//   - the ServerHello chose an older version, or was not a ServerHello: command 1;
//   - the eighth padded write without a decision: command 1;
//   - otherwise command 0.
// Frames of command 0 and the first write's frame get long padding (content under 900 bytes
// is filled up to 900 to 1399 bytes), the others short padding (0 to 255 bytes). A write
// longer than one frame's content (8 KiB) is split; the command goes with its last frame.
//
// Reader (server to client), starting padded after the VLESS response header: frames are
// undone as they come (the outer TLS is only ever asked for the bytes up to the end of the
// current frame, so nothing past a frame of command 2 is decrypted). After command 1 reads go
// on through the outer TLS; after command 2 the reader first hands out what the outer TLS
// connection holds (decrypted or not), then reads the socket below. A server stream that does
// not start with the user UUID is taken as unpadded (plain). The first content read is checked
// for the ServerHello that the writer waits for.
//
// Once both directions are direct and nothing held is left, `NativeHandle` gives the socket,
// so a relay may splice both ways. Half-closing sends the outer TLS close_notify, or shuts the
// socket's sending side once the writer is direct.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "tarvex/adapter/conn.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/adapter/stream.h"
#include "tarvex/common/tls/conn.h"
#include "tarvex/outbound/vless/protocol.h"

namespace tarvex::outbound::vless {

namespace asio = boost::asio;

inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

inline constexpr uint8_t kVisionContinue = 0;
inline constexpr uint8_t kVisionEnd = 1;
inline constexpr uint8_t kVisionDirect = 2;
inline constexpr size_t kVisionFrameHeader = 5;
// Content of one frame written by us; longer writes are split.
inline constexpr size_t kVisionMaxContent = 8192;
// Padded writes after which padding ends when the inner traffic is still undecided.
inline constexpr int kVisionPaddedWrites = 8;

// The request addons that name `flow`: protobuf field 1 (a string).
std::vector<uint8_t> EncodeFlowAddons(std::string_view flow);

// The padding length of one frame for its content length.
using VisionPadding = std::function<uint16_t(size_t content, bool long_padding)>;
uint16_t DefaultVisionPadding(size_t content, bool long_padding);

// Appends one frame (preceded by `user` when given); `content` is at most 65535 bytes.
void AppendVisionFrame(std::vector<uint8_t>& out, const UUID* user, uint8_t command,
                       std::span<const uint8_t> content, uint16_t padding);

// Whether `data` starts with a TLS ClientHello record.
bool IsClientHello(std::span<const uint8_t> data);
// Whether the TLS records from the start of `data` include an application data record.
bool HoldsApplicationData(std::span<const uint8_t> data);

enum class ServerHello { kNeedMore, kTLS13, kOther };
// What the first server bytes say: a whole ServerHello record choosing TLS 1.3, another
// version, or not a ServerHello at all (kOther); kNeedMore while the record is incomplete.
ServerHello InspectServerHello(std::span<const uint8_t> data);

// The reading side's frame decoder, without I/O.
class VisionUnpadder {
 public:
  enum class Mode { kPadded, kPlain, kDirect };

  explicit VisionUnpadder(const UUID& user) : user_(user) {}

  Mode mode() const { return mode_; }
  // The most bytes that may be read next without passing the end of the padded part: the rest
  // of the field being read, or of the frame (and the next header after a command 0 frame).
  // 0 once the mode is no longer padded.
  size_t Wanted() const;
  // Takes bytes from the front of `in`, appending frame content to `out`, until `in` is used up
  // or the padded part ends; returns how many were taken (the rest is stream data after it).
  // Fails with "vision: unknown command: " and the number.
  Result<size_t> Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // The stream ended: fails with "vision: stream ended inside a frame" in the middle of one;
  // the first bytes of a short stream that did not start with the UUID go to `out`.
  Status Finish(std::vector<uint8_t>& out) const;

 private:
  enum class Field { kUUID, kHeader, kContent, kPadding };

  UUID user_;
  Mode mode_ = Mode::kPadded;
  Field field_ = Field::kUUID;
  uint8_t head_[16] = {};
  size_t head_len_ = 0;
  uint8_t command_ = 0;
  size_t content_left_ = 0;
  size_t padding_left_ = 0;
};

// A proxied stream with the Vision flow. The request (command `command`, kCommandTCP or
// kCommandMux, to `destination`) goes out with the first write; write failures then read
// "write request" and the cause, read failures of the response "read response" and the cause.
class VisionConn final : public adapter::PassthroughStream, public adapter::EarlyConn {
 public:
  // Fails with "initialize vision" caused by "vision: not a valid supported TLS connection: "
  // and the type of `conn` when it is not a TLS connection that offers raw access; `conn` is
  // closed then.
  static Result<std::shared_ptr<VisionConn>> New(adapter::StreamPtr conn, UUID user,
                                                 uint8_t command, Destination destination,
                                                 VisionPadding padding = {});

  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override;
  asio::awaitable<Status> CloseWrite() override;
  bool NeedHandshake() const override { return !request_written_; }
  int NativeHandle() const override;

  // Whether the reading and the writing side went direct.
  bool reads_direct() const { return reader_ == VisionUnpadder::Mode::kDirect; }
  bool writes_direct() const { return writer_ == VisionUnpadder::Mode::kDirect; }

 private:
  VisionConn(adapter::StreamPtr conn, common::tls::RawAccess* raw, UUID user, uint8_t command,
             Destination destination, VisionPadding padding);

  // Looks at bytes handed to the reader until the inner version is known.
  void InspectRead(std::span<const uint8_t> data);
  uint8_t ChooseCommand(std::span<const uint8_t> buf);

  enum Inner : int { kUnknown, kTLS13, kNotTLS13 };

  common::tls::RawAccess* raw_;
  adapter::Stream* socket_;  // below the outer TLS
  UUID user_;
  uint8_t command_;
  Destination destination_;
  VisionPadding padding_;

  std::atomic<bool> request_written_{false};
  std::atomic<int> inner_{kUnknown};
  std::atomic<VisionUnpadder::Mode> reader_{VisionUnpadder::Mode::kPadded};
  std::atomic<VisionUnpadder::Mode> writer_{VisionUnpadder::Mode::kPadded};
  std::atomic<bool> held_{false};  // the reader holds bytes not yet handed out

  // Writer only.
  bool first_write_ = true;
  int padded_writes_ = 0;

  // Reader only.
  bool response_read_ = false;
  Error read_error_;  // a broken frame: every later read fails the same way
  VisionUnpadder unpadder_;
  std::vector<uint8_t> pending_;
  size_t pending_off_ = 0;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> hello_;  // first server bytes, until the ServerHello is judged
};

}  // namespace tarvex::outbound::vless
