#pragma once

// Test support for the Vision flow (header-only; tests only): a VLESS server with the Vision
// flow on loopback behind our TLS server, a TCP tap that keeps the bytes of both directions,
// and a stream wrapper that keeps what was read and written through it.
//
// The server undoes the client's frames by hand (it shares no frame code with the client) and
// relays to the destination of the request. Toward the client it pads what the destination
// sends: the first answer of a TLS 1.3 ServerHello in a frame of command 0, and the first read
// holding an application data record after it in a frame of command 2, after which it writes
// the raw socket; anything else that is not TLS 1.3 in a frame of command 1, then unframed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "tarvex/adapter/io.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/packetencoding/packetencoding.h"
#include "tarvex/common/tls/server.h"
#include "tarvex/common/tls/tls_test_support.h"
#include "tarvex/outbound/vless/packet.h"
#include "tarvex/outbound/vless/vision.h"
#include "tarvex/testing/bytes_test_support.h"
#include "tarvex/testing/loopback_test_support.h"

namespace tarvex::outbound::vless::testing {

namespace asio = boost::asio;

using tarvex::testing::Bytes;

// What the server saw of one connection.
struct VisionSeen {
  std::vector<uint8_t> request;      // the request up to the end of the address
  std::vector<uint8_t> first_frame;  // UUID, header, content and padding of the first frame
  std::vector<int> commands;         // of the client's frames
  bool client_direct = false;        // bytes came on the raw socket
  bool client_ended = false;         // the client half-closed cleanly (after its frames)
  std::vector<int> sent_commands;    // of the server's frames
};

class VisionServer {
 public:
  // kRelay relays; the other scripts answer the request with a broken frame and close:
  // an unknown command (7), or a frame of 1000 content bytes of which 10 come; or
  // kDirectLeftovers goes direct at once, leaving bytes in the client's outer TLS connection:
  // one TLS write of a command 2 frame ("hello") followed by "EXTRA", then "RAW" on the socket.
  enum class Script { kRelay, kUnknownCommand, kTruncatedFrame, kDirectLeftovers };

  VisionServer(const common::tls::testing::TestPKI& pki, UUID user, Script script = Script::kRelay)
      : user_(user), script_(script) {
    auto config = common::tls::NewSTDServer(Context(), nullptr, pki.ServerOptions());
    EXPECT_TRUE(config.ok());
    if (config.ok()) config_ = config.value();
    auto listener =
        adapter::TcpListener::Listen(io_.get_executor(), Destination(IPAddr::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(listener.ok());
    if (!listener.ok()) return;
    listener_ = listener.value();
    port_ = listener_->LocalAddr().port;
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~VisionServer() {
    if (listener_) listener_->Close();
    asio::post(io_, [this] { io_.stop(); });
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  std::vector<VisionSeen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto conn = co_await listener_->Accept();
      if (!conn.ok()) co_return;
      auto handle = [this, conn = conn.value()]() -> asio::awaitable<void> {
        co_await Handle(conn);
      };
      asio::co_spawn(conn.value()->GetExecutor(), std::move(handle), asio::detached);
    }
  }

  void Record(size_t index, const std::function<void(VisionSeen&)>& fn) {
    std::lock_guard lock(mu_);
    fn(seen_[index]);
  }

  static asio::awaitable<bool> Read(adapter::Stream& s, std::vector<uint8_t>& into, size_t n) {
    size_t old = into.size();
    into.resize(old + n);
    if (n == 0) co_return true;
    auto st = co_await adapter::ReadFull(s, std::span<uint8_t>(into).subspan(old));
    co_return st.ok();
  }

  asio::awaitable<void> Handle(adapter::StreamPtr conn) {
    auto tls_conn = co_await common::tls::ServerHandshake(Context(), conn, config_);
    if (!tls_conn.ok()) co_return;
    adapter::StreamPtr outer = tls_conn.value();
    size_t index;
    {
      std::lock_guard lock(mu_);
      index = seen_.size();
      seen_.emplace_back();
    }
    std::vector<uint8_t> request;
    if (!co_await Read(*outer, request, 18)) co_return;
    if (!co_await Read(*outer, request, request[17] + 1 + 2 + 1)) co_return;
    uint8_t type = request.back();
    size_t address = type == 1 ? 4 : type == 3 ? 16 : 0;
    if (type == 2) {
      if (!co_await Read(*outer, request, 1)) co_return;
      address = request.back();
    }
    if (!co_await Read(*outer, request, address)) co_return;
    Record(index, [&](VisionSeen& s) { s.request = request; });
    uint8_t command = request[18 + request[17]];
    auto parsed = common::packetencoding::ParsePortAddress(
        std::span<const uint8_t>(request).subspan(19 + request[17]));
    if (!parsed.ok() || !parsed.value()) co_return;
    Destination destination = parsed.value()->first;

    std::vector<uint8_t> answer = {0, 0};
    if (script_ != Script::kRelay || command != kCommandTCP) {
      // Only the client's first frame is taken (plain UDP requests have none).
      if (command != kCommandUDP) co_await ReadFirstFrame(index, *outer);
      if (script_ != Script::kRelay) {
        answer.insert(answer.end(), user_.begin(), user_.end());
        if (script_ == Script::kUnknownCommand) {
          answer.insert(answer.end(), {7, 0, 1, 0, 0, 'x'});
        } else if (script_ == Script::kTruncatedFrame) {
          answer.insert(answer.end(), {0, 0x03, 0xe8, 0, 0});
          answer.insert(answer.end(), 10, 'y');
        } else {
          answer.insert(answer.end(), {2, 0, 5, 0, 3, 'h', 'e', 'l', 'l', 'o', 0, 0, 0});
          answer.insert(answer.end(), {'E', 'X', 'T', 'R', 'A'});
        }
        (void)co_await outer->Write(answer);
        if (script_ == Script::kDirectLeftovers) {
          auto* raw = dynamic_cast<common::tls::RawAccess*>(outer.get());
          (void)co_await raw->FlushOutput();
          (void)co_await outer->Lower()->Write(Bytes("RAW"));
          (void)co_await outer->Lower()->CloseWrite();
        } else {
          (void)co_await outer->CloseWrite();
        }
        // Until the client gives up, so that nothing it sent is left unread (a reset).
        std::vector<uint8_t> sink(1024);
        while ((co_await outer->ReadSome(sink)).ok()) {
        }
      }
      outer->Close();
      co_return;
    }
    auto origin = co_await adapter::DialTcp(outer->GetExecutor(), destination);
    if (!origin.ok()) {
      outer->Close();
      co_return;
    }
    adapter::StreamPtr target = origin.value();
    if (!(co_await outer->Write(answer)).ok()) co_return;
    using namespace asio::experimental::awaitable_operators;  // NOLINT
    co_await (Up(index, outer, target) && Down(index, outer, target));
    outer->Close();
    target->Close();
  }

  asio::awaitable<void> ReadFirstFrame(size_t index, adapter::Stream& outer) {
    std::vector<uint8_t> frame;
    if (!co_await Read(outer, frame, 16 + 5)) co_return;
    size_t rest = (size_t{frame[17]} << 8 | frame[18]) + (size_t{frame[19]} << 8 | frame[20]);
    if (!co_await Read(outer, frame, rest)) co_return;
    Record(index, [&](VisionSeen& s) {
      s.commands.push_back(frame[16]);
      s.first_frame = frame;
    });
  }

  // Client to destination: undoes the frames by hand.
  asio::awaitable<void> Up(size_t index, adapter::StreamPtr outer, adapter::StreamPtr target) {
    auto* raw = dynamic_cast<common::tls::RawAccess*>(outer.get());
    std::vector<uint8_t> head;
    bool ok = co_await Read(*outer, head, 16);
    adapter::Stream* source = outer.get();
    if (ok) {
      for (bool first = true;; first = false) {
        std::vector<uint8_t> frame = first ? head : std::vector<uint8_t>();
        size_t start = frame.size();
        if (!co_await Read(*outer, frame, 5)) {
          ok = false;
          break;
        }
        int cmd = frame[start];
        size_t content = size_t{frame[start + 1]} << 8 | frame[start + 2];
        size_t padding = size_t{frame[start + 3]} << 8 | frame[start + 4];
        if (!co_await Read(*outer, frame, content + padding)) {
          ok = false;
          break;
        }
        Record(index, [&](VisionSeen& s) {
          s.commands.push_back(cmd);
          if (first) s.first_frame = frame;
        });
        if (content > 0 &&
            !(co_await target->Write(std::span<const uint8_t>(frame).subspan(start + 5, content)))
                 .ok()) {
          ok = false;
          break;
        }
        if (cmd == kVisionContinue) continue;
        if (cmd == kVisionDirect) {
          auto held = raw->TakeBufferedInput();
          if (!held.empty()) (void)co_await target->Write(held);
          source = outer->Lower();
          Record(index, [](VisionSeen& s) { s.client_direct = true; });
        }
        break;
      }
    }
    std::vector<uint8_t> buf(32 * 1024);
    while (ok) {
      auto n = co_await source->ReadSome(buf);
      if (!n.ok()) {
        bool eof = n.error().Is(adapter::ErrEOF());
        Record(index, [&](VisionSeen& s) { s.client_ended = eof; });
        break;
      }
      if (!(co_await target->Write(std::span<const uint8_t>(buf).first(*n))).ok()) break;
    }
    (void)co_await target->CloseWrite();
  }

  // Destination to client: pads what the destination sends.
  asio::awaitable<void> Down(size_t index, adapter::StreamPtr outer, adapter::StreamPtr target) {
    auto* raw = dynamic_cast<common::tls::RawAccess*>(outer.get());
    std::vector<uint8_t> buf(32 * 1024);
    enum { kPadding, kPlain, kDirect } mode = kPadding;
    bool tls13 = false;
    bool first = true;
    for (;;) {
      auto n = co_await target->ReadSome(buf);
      if (!n.ok()) break;
      auto data = std::span<const uint8_t>(buf).first(*n);
      if (mode == kDirect) {
        if (!(co_await outer->Lower()->Write(data)).ok()) break;
        continue;
      }
      if (mode == kPlain) {
        if (!(co_await outer->Write(data)).ok()) break;
        continue;
      }
      int cmd = kVisionContinue;
      if (first && InspectServerHello(data) == ServerHello::kTLS13) tls13 = true;
      if (!tls13) {
        cmd = kVisionEnd;
      } else if (!first && HoldsApplicationData(data)) {
        cmd = kVisionDirect;
      }
      std::vector<uint8_t> frame;
      if (first) frame.assign(user_.begin(), user_.end());
      first = false;
      // Frames of at most 8000 content bytes, each with 37 bytes of padding.
      while (!data.empty()) {
        auto part = data.first(std::min<size_t>(data.size(), 8000));
        data = data.subspan(part.size());
        uint8_t c = data.empty() ? static_cast<uint8_t>(cmd) : kVisionContinue;
        frame.insert(frame.end(), {c, static_cast<uint8_t>(part.size() >> 8),
                                   static_cast<uint8_t>(part.size()), 0, 37});
        frame.insert(frame.end(), part.begin(), part.end());
        frame.insert(frame.end(), 37, 0xee);
      }
      Record(index, [&](VisionSeen& s) { s.sent_commands.push_back(cmd); });
      if (!(co_await outer->Write(frame)).ok()) break;
      if (cmd == kVisionDirect) {
        if (!(co_await raw->FlushOutput()).ok()) break;
        mode = kDirect;
      } else if (cmd == kVisionEnd) {
        mode = kPlain;
      }
    }
    if (mode == kDirect) {
      (void)co_await outer->Lower()->CloseWrite();
    } else {
      (void)co_await outer->CloseWrite();
    }
  }

  UUID user_;
  Script script_;
  common::tls::ServerConfigPtr config_;
  asio::io_context io_;
  std::shared_ptr<adapter::TcpListener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<VisionSeen> seen_;
};

using tarvex::testing::ListenLoopback;

// Forwards one connection at a time from its port to `target` and keeps the bytes of both
// directions.
class WireTap {
 public:
  explicit WireTap(uint16_t target) : target_(target) {
    fd_ = ListenLoopback(port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~WireTap() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::vector<uint8_t> up() const {
    std::lock_guard lock(mu_);
    return up_;
  }
  std::vector<uint8_t> down() const {
    std::lock_guard lock(mu_);
    return down_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(target_);
      if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(s);
        close(c);
        continue;
      }
      std::thread up([&] { Pump(c, s, up_); });
      Pump(s, c, down_);
      up.join();
      close(s);
      close(c);
    }
  }
  void Pump(int from, int to, std::vector<uint8_t>& keep) {
    uint8_t buf[16384];
    for (;;) {
      ssize_t n = read(from, buf, sizeof(buf));
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        keep.insert(keep.end(), buf, buf + n);
      }
      if (write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    shutdown(to, SHUT_WR);
  }

  uint16_t target_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<uint8_t> up_;
  std::vector<uint8_t> down_;
};

// Passes everything to `inner` and keeps the bytes read and written.
class RecordingStream final : public adapter::Stream {
 public:
  explicit RecordingStream(adapter::StreamPtr inner) : inner_(std::move(inner)) {}

  adapter::Executor GetExecutor() override { return inner_->GetExecutor(); }
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    auto n = co_await inner_->ReadSome(buf);
    if (n.ok()) read.insert(read.end(), buf.begin(), buf.begin() + *n);
    co_return n;
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    written.insert(written.end(), buf.begin(), buf.end());
    co_return co_await inner_->Write(buf);
  }
  asio::awaitable<Status> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  adapter::Stream* Lower() override { return inner_.get(); }

  std::vector<uint8_t> read;
  std::vector<uint8_t> written;

 private:
  adapter::StreamPtr inner_;
};

// The length of the longest common suffix of `a` and `b`.
inline size_t CommonSuffix(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

}  // namespace tarvex::outbound::vless::testing
