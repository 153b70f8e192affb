/*
 * Carries a proxied stream inside an outer TLS connection, at first in padded frames and later
 * without them. Write puts the request and frames together and picks a command for the last frame;
 * ReadSome feeds what arrives to the unpadder, which follows the peer's commands. An end command
 * leaves plain payload inside the outer TLS, and a direct command moves that direction to the
 * socket below it. The directions switch independently but share inner_: reads look for a TLS 1.3
 * ServerHello in the payload, and writes go direct only once one was found.
 */
#include "tarvex/outbound/vless/vision.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <typeinfo>

#include "tarvex/outbound/vless/client.h"

namespace tarvex::outbound::vless {

namespace {

constexpr size_t kLongPaddingFloor = 900;
constexpr size_t kLongPaddingSpread = 500;
constexpr size_t kShortPadding = 256;
constexpr size_t kScratch = 16 * 1024;
// A ServerHello record is far smaller; the inspection gives up past this.
constexpr size_t kMaxHello = 16 * 1024 + 5;

std::string TypeName(const adapter::Stream& stream) {
  const char* mangled = typeid(stream).name();
  int status = 0;
  // The demangled name is allocated with malloc, so it is copied into a string first and then
  // released with free, which accepts null when demangling failed.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

// The distribution includes both ends, so the result lies in 0 to bound - 1 and bound must not be
// zero. A generator per thread needs no lock.
uint16_t Uniform(size_t bound) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<size_t>(0, bound - 1)(gen));
}

}  // namespace

std::vector<uint8_t> EncodeFlowAddons(std::string_view flow) {
  std::vector<uint8_t> out;
  if (flow.empty()) return out;
  out.push_back(0x0a);  // field 1, length-delimited
  // Flow names are short: the length fits one varint byte.
  out.push_back(static_cast<uint8_t>(flow.size()));
  out.insert(out.end(), flow.begin(), flow.end());
  return out;
}

// Long padding lifts short content to a total of at least 900 bytes: for 100 bytes it is 800 plus
// 0 to 499, so content and padding together make 900 to 1399. Otherwise the padding is 0 to 255
// bytes, whatever the content size.
uint16_t DefaultVisionPadding(size_t content, bool long_padding) {
  if (long_padding && content < kLongPaddingFloor) {
    return static_cast<uint16_t>(kLongPaddingFloor - content + Uniform(kLongPaddingSpread));
  }
  return Uniform(kShortPadding);
}

// Content of 300 bytes with 1000 of padding gives the command, 01 2C, 03 E8, the content and 1000
// zero bytes, 1305 in all. The user id precedes only the first frame of a stream. Content must fit
// the 16-bit length, which Write ensures by splitting.
void AppendVisionFrame(std::vector<uint8_t>& out, const UUID* user, uint8_t command,
                       std::span<const uint8_t> content, uint16_t padding) {
  if (user != nullptr) out.insert(out.end(), user->begin(), user->end());
  out.push_back(command);
  out.push_back(static_cast<uint8_t>(content.size() >> 8));
  out.push_back(static_cast<uint8_t>(content.size()));
  out.push_back(static_cast<uint8_t>(padding >> 8));
  out.push_back(static_cast<uint8_t>(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), padding, 0);
}

// Matches a handshake record (0x16, major version 3) whose first message is type 1, ClientHello.
// All six bytes must be in this one buffer.
bool IsClientHello(std::span<const uint8_t> data) {
  return data.size() >= 6 && data[0] == 0x16 && data[1] == 0x03 && data[5] == 0x01;
}

bool HoldsApplicationData(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off + 5 <= data.size()) {
    if (data[off] == 0x17 && data[off + 1] == 0x03 && data[off + 2] == 0x03) return true;
    // Steps from header to header by the record length: 14 03 03 00 01 is followed by one byte, so
    // the next header is at offset 6. The buffer must start at a record boundary, and a record
    // that runs past the end just stops the loop.
    off += 5 + (size_t{data[off + 3]} << 8 | data[off + 4]);
  }
  return false;
}

ServerHello InspectServerHello(std::span<const uint8_t> data) {
  // record(5) handshake type(1) length(3) version(2) random(32) session id(1+n) suite(2)
  // compression(1) extensions(2+n)
  if (data.size() >= 1 && data[0] != 0x16) return ServerHello::kOther;
  if (data.size() >= 2 && data[1] != 0x03) return ServerHello::kOther;
  if (data.size() >= 6 && data[5] != 0x02) return ServerHello::kOther;
  if (data.size() < 5) return ServerHello::kNeedMore;
  size_t end = 5 + (size_t{data[3]} << 8 | data[4]);
  if (data.size() < end) return ServerHello::kNeedMore;
  size_t off = 5 + 4 + 2 + 32;
  if (off + 1 > end) return ServerHello::kOther;
  // Skips the session id by its length byte at offset 43, then suite and compression. With a
  // 32-byte id this gives 44 + 32 + 3 = 79, where the extensions length starts.
  off += 1 + data[off];
  off += 2 + 1;
  if (off + 2 > end) return ServerHello::kOther;  // no extensions: TLS 1.2 or older
  size_t ext_end = std::min(end, off + 2 + (size_t{data[off]} << 8 | data[off + 1]));
  off += 2;
  while (off + 4 <= ext_end) {
    size_t type = size_t{data[off]} << 8 | data[off + 1];
    size_t len = size_t{data[off + 2]} << 8 | data[off + 3];
    off += 4;
    if (off + len > ext_end) break;
    // TLS 1.3 keeps the older version in the fixed header field, so only the supported_versions
    // extension (0x002b) with the value 0x0304 tells it apart.
    if (type == 0x002b && len == 2) {
      return data[off] == 0x03 && data[off + 1] == 0x04 ? ServerHello::kTLS13 : ServerHello::kOther;
    }
    off += len;
  }
  return ServerHello::kOther;
}

// VisionUnpadder

size_t VisionUnpadder::Wanted() const {
  // The count of bytes that can be read without passing the end of the padded part. Outside padded
  // mode there is no such limit to give, and the result is 0.
  if (mode_ != Mode::kPadded) return 0;
  switch (field_) {
    case Field::kUUID:
      return 16 - head_len_;
    case Field::kHeader:
      return kVisionFrameHeader - head_len_;
    case Field::kContent:
    case Field::kPadding:
      // After a continue command another header must follow, so it is asked for too: 100 of
      // content and 50 of padding give 155. After an end or direct command the figure is 150,
      // because what follows is no frame.
      return content_left_ + padding_left_ + (command_ == kVisionContinue ? kVisionFrameHeader : 0);
  }
  return 0;
}

Result<size_t> VisionUnpadder::Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  // State is kept between calls, so a field may be split anywhere over several inputs. The loop
  // stops early only when the mode leaves padded, and the returned count then tells the caller
  // where unframed data begins.
  size_t used = 0;
  while (used < in.size() && mode_ == Mode::kPadded) {
    auto rest = in.subspan(used);
    switch (field_) {
      case Field::kUUID: {
        size_t n = std::min(rest.size(), 16 - head_len_);
        std::copy_n(rest.begin(), n, head_ + head_len_);
        head_len_ += n;
        used += n;
        if (head_len_ < 16) break;
        if (!std::equal(user_.begin(), user_.end(), head_)) {
          // Not padded: what was read is data.
          out.insert(out.end(), head_, head_ + 16);
          mode_ = Mode::kPlain;
          break;
        }
        head_len_ = 0;
        field_ = Field::kHeader;
        break;
      }
      case Field::kHeader: {
        size_t n = std::min(rest.size(), kVisionFrameHeader - head_len_);
        std::copy_n(rest.begin(), n, head_ + head_len_);
        head_len_ += n;
        used += n;
        if (head_len_ < kVisionFrameHeader) break;
        head_len_ = 0;
        command_ = head_[0];
        if (command_ > kVisionDirect) {
          return Error::New("vision: unknown command: " + std::to_string(command_));
        }
        content_left_ = size_t{head_[1]} << 8 | head_[2];
        padding_left_ = size_t{head_[3]} << 8 | head_[4];
        field_ = Field::kContent;
        break;
      }
      case Field::kContent: {
        size_t n = std::min(rest.size(), content_left_);
        out.insert(out.end(), rest.begin(), rest.begin() + n);
        content_left_ -= n;
        used += n;
        if (content_left_ == 0) field_ = Field::kPadding;
        break;
      }
      case Field::kPadding: {
        size_t n = std::min(rest.size(), padding_left_);
        padding_left_ -= n;
        used += n;
        break;
      }
    }
    // Checked after each step, even when the input is used up. A frame with neither content nor
    // padding is thus finished along with its header; otherwise Wanted could return 0 while still
    // in padded mode.
    if (field_ == Field::kContent && content_left_ == 0) field_ = Field::kPadding;
    if (field_ == Field::kPadding && padding_left_ == 0) {
      // The next field is a header, not the user id, which is expected only once at the start.
      field_ = Field::kHeader;
      if (command_ == kVisionEnd) mode_ = Mode::kPlain;
      if (command_ == kVisionDirect) mode_ = Mode::kDirect;
    }
  }
  return used;
}

Status VisionUnpadder::Finish(std::vector<uint8_t>& out) const {
  if (mode_ != Mode::kPadded) return Ok();
  // Fewer than 16 bytes arrived, too few to be the user id, so they are handed over as data. An
  // end between frames is accepted, and one inside a frame is an error.
  if (field_ == Field::kUUID) {
    out.insert(out.end(), head_, head_ + head_len_);
    return Ok();
  }
  if (field_ == Field::kHeader && head_len_ == 0) return Ok();
  return Error::New("vision: stream ended inside a frame");
}

// VisionConn

Result<std::shared_ptr<VisionConn>> VisionConn::New(adapter::StreamPtr conn, UUID user,
                                                    uint8_t command, Destination destination,
                                                    VisionPadding padding) {
  // This pointer does not own anything; it refers to the object in conn, which the new connection
  // keeps as lower_. On failure conn is closed here, so the caller must not go on using it.
  auto* raw = dynamic_cast<common::tls::RawAccess*>(conn.get());
  if (raw == nullptr || conn->Lower() == nullptr) {
    std::string type = TypeName(*conn);
    conn->Close();
    return Error::Wrap("initialize vision",
                       Error::New("vision: not a valid supported TLS connection: " + type));
  }
  if (!padding) padding = DefaultVisionPadding;
  return std::shared_ptr<VisionConn>(new VisionConn(std::move(conn), raw, user, command,
                                                    std::move(destination), std::move(padding)));
}

VisionConn::VisionConn(adapter::StreamPtr conn, common::tls::RawAccess* raw, UUID user,
                       uint8_t command, Destination destination, VisionPadding padding)
    : PassthroughStream(std::move(conn)),
      raw_(raw),
      socket_(lower_->Lower()),
      user_(user),
      command_(command),
      destination_(std::move(destination)),
      padding_(std::move(padding)),
      unpadder_(user) {}

int VisionConn::NativeHandle() const {
  // The bare socket may be offered only when both directions have left the outer TLS and no
  // decoded bytes wait in pending_, since a reader of the socket would miss those.
  if (writer_ != VisionUnpadder::Mode::kDirect || reader_ != VisionUnpadder::Mode::kDirect ||
      held_) {
    return -1;
  }
  return socket_->NativeHandle();
}

void VisionConn::InspectRead(std::span<const uint8_t> data) {
  if (inner_ != kUnknown || data.empty()) return;
  // Collects the first payload bytes over several reads until the hello can be judged. At 16389
  // bytes without a verdict, the inner stream counts as not TLS 1.3.
  size_t take = std::min(data.size(), kMaxHello - hello_.size());
  hello_.insert(hello_.end(), data.begin(), data.begin() + take);
  switch (InspectServerHello(hello_)) {
    case ServerHello::kNeedMore:
      if (hello_.size() < kMaxHello) return;
      [[fallthrough]];
    case ServerHello::kOther:
      inner_ = kNotTLS13;
      break;
    case ServerHello::kTLS13:
      inner_ = kTLS13;
      break;
  }
  hello_ = {};
}

asio::awaitable<Result<size_t>> VisionConn::ReadSome(std::span<uint8_t> buf) {
  if (buf.empty()) co_return Error::New("vision: read into an empty buffer");
  // A framing error is kept and repeated, because the position in the frames is lost and later
  // bytes could not be interpreted.
  if (read_error_) co_return read_error_;
  if (!response_read_) {
    auto status = co_await ReadResponse(*lower_);
    if (!status.ok()) co_return status.error();
    response_read_ = true;
  }
  for (;;) {
    // Pending bytes come before any mode is looked at: they arrived ahead of whatever the current
    // source would give next.
    if (pending_off_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pending_off_);
      std::copy_n(pending_.begin() + pending_off_, n, buf.begin());
      pending_off_ += n;
      if (pending_off_ == pending_.size()) {
        pending_.clear();
        pending_off_ = 0;
        held_ = false;
      }
      InspectRead(buf.first(n));
      co_return n;
    }
    if (reader_ == VisionUnpadder::Mode::kDirect) co_return co_await socket_->ReadSome(buf);
    if (reader_ == VisionUnpadder::Mode::kPlain) {
      auto n = co_await lower_->ReadSome(buf);
      if (n.ok()) InspectRead(buf.first(*n));
      co_return n;
    }
    // Padded: never more than the current frame needs, so that no byte past a direct frame
    // goes through the outer TLS.
    if (scratch_.empty()) scratch_.resize(kScratch);
    size_t want = std::min(unpadder_.Wanted(), scratch_.size());
    auto n = co_await lower_->ReadSome(std::span<uint8_t>(scratch_).first(want));
    if (!n.ok()) {
      if (!n.error().Is(adapter::ErrEOF())) co_return n.error();
      auto finished = unpadder_.Finish(pending_);
      if (!finished.ok()) {
        read_error_ = finished.error();
        co_return read_error_;
      }
      // An end of stream that Finish accepts turns the reader plain. Bytes held back from a
      // partial user id are delivered first, and the next read then goes to lower_ for the end
      // itself.
      reader_ = VisionUnpadder::Mode::kPlain;
      if (pending_.empty()) co_return n.error();
      held_ = true;
      continue;
    }
    auto used = unpadder_.Feed(std::span<const uint8_t>(scratch_).first(*n), pending_);
    if (!used.ok()) {
      read_error_ = used.error();
      co_return read_error_;
    }
    pending_.insert(pending_.end(), scratch_.begin() + *used, scratch_.begin() + *n);
    if (unpadder_.mode() == VisionUnpadder::Mode::kDirect) {
      // Input the outer TLS has already taken in precedes what the socket will give next, so it
      // must be queued before the reader goes direct.
      auto held = raw_->TakeBufferedInput();
      pending_.insert(pending_.end(), held.begin(), held.end());
    }
    // Raised before reader_ changes, so NativeHandle does not offer the socket while pending_
    // still has bytes. If a frame held only padding, the loop reads on.
    if (!pending_.empty()) held_ = true;
    reader_ = unpadder_.mode();
  }
}

uint8_t VisionConn::ChooseCommand(std::span<const uint8_t> buf) {
  if (first_write_) {
    first_write_ = false;
    // Without a ClientHello at the start there is no inner TLS to wait for, so padding ends with
    // this write.
    if (!IsClientHello(buf)) {
      inner_ = kNotTLS13;
      return kVisionEnd;
    }
  }
  // One copy serves both tests below, as the reader may change inner_ in between. Direct needs a
  // known TLS 1.3 session and application data in this write; an undecided stream stays padded
  // only up to the write limit.
  int inner = inner_;
  if (inner == kTLS13 && HoldsApplicationData(buf)) return kVisionDirect;
  if (inner == kNotTLS13) return kVisionEnd;
  if (++padded_writes_ >= kVisionPaddedWrites) return kVisionEnd;
  return kVisionContinue;
}

asio::awaitable<Status> VisionConn::Write(std::span<const uint8_t> buf) {
  if (writer_ == VisionUnpadder::Mode::kDirect) co_return co_await socket_->Write(buf);
  if (writer_ == VisionUnpadder::Mode::kPlain) co_return co_await lower_->Write(buf);
  std::vector<uint8_t> out;
  bool first = !request_written_;
  if (first) {
    auto addons = EncodeFlowAddons(kFlowVision);
    auto request = EncodeRequest(user_, command_, destination_, {}, addons);
    if (!request.ok()) co_return request.error();
    out = std::move(request).value();
  }
  uint8_t command = kVisionContinue;
  // An empty write sends the request alone and leaves first_write_ set, so the first real payload
  // still gets the user id and the ClientHello test.
  if (!buf.empty()) {
    // Must be taken before ChooseCommand, which clears first_write_.
    bool first_frame = first_write_;
    command = ChooseCommand(buf);
    while (!buf.empty()) {
      auto content = buf.first(std::min(buf.size(), kVisionMaxContent));
      buf = buf.subspan(content.size());
      // Only the last frame carries the chosen command. An end or direct command on an earlier one
      // would make the peer read the remaining frames as payload.
      uint8_t frame_command = buf.empty() ? command : kVisionContinue;
      bool long_padding = first_frame || frame_command == kVisionContinue;
      uint16_t padding = padding_(content.size(), long_padding);
      AppendVisionFrame(out, first_frame ? &user_ : nullptr, frame_command, content, padding);
      first_frame = false;
    }
  }
  if (out.empty()) co_return Ok();
  auto status = co_await lower_->Write(out);
  if (!status.ok()) {
    if (first) co_return Error::Wrap("write request", status.error());
    co_return status;
  }
  request_written_ = true;
  if (command == kVisionDirect) {
    // The frame with the direct command still travels through the outer TLS, so its output has to
    // be flushed before later writes go to the socket, or the bytes could arrive out of order.
    status = co_await raw_->FlushOutput();
    if (!status.ok()) co_return status;
    writer_ = VisionUnpadder::Mode::kDirect;
  } else if (command == kVisionEnd) {
    writer_ = VisionUnpadder::Mode::kPlain;
  }
  co_return Ok();
}

asio::awaitable<Status> VisionConn::CloseWrite() {
  // The request has to go out before the write side closes. In direct mode the socket itself is
  // then half-closed, since this direction no longer runs through the outer TLS.
  if (!request_written_) {
    auto status = co_await Write({});
    if (!status.ok()) co_return status;
  }
  if (writer_ == VisionUnpadder::Mode::kDirect) co_return co_await socket_->CloseWrite();
  co_return co_await lower_->CloseWrite();
}

}  // namespace tarvex::outbound::vless
