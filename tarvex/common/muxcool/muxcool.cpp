/*
 * Carries one TCP stream as session 1 inside length-prefixed frames over another stream. Writes
 * cut the data into chunks, wrap each with AppendFrame and send it below; the first frame names
 * the destination. Reads step from header to header: ParseMetadata checks each one, then its data
 * goes to the caller or is dropped. Reader and writer keep separate fields, but two reads or two
 * writes at once would mix up their state.
 */
#include "tarvex/common/muxcool/muxcool.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tarvex/adapter/io.h"
#include "tarvex/adapter/passthrough.h"
#include "tarvex/common/binary.h"
#include "tarvex/common/co_return.h"

namespace tarvex::common::muxcool {

namespace asio = boost::asio;

namespace {

// The v2ray mux session IDs of a client start at 1.
constexpr uint16_t kSessionID = 1;

class ClientConn final : public adapter::OpaqueStream {
 public:
  ClientConn(adapter::StreamPtr conn, Destination destination)
      : OpaqueStream(std::move(conn)), destination_(std::move(destination)) {}

  // Stream implementation.
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      // Checked only once the frame's data is used up, so data carried by an end frame is still
      // delivered first. The flag stays set, so later reads end the same way.
      if (remain_ == 0 && end_after_) co_return adapter::ErrEOF();
      if (remain_ > 0) {
        // Never reads past the current frame: with 5 bytes left and a 16-byte buffer, n is 5.
        // Dropped data passes through the caller's buffer too.
        size_t n = std::min(remain_, buf.size());
        TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(*lower_, buf.first(n)));
        remain_ -= n;
        if (!mine_) continue;  // another session's data, dropped
        co_return n;
      }
      uint8_t len[2];
      TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(*lower_, len));
      size_t meta_size = size_t{len[0]} << 8 | len[1];
      std::vector<uint8_t> meta(meta_size);
      // Consumes the whole metadata, even fields that ParseMetadata ignores, so the next read
      // starts at the data length or the next frame.
      TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(*lower_, meta));
      TVX_CO_ASSIGN_OR_RETURN(auto head, ParseMetadata(meta));
      if (head.has_data) {
        TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(*lower_, len));
        remain_ = size_t{len[0]} << 8 | len[1];
      }
      mine_ = head.id == kSessionID && head.status != kStatusKeepAlive;
      end_after_ = head.id == kSessionID && head.status == kStatusEnd;
    }
  }

  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    // Runs at least once, so an empty first write still opens the session. 40000 bytes become
    // frames of 16384, 16384 and 7232.
    do {
      auto chunk = buf.first(std::min(buf.size(), kMaxFrameData));
      buf = buf.subspan(chunk.size());
      frame_.clear();
      uint8_t status = opened_ ? kStatusKeep : kStatusNew;
      TVX_CO_RETURN_IF_ERROR(
          AppendFrame(frame_, kSessionID, status, destination_, chunk, !chunk.empty()));
      // Set only after the frame was built: a refused destination leaves the session unopened.
      opened_ = true;
      TVX_CO_RETURN_IF_ERROR(co_await lower_->Write(frame_));
    } while (!buf.empty());
    co_return Ok();
  }

  asio::awaitable<Status> CloseWrite() override {
    frame_.clear();
    // With nothing written yet, the new frame must precede the end frame; both go out in one
    // write.
    if (!opened_) {
      TVX_CO_RETURN_IF_ERROR(AppendFrame(frame_, kSessionID, kStatusNew, destination_, {}, false));
      opened_ = true;
    }
    TVX_CO_RETURN_IF_ERROR(AppendFrame(frame_, kSessionID, kStatusEnd, destination_, {}, false));
    co_return co_await lower_->Write(frame_);
  }

 private:
  const Destination destination_;
  bool opened_ = false;         // writer only
  std::vector<uint8_t> frame_;  // writer only
  size_t remain_ = 0;           // reader only
  bool mine_ = false;           // reader only
  bool end_after_ = false;      // reader only
};

}  // namespace

Status AppendFrame(std::vector<uint8_t>& out, uint16_t id, uint8_t status,
                   const Destination& destination, std::span<const uint8_t> data, bool with_data) {
  // Built apart because its size goes first, and so that a refused destination leaves `out`
  // unchanged. For the domain "v1.mux.cool" it takes 9 + 11 = 20 bytes.
  std::vector<uint8_t> meta;
  common::AppendBig16(meta, id);
  meta.push_back(status);
  meta.push_back(with_data ? kOptionData : 0);
  if (status == kStatusNew) {
    meta.push_back(0x01);  // TCP
    common::AppendBig16(meta, destination.port);
    if (destination.IsIP()) {
      IPAddr ip = destination.addr.Unmap();
      meta.push_back(ip.Is4() ? 0x01 : 0x03);
      meta.insert(meta.end(), ip.data(), ip.data() + ip.size());
    } else {
      if (destination.fqdn.empty()) return Error::New("mux: invalid destination");
      if (destination.fqdn.size() > 255) return Error::New("mux: domain name too long");
      meta.push_back(0x02);
      meta.push_back(static_cast<uint8_t>(destination.fqdn.size()));
      meta.insert(meta.end(), destination.fqdn.begin(), destination.fqdn.end());
    }
  }
  common::AppendBig16(out, meta.size());
  out.insert(out.end(), meta.begin(), meta.end());
  if (with_data) {
    // The length field has 16 bits, so `data` must not exceed 65535 bytes; Write stays within
    // kMaxFrameData.
    common::AppendBig16(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
  }
  return Ok();
}

Result<FrameHead> ParseMetadata(std::span<const uint8_t> metadata) {
  if (metadata.size() < 4) return Error::New("mux: short metadata");
  FrameHead head;
  head.id = common::LoadBig16(metadata.data());
  head.status = metadata[2];
  if (head.status < kStatusNew || head.status > kStatusKeepAlive) {
    return Error::New("mux: unknown status " + std::to_string(head.status));
  }
  head.has_data = (metadata[3] & kOptionData) != 0;
  return head;
}

adapter::StreamPtr NewClientConn(adapter::StreamPtr conn, Destination destination) {
  return std::make_shared<ClientConn>(std::move(conn), std::move(destination));
}

}  // namespace tarvex::common::muxcool
