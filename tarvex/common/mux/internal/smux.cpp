/*
 * Translates between stream events and smux frames for a session built on FrameSession. ReadFrame
 * takes one frame off the connection and applies it to the stream it names, while the append
 * methods put frames into the output buffer shared by the session's streams. Stream state, the
 * output buffer and the version are used under mu_, which callers of the methods ending in Locked,
 * and of AppendHeader, must already hold. In version 2, UPD frames tie the two directions
 * together: one side reports what it has consumed, and the other derives from that how much it may
 * still send.
 */
#include <algorithm>

#include "tarvex/common/mux/internal/frame_session.h"

namespace tarvex::common::mux::internal {

namespace {

constexpr uint8_t kCmdSYN = 0, kCmdFIN = 1, kCmdPSH = 2, kCmdNOP = 3, kCmdUPD = 4;
constexpr size_t kHeaderSize = 8;
// Larger writes are split at this size, which also keeps each length within the 16-bit header
// field.
constexpr size_t kMaxFrameSize = 32768;
// Version 2 flow control: the window a peer assumes before its first update, and the window
// this side announces.
constexpr uint32_t kInitialPeerWindow = 262144;
constexpr uint32_t kStreamWindow = 65536;

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t LE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

class SmuxSession final : public FrameSession {
 public:
  // A server starts with version 0, meaning not yet known, until ReadFrame adopts the peer's.
  SmuxSession(adapter::StreamPtr conn, bool client, uint8_t version)
      : FrameSession(std::move(conn), client), version_(client ? version : 0) {
    // AppendOpenLocked adds 2 before using the number, so a client's first stream is 3 and a
    // server's is 2.
    next_id_ = client ? 1 : 0;
  }

 protected:
  void AppendHeader(uint8_t cmd, uint32_t id, std::span<const uint8_t> payload) {
    auto& out = OutLocked();
    size_t at = out.size();
    out.resize(at + kHeaderSize);
    out[at] = version_;
    out[at + 1] = cmd;
    PutLE16(&out[at + 2], static_cast<uint16_t>(payload.size()));
    PutLE32(&out[at + 4], id);
    out.insert(out.end(), payload.begin(), payload.end());
  }

  asio::awaitable<Status> ReadFrame() override {
    uint8_t h[kHeaderSize];
    auto st = co_await ReadExact(h);
    if (!st.ok()) co_return st;
    uint8_t version = h[0], cmd = h[1];
    size_t len = size_t{h[2]} | size_t{h[3]} << 8;
    uint32_t id = LE32(h + 4);
    {
      std::lock_guard lock(mu_);
      // A server speaks the version of the first frame it reads.
      if (version_ == 0 && (version == 1 || version == 2)) version_ = version;
      if (version != version_) co_return Error::New("smux: invalid protocol");
    }
    switch (cmd) {
      case kCmdSYN: {
        std::lock_guard lock(mu_);
        // A SYN for an ID already in use changes nothing.
        if (!FindLocked(id) && !AddRemoteLocked(id)) {
          // Backlog full: refuse the stream.
          AppendHeader(kCmdFIN, id, {});
          KickWriterLocked();
        }
        break;
      }
      case kCmdFIN: {
        std::lock_guard lock(mu_);
        if (auto s = FindLocked(id)) {
          s->remote_fin = true;
          WakeReaderLocked(*s);
        }
        break;
      }
      case kCmdPSH: {
        if (len == 0) break;
        // The payload is read before taking mu_, as the lock must not be held while the coroutine
        // is suspended. It is read even for an unknown stream and then dropped, so that the next
        // header starts in the right place.
        std::vector<uint8_t> data(len);
        st = co_await ReadExact(data);
        if (!st.ok()) co_return st;
        std::lock_guard lock(mu_);
        if (auto s = FindLocked(id)) DeliverLocked(*s, std::move(data));
        co_return Ok();
      }
      case kCmdNOP:
        break;
      case kCmdUPD: {
        if (version != 2 || len != 8) co_return Error::New("smux: invalid protocol");
        uint8_t p[8];
        st = co_await ReadExact(p);
        if (!st.ok()) co_return st;
        std::lock_guard lock(mu_);
        if (auto s = FindLocked(id)) {
          // Both values replace the old ones: the first is a running total, not an increment.
          s->peer_consumed = LE32(p);
          s->peer_window = LE32(p + 4);
          WakeWriterLocked(*s);
        }
        co_return Ok();
      }
      default:
        co_return Error::New("smux: invalid protocol");
    }
    // SYN, FIN and NOP carry no payload; skip any.
    co_return co_await Discard(len);
  }

  void InitStreamLocked(StreamState& st) override { st.peer_window = kInitialPeerWindow; }
  // Stops a client after ID 0xfffffffd and a server after 0xfffffffe, before the addition could
  // wrap round to IDs used earlier.
  bool IdsLeftLocked() const override { return next_id_ < 0xfffffffdu; }

  void AppendOpenLocked(StreamState& st) override {
    next_id_ += 2;
    st.id = next_id_;
    AppendHeader(kCmdSYN, st.id, {});
  }

  // Splits 70000 bytes into frames of 32768, 32768 and 4464, and counts them for
  // SendAllowanceLocked.
  void AppendDataLocked(StreamState& st, std::span<const uint8_t> data) override {
    while (!data.empty()) {
      size_t n = std::min(data.size(), kMaxFrameSize);
      AppendHeader(kCmdPSH, st.id, data.first(n));
      data = data.subspan(n);
      st.num_written += static_cast<uint32_t>(n);
    }
  }

  void AppendFinLocked(StreamState& st) override { AppendHeader(kCmdFIN, st.id, {}); }

  size_t SendAllowanceLocked(StreamState& st) override {
    if (version_ != 2) return SIZE_MAX;
    // Both totals wrap at 32 bits, and the unsigned difference survives that: 10 written against
    // 0xfffffff0 consumed is 26 in flight.
    int64_t inflight = static_cast<int32_t>(st.num_written - st.peer_consumed);
    // A window of 65536 with 100000 bytes in flight is negative, so the allowance is 0 until an
    // update arrives.
    int64_t win = int64_t{st.peer_window} - inflight;
    return win > 0 ? static_cast<size_t>(win) : 0;
  }

  void OnConsumedLocked(StreamState& st, size_t n) override {
    if (version_ != 2 || st.closed) return;
    st.num_read += static_cast<uint32_t>(n);
    st.incr += static_cast<uint32_t>(n);
    // The first read is reported at once, so the peer soon replaces its assumed window with the
    // announced one. After that an update goes out for each 32768 bytes or more consumed, not for
    // each read.
    if (st.incr >= kStreamWindow / 2 || st.num_read == n) {
      uint8_t p[8];
      PutLE32(p, st.num_read);
      PutLE32(p + 4, kStreamWindow);
      AppendHeader(kCmdUPD, st.id, p);
      st.incr = 0;
    }
  }

 private:
  uint8_t version_;
};

}  // namespace

SessionPtr NewSmuxSession(adapter::StreamPtr conn, bool client, uint8_t version) {
  auto session = std::make_shared<SmuxSession>(std::move(conn), client, version);
  // Started after construction is complete, so the session's tasks can reach the overrides of this
  // class.
  session->Start();
  return session;
}

}  // namespace tarvex::common::mux::internal
