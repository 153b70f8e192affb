/*
 * Frames the streams of one connection in the yamux format, as the wire half of a FrameSession.
 * Incoming frames pass from ReadFrame to HandleStreamFrame, which changes stream state, delivers
 * payload and wakes readers or writers; the Append methods put outgoing frames into the shared
 * output buffer. Both directions meet in that buffer and the stream table, so these are touched
 * under `mu_`, which is released while payload is awaited. An error Status from ReadFrame ends the
 * whole session, not one stream.
 */
#include <algorithm>
#include <string>

#include "tarvex/common/binary.h"
#include "tarvex/common/mux/internal/frame_session.h"

namespace tarvex::common::mux::internal {

namespace {

constexpr uint8_t kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3;
constexpr uint16_t kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8;
constexpr size_t kHeaderSize = 12;
constexpr uint32_t kInitialWindow = 256 * 1024;
// The most one data frame carries, so that streams take turns on the connection.
constexpr size_t kMaxDataFrame = 64 * 1024;
constexpr size_t kAcceptBacklog = 256;

class YamuxSession final : public FrameSession {
 public:
  YamuxSession(adapter::StreamPtr conn, bool client) : FrameSession(std::move(conn), client) {
    next_id_ = client ? 1 : 2;
    accept_backlog_ = kAcceptBacklog;
    // Every stream's window bounds what it buffers; the session bound only stops a peer that
    // opens very many streams.
    max_received_ = 32 << 20;
  }

 protected:
  // The caller holds `mu_`. `length` is separate from `payload` because only data frames use it as
  // a size: a ping carries its value there and a window update its credit.
  void AppendHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                    std::span<const uint8_t> payload = {}) {
    auto& out = OutLocked();
    size_t at = out.size();
    out.resize(at + kHeaderSize);
    out[at] = 0;
    out[at + 1] = type;
    common::StoreBig16(&out[at + 2], flags);
    common::StoreBig32(&out[at + 4], id);
    common::StoreBig32(&out[at + 8], length);
    out.insert(out.end(), payload.begin(), payload.end());
  }

  asio::awaitable<Status> ReadFrame() override {
    uint8_t h[kHeaderSize];
    auto st = co_await ReadExact(h);
    if (!st.ok()) co_return st;
    if (h[0] != 0) co_return Error::New("yamux: invalid protocol version");
    uint8_t type = h[1];
    uint16_t flags = common::LoadBig16(h + 2);
    uint32_t id = common::LoadBig32(h + 4);
    uint32_t length = common::LoadBig32(h + 8);
    switch (type) {
      case kTypeData:
      case kTypeWindowUpdate:
        co_return co_await HandleStreamFrame(type, flags, id, length);
      case kTypePing: {
        if (flags & kFlagSYN) {
          std::lock_guard lock(mu_);
          AppendHeader(kTypePing, kFlagACK, 0, length);
          KickWriterLocked();
        }
        co_return Ok();
      }
      case kTypeGoAway: {
        if (length != 0) {
          co_return Error::New("yamux: go away with code " + std::to_string(length));
        }
        std::lock_guard lock(mu_);
        remote_go_away_ = true;
        co_return Ok();
      }
      default:
        co_return Error::New("yamux: invalid message type");
    }
  }

  asio::awaitable<Status> HandleStreamFrame(uint8_t type, uint16_t flags, uint32_t id,
                                            uint32_t length) {
    StreamStatePtr s;
    {
      std::lock_guard lock(mu_);
      if (flags & kFlagSYN) {
        if (id == 0) co_return Error::New("yamux: invalid stream id");
        if (FindLocked(id)) co_return Error::New("yamux: duplicate stream declared");
        // A refused SYN leaves no table entry, so the lookup below yields null and the frame's
        // payload is discarded, which keeps the next header aligned.
        if (!AddRemoteLocked(id)) {
          AppendHeader(kTypeWindowUpdate, kFlagRST, id, 0);
          KickWriterLocked();
        }
      }
      s = FindLocked(id);
      if (s && type == kTypeWindowUpdate) {
        s->send_window += length;
        WakeWriterLocked(*s);
      }
      if (s && type == kTypeData && length > s->recv_window) {
        co_return Error::New("yamux: receive window exceeded");
      }
      // The credit is taken before the payload is read; with the check above, it caps the buffer
      // allocated below at 256 KiB.
      if (s && type == kTypeData) s->recv_window -= length;
    }
    if (type == kTypeData && length > 0) {
      if (!s) {
        auto st = co_await Discard(length);
        if (!st.ok()) co_return st;
      } else {
        std::vector<uint8_t> data(length);
        auto st = co_await ReadExact(data);
        if (!st.ok()) co_return st;
        std::lock_guard lock(mu_);
        DeliverLocked(*s, std::move(data));
      }
    }
    // FIN is applied after the payload of the same frame, so a reader gets those bytes before the
    // end.
    if (s && (flags & (kFlagFIN | kFlagRST))) {
      std::lock_guard lock(mu_);
      if (flags & kFlagFIN) s->remote_fin = true;
      if (flags & kFlagRST) {
        s->reset = true;
        WakeWriterLocked(*s);
      }
      WakeReaderLocked(*s);
    }
    co_return Ok();
  }

  void InitStreamLocked(StreamState& st) override {
    st.send_window = kInitialWindow;
    st.recv_window = kInitialWindow;
  }
  // Ids step by 2 and must not wrap: a client's last id is 0xfffffffd, a server's 0xfffffffc.
  bool IdsLeftLocked() const override { return next_id_ < 0xfffffffeu; }

  void AppendOpenLocked(StreamState& st) override {
    st.id = next_id_;
    next_id_ += 2;
    AppendHeader(kTypeWindowUpdate, kFlagSYN, st.id, 0);
  }
  void AppendAcceptLocked(StreamState& st) override {
    if (!st.closed) AppendHeader(kTypeWindowUpdate, kFlagACK, st.id, 0);
  }

  // `data` must fit the send window, which is not checked here. 150000 bytes become frames of
  // 65536, 65536 and 18928.
  void AppendDataLocked(StreamState& st, std::span<const uint8_t> data) override {
    while (!data.empty()) {
      size_t n = std::min(data.size(), kMaxDataFrame);
      AppendHeader(kTypeData, 0, st.id, static_cast<uint32_t>(n), data.first(n));
      data = data.subspan(n);
      st.send_window -= n;
    }
  }

  void AppendFinLocked(StreamState& st) override {
    AppendHeader(kTypeWindowUpdate, kFlagFIN, st.id, 0);
  }

  size_t SendAllowanceLocked(StreamState& st) override {
    return static_cast<size_t>(st.send_window);
  }

  // Returns credit in steps of at least 128 KiB to avoid an update per small read. With 131072
  // bytes received and all consumed, room is 262144, the credit left is 131072, and the delta of
  // 131072 is sent; with 100000 still buffered the delta would be 31072 and waits.
  void OnConsumedLocked(StreamState& st, size_t) override {
    if (st.closed || st.remote_fin) return;
    uint64_t room = kInitialWindow - std::min<uint64_t>(st.buffered, kInitialWindow);
    if (room <= st.recv_window) return;
    uint32_t delta = static_cast<uint32_t>(room - st.recv_window);
    if (delta < kInitialWindow / 2) return;
    st.recv_window += delta;
    AppendHeader(kTypeWindowUpdate, 0, st.id, delta);
  }
};

}  // namespace

// Start follows construction because virtual calls made from the base constructor would not reach
// this class's overrides.
SessionPtr NewYamuxSession(adapter::StreamPtr conn, bool client) {
  auto session = std::make_shared<YamuxSession>(std::move(conn), client);
  session->Start();
  return session;
}

}  // namespace tarvex::common::mux::internal
