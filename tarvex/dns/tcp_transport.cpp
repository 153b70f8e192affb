// DNS over TCP (RFC 7766): two-byte length, then the message; answered connections are kept.

#include <chrono>
#include <mutex>

#include "tarvex/common/context.h"
#include "tarvex/common/errors.h"
#include "tarvex/dns/internal/base.h"
#include "tarvex/dns/transports.h"

namespace tarvex::dns {
namespace {

using Clock = std::chrono::steady_clock;

// How many answered connections wait for the next query, and for how long.
constexpr size_t kMaxIdle = 4;
// Checked when a connection is taken, not by a timer, so an expired one stays open until a later
// TakeIdle, Reset or Close.
constexpr Clock::duration kIdleTimeout = std::chrono::seconds(20);

// Sends each query on its own connection, a kept one if possible, and keeps the connection only
// after a valid answer. The mutex guards the idle list, the generation and the closed flag; it is
// never held across a co_await or a stream's Close.
class TCPTransport final : public internal::TransportBase {
 public:
  TCPTransport(const TransportOptions& options, Destination server)
      : TransportBase(options), server_(std::move(server)) {}
  ~TCPTransport() override { DropIdle(/*close=*/true); }

  Status Close() override {
    DropIdle(/*close=*/true);
    return Ok();
  }

  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, DNSMessagePtr message) override {
    if (!message) co_return ErrInvalidArgument();
    message::Message query = *message;
    // The query goes out under a fresh random id; the caller's id is put back into the answer
    // before it is returned.
    query.id = internal::RandomId();
    auto packed = message::Pack(query);
    if (!packed.ok()) co_return packed.error();
    std::vector<uint8_t> frame(packed->size() + 2);
    // The length goes high byte first: 300 bytes is 0x012C, sent as 0x01 and 0x2C.
    frame[0] = static_cast<uint8_t>(packed->size() >> 8);
    frame[1] = static_cast<uint8_t>(packed->size());
    std::copy(packed->begin(), packed->end(), frame.begin() + 2);

    for (;;) {
      auto [conn, generation] = TakeIdle();
      bool reused = conn != nullptr;
      if (!reused) {
        {
          std::lock_guard lock(mu_);
          if (closed_) co_return adapter::ErrClosed();
          // Read before the dial, so that a Reset or Close during the dial makes the number
          // outdated and PutIdle closes the connection instead of keeping it.
          generation = generation_;
        }
        auto dialed = co_await dialer_->DialContext(ctx, "tcp", server_);
        if (!dialed.ok()) co_return dialed.error();
        conn = std::move(*dialed);
      }
      auto answer = co_await RoundTrip(ctx, conn, frame, query);
      if (answer.ok()) {
        PutIdle(std::move(conn), generation);
        answer->id = message->id;
        co_return std::make_shared<message::Message>(std::move(*answer));
      }
      conn->Close();
      // The context's end closes the stream, so the stream error is only a consequence; the
      // context's own error is reported.
      if (ctx.Done()) co_return ctx.Err();
      // A kept connection may have been closed by the server meanwhile: try once afresh.
      if (!reused) co_return answer.error();
    }
  }

  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string, uint8_t) override {
    co_return ErrInvalidArgument();
  }
  bool Raw() const override { return true; }
  void Reset() override { DropIdle(/*close=*/false); }
  Status Start() override { return Ok(); }

 private:
  struct Idle {
    adapter::StreamPtr conn;
    Clock::time_point since;
  };

  asio::awaitable<Result<message::Message>> RoundTrip(const Context& ctx, adapter::StreamPtr conn,
                                                      const std::vector<uint8_t>& frame,
                                                      const message::Message& query) {
    // Closing the stream when the context ends makes a pending read or write return. The callback
    // holds its own reference to the stream.
    auto closer = ctx.OnDone([conn] { conn->Close(); });
    Status written = co_await conn->Write(frame);
    if (!written.ok()) co_return written.error();
    uint8_t head[2];
    Status read = co_await internal::ReadFull(*conn, head);
    if (!read.ok()) co_return read.error();
    size_t size = (size_t{head[0]} << 8) | head[1];
    std::vector<uint8_t> body(size);
    read = co_await internal::ReadFull(*conn, body);
    if (!read.ok()) co_return read.error();
    auto answer = message::Unpack(body);
    if (!answer.ok()) co_return answer.error();
    // A well-formed message that does not answer this query is an error too, and the caller then
    // closes the connection, since its stream may be out of step.
    if (!internal::Answers(query, *answer)) co_return Error::New("dns: unexpected response");
    co_return answer;
  }

  std::pair<adapter::StreamPtr, uint64_t> TakeIdle() {
    std::vector<adapter::StreamPtr> stale;
    std::pair<adapter::StreamPtr, uint64_t> out;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      while (!idle_.empty()) {
        // Newest first. Entries are added in time order, so if the last one has expired, all those
        // before it have too and the loop empties the list.
        Idle idle = std::move(idle_.back());
        idle_.pop_back();
        if (now - idle.since < kIdleTimeout) {
          out = {std::move(idle.conn), generation_};
          break;
        }
        stale.push_back(std::move(idle.conn));
      }
    }
    for (auto& conn : stale) conn->Close();
    return out;
  }

  void PutIdle(adapter::StreamPtr conn, uint64_t generation) {
    {
      std::lock_guard lock(mu_);
      // A connection taken under generation 3 is refused once a Reset has made it 4. A fifth
      // connection is refused while four are waiting.
      if (!closed_ && generation == generation_ && idle_.size() < kMaxIdle) {
        idle_.push_back(Idle{std::move(conn), Clock::now()});
        return;
      }
    }
    conn->Close();
  }

  // Closes the kept connections; connections in use are closed when their exchange ends.
  void DropIdle(bool close) {
    std::vector<Idle> idle;
    {
      std::lock_guard lock(mu_);
      // Close sets this for good; Reset leaves it alone, so later exchanges can dial again.
      if (close) closed_ = true;
      ++generation_;
      idle.swap(idle_);
    }
    for (auto& entry : idle) entry.conn->Close();
  }

  Destination server_;
  std::mutex mu_;
  std::vector<Idle> idle_;   // guarded by mu_
  uint64_t generation_ = 0;  // guarded by mu_; changes on Reset and Close
  bool closed_ = false;      // guarded by mu_
};

}  // namespace

std::shared_ptr<Transport> NewTCPTransport(const TransportOptions& options, Destination server) {
  return std::make_shared<TCPTransport>(options, std::move(server));
}

}  // namespace tarvex::dns
