#include "tarvex/outbound/dns/dns.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/context.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/start_up.h"
#include "tarvex/dns/message/types.h"

namespace tarvex::outbound::dns {
namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

asio::awaitable<Status> ReadFull(adapter::Stream& stream, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await stream.ReadSome(buf.subspan(got));
    if (!n.ok()) co_return n.error();
    got += *n;
  }
  co_return Ok();
}

// Each query gets its own context holding its own copy of the metadata, so that what the DNS
// router writes into it for one query is seen by no other.
Context QueryContext(const Context& ctx, const adapter::InboundContext& metadata) {
  return adapter::WithContext(ctx, std::make_shared<adapter::InboundContext>(metadata));
}

// Queries of one connection that are being answered. The reader waits while too many are, so
// a client that sends queries faster than they are resolved cannot pile up tasks without bound.
// Used on the connection's strand only; one waiter at a time (the reader).
class InFlight {
 public:
  explicit InFlight(Strand strand) : timer_(std::move(strand)) {}
  void Add() { ++count_; }
  void Done() {
    --count_;
    timer_.cancel();
  }
  // Waits until at most `limit` remain, or until `deadline`.
  asio::awaitable<void> WaitAtMost(size_t limit,
                                   Clock::time_point deadline = Clock::time_point::max()) {
    while (count_ > limit && Clock::now() < deadline) {
      timer_.expires_at(deadline);
      (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  asio::steady_timer timer_;
  size_t count_ = 0;
};

constexpr size_t kMaxQueriesInFlight = 64;
constexpr std::chrono::seconds kAnswerGrace{10};

// Marks a query's task done however it ends.
template <class State>
struct DoneOnExit {
  std::shared_ptr<State> state;
  ~DoneOnExit() { state->in_flight.Done(); }
};

// ---------------------------------------------------------------------------------------------
// Streams.

// Answer tasks finish in any order; a connection takes one writer at a time, so their frames
// go through one queue drained by whichever task finds it idle. Used on the strand only.
struct StreamState {
  explicit StreamState(Strand strand) : in_flight(std::move(strand)) {}
  adapter::StreamPtr conn;
  InFlight in_flight;
  std::deque<std::vector<uint8_t>> queue;
  bool writing = false;
};

asio::awaitable<void> WriteFrame(std::shared_ptr<StreamState> state, std::vector<uint8_t> frame) {
  state->queue.push_back(std::move(frame));
  if (state->writing) co_return;
  state->writing = true;
  while (!state->queue.empty()) {
    std::vector<uint8_t> next = std::move(state->queue.front());
    state->queue.pop_front();
    // A failed write loses only this answer; the reader notices a broken connection itself.
    (void)co_await state->conn->Write(next);
  }
  state->writing = false;
}

asio::awaitable<void> AnswerStreamQuery(Context ctx, adapter::Router* router,
                                        std::shared_ptr<StreamState> state,
                                        std::shared_ptr<const adapter::InboundContext> metadata,
                                        tarvex::dns::message::Message query) {
  DoneOnExit<StreamState> done{state};
  auto answer =
      co_await router->Exchange(QueryContext(ctx, *metadata),
                                std::make_shared<tarvex::dns::message::Message>(std::move(query)));
  if (!answer.ok() || *answer == nullptr) co_return;
  auto packed = PackTruncated(**answer, DNS::kMaxStreamMessage);
  if (!packed.ok()) co_return;
  std::vector<uint8_t> frame(2 + packed->size());
  frame[0] = static_cast<uint8_t>(packed->size() >> 8);
  frame[1] = static_cast<uint8_t>(packed->size());
  std::copy(packed->begin(), packed->end(), frame.begin() + 2);
  co_await WriteFrame(std::move(state), std::move(frame));
}

asio::awaitable<Status> ServeStream(Strand strand, Context ctx, adapter::Router* router,
                                    adapter::StreamPtr conn, adapter::InboundContext metadata) {
  metadata.destination = {};
  auto shared_metadata = std::make_shared<const adapter::InboundContext>(std::move(metadata));
  // Answers still being resolved when the stream ends have nowhere to go: cancel them.
  auto [tasks_ctx, cancel_tasks] = WithCancel(ctx);
  struct Cleanup {
    adapter::StreamPtr conn;
    CancelFunc cancel;
    ~Cleanup() {
      cancel();
      conn->Close();
    }
  } cleanup{conn, cancel_tasks};

  auto state = std::make_shared<StreamState>(strand);
  state->conn = conn;
  uint8_t length_field[2];
  for (;;) {
    co_await state->in_flight.WaitAtMost(kMaxQueriesInFlight - 1);
    Status read = co_await ReadFull(*conn, length_field);
    if (!read.ok()) {
      // A client that ends its sending side after its last query still gets the answers (for
      // a while: one that never reads them must not hold the connection).
      if (read.error().Is(adapter::ErrEOF())) {
        co_await state->in_flight.WaitAtMost(0, Clock::now() + kAnswerGrace);
      }
      co_return read;
    }
    const size_t length = (size_t{length_field[0]} << 8) | length_field[1];
    if (length == 0)
      co_return tarvex::dns::message::RcodeError(tarvex::dns::message::kRcodeFormatError);
    std::vector<uint8_t> message(length);
    read = co_await ReadFull(*conn, message);
    if (!read.ok()) co_return read;
    auto query = tarvex::dns::message::Unpack(message);
    if (!query.ok()) co_return query.error();
    state->in_flight.Add();
    asio::co_spawn(strand,
                   AnswerStreamQuery(tasks_ctx, router, state, shared_metadata, std::move(*query)),
                   asio::detached);
  }
}

// ---------------------------------------------------------------------------------------------
// Packet connections.

struct PacketState {
  explicit PacketState(Strand strand) : timer(strand), in_flight(strand) {}

  // The first failure wins; it cancels the connection's context, which closes the connection.
  void Fail(Error error) {
    if (!failure) failure = std::move(error);
    cancel();
  }
  void Refresh() { last_activity = Clock::now(); }

  adapter::PacketConnPtr conn;
  CancelFunc cancel;
  std::optional<Error> failure;
  Clock::time_point last_activity = Clock::now();
  asio::steady_timer timer;
  bool stopped = false;
  InFlight in_flight;
  // Answers waiting for the connection's one writer.
  std::deque<std::pair<std::vector<uint8_t>, Destination>> queue;
  bool writing = false;
};

asio::awaitable<void> WatchIdle(std::shared_ptr<PacketState> state, Clock::duration timeout) {
  while (!state->stopped) {
    state->timer.expires_at(state->last_activity + timeout);
    (void)co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->stopped) co_return;
    if (Clock::now() >= state->last_activity + timeout) {
      state->Fail(ErrDeadlineExceeded());
      co_return;
    }
  }
}

asio::awaitable<void> WriteDatagram(std::shared_ptr<PacketState> state,
                                    std::vector<uint8_t> datagram, Destination to) {
  state->queue.emplace_back(std::move(datagram), std::move(to));
  if (state->writing) co_return;
  state->writing = true;
  while (!state->queue.empty()) {
    auto next = std::move(state->queue.front());
    state->queue.pop_front();
    Status written = co_await state->conn->WriteTo(next.first, next.second);
    if (!written.ok()) {
      state->Fail(written.error());
      state->queue.clear();
    }
  }
  state->writing = false;
}

asio::awaitable<void> AnswerDatagram(Context ctx, adapter::Router* router,
                                     std::shared_ptr<PacketState> state,
                                     std::shared_ptr<const adapter::InboundContext> metadata,
                                     tarvex::dns::message::Message query, Destination source) {
  DoneOnExit<PacketState> done{state};
  const size_t limit = UdpAnswerLimit(query);
  auto answer =
      co_await router->Exchange(QueryContext(ctx, *metadata),
                                std::make_shared<tarvex::dns::message::Message>(std::move(query)));
  if (state->failure) co_return;
  if (!answer.ok()) {
    state->Fail(answer.error());
    co_return;
  }
  if (*answer == nullptr) {
    state->Fail(Error::New("dns: exchange returned no message"));
    co_return;
  }
  state->Refresh();
  auto packed = PackTruncated(**answer, limit);
  if (!packed.ok()) {
    state->Fail(packed.error());
    co_return;
  }
  co_await WriteDatagram(std::move(state), std::move(*packed), std::move(source));
}

std::vector<std::function<void(int64_t)>> CollectReadCounters(adapter::PacketConn* conn) {
  std::vector<std::function<void(int64_t)>> counters;
  for (adapter::PacketConn* layer = conn; layer != nullptr; layer = layer->Lower()) {
    if (auto* counting = dynamic_cast<PacketReadCounting*>(layer)) {
      for (auto& counter : counting->ReadCounters()) {
        if (counter) counters.push_back(std::move(counter));
      }
    }
  }
  return counters;
}

asio::awaitable<Status> ServePacket(Strand strand, Context ctx, adapter::Router* router,
                                    adapter::PacketConnPtr conn, adapter::InboundContext metadata,
                                    Clock::duration idle_timeout) {
  metadata.destination = {};
  auto shared_metadata = std::make_shared<const adapter::InboundContext>(std::move(metadata));
  auto counters = CollectReadCounters(conn.get());

  auto state = std::make_shared<PacketState>(strand);
  state->conn = conn;
  auto [conn_ctx, cancel] = WithCancel(ctx);
  state->cancel = cancel;
  // Whatever ends the connection's context (a failure, the idle time-out, the caller) closes
  // the connection, which ends a pending read.
  auto close_on_done = conn_ctx.OnDone([conn] { conn->Close(); });
  asio::co_spawn(strand, WatchIdle(state, idle_timeout), asio::detached);

  // Held datagrams come first: the wrappers that hold them hand them out before reading on.
  std::vector<uint8_t> buf(DNS::kPacketBufferSize);
  for (;;) {
    co_await state->in_flight.WaitAtMost(kMaxQueriesInFlight - 1);
    auto read = co_await conn->ReadFrom(buf);
    if (!read.ok()) {
      state->Fail(ctx.Done() ? ctx.Err() : read.error());
      break;
    }
    const size_t n = read->first;
    for (const auto& counter : counters) counter(static_cast<int64_t>(n));
    auto query = tarvex::dns::message::Unpack(std::span<const uint8_t>(buf.data(), n));
    if (!query.ok()) {
      state->Fail(query.error());
      break;
    }
    state->Refresh();
    state->in_flight.Add();
    asio::co_spawn(strand,
                   AnswerDatagram(conn_ctx, router, state, shared_metadata, std::move(*query),
                                  std::move(read->second)),
                   asio::detached);
  }
  state->stopped = true;
  state->timer.cancel();
  cancel();
  conn->Close();
  co_return *state->failure;
}

}  // namespace

DNS::DNS(adapter::Router* router, std::string tag)
    : OutboundAdapter("dns", {"tcp", "udp"}, router, nullptr, std::move(tag), {}) {}

asio::awaitable<Result<adapter::StreamPtr>> DNS::DialContext(Context, std::string_view,
                                                             Destination) {
  co_return ErrInvalidArgument();
}

asio::awaitable<Result<adapter::PacketConnPtr>> DNS::ListenPacket(Context, Destination) {
  co_return ErrInvalidArgument();
}

asio::awaitable<Status> DNS::NewConnection(Context ctx, adapter::StreamPtr conn,
                                           adapter::InboundContext metadata) {
  if (router() == nullptr) {
    conn->Close();
    co_return Error::New("dns outbound without a router");
  }
  // The answer tasks share the connection's writer state; one strand keeps them in turn.
  Strand strand = asio::make_strand(conn->GetExecutor());
  co_return co_await asio::co_spawn(
      strand, ServeStream(strand, std::move(ctx), router(), std::move(conn), std::move(metadata)),
      asio::use_awaitable);
}

asio::awaitable<Status> DNS::NewPacketConnection(Context ctx, adapter::PacketConnPtr conn,
                                                 adapter::InboundContext metadata) {
  if (router() == nullptr) {
    conn->Close();
    co_return Error::New("dns outbound without a router");
  }
  Strand strand = asio::make_strand(conn->GetExecutor());
  co_return co_await asio::co_spawn(strand,
                                    ServePacket(strand, std::move(ctx), router(), std::move(conn),
                                                std::move(metadata), idle_timeout_),
                                    asio::use_awaitable);
}

size_t UdpAnswerLimit(const tarvex::dns::message::Message& query) {
  size_t limit = DNS::kMinUdpSize;
  if (const tarvex::dns::message::ResourceRecord* opt = query.Opt()) {
    limit = std::max<size_t>(limit, opt->dns_class);
  }
  return limit;
}

Result<std::vector<uint8_t>> PackTruncated(tarvex::dns::message::Message msg, size_t limit) {
  TVX_ASSIGN_OR_RETURN(auto packed, tarvex::dns::message::Pack(msg));
  if (packed.size() <= limit) return packed;

  // Records in the order they are dropped from the back: answer, authority, additional.
  std::optional<tarvex::dns::message::ResourceRecord> opt;
  std::vector<tarvex::dns::message::ResourceRecord> additionals;
  for (auto& record : msg.additionals) {
    if (!opt && std::holds_alternative<tarvex::dns::message::OPT>(record.data)) {
      opt = std::move(record);
    } else {
      additionals.push_back(std::move(record));
    }
  }
  const size_t answers = msg.answers.size();
  const size_t authorities = msg.authorities.size();
  const size_t total = answers + authorities + additionals.size();
  auto pack_first = [&](size_t keep) -> Result<std::vector<uint8_t>> {
    tarvex::dns::message::Message candidate;
    candidate.id = msg.id;
    candidate.qr = msg.qr;
    candidate.opcode = msg.opcode;
    candidate.aa = msg.aa;
    candidate.tc = true;
    candidate.rd = msg.rd;
    candidate.ra = msg.ra;
    candidate.z = msg.z;
    candidate.ad = msg.ad;
    candidate.cd = msg.cd;
    candidate.rcode = msg.rcode;
    candidate.questions = msg.questions;
    for (size_t i = 0; i < keep; ++i) {
      if (i < answers) {
        candidate.answers.push_back(msg.answers[i]);
      } else if (i < answers + authorities) {
        candidate.authorities.push_back(msg.authorities[i - answers]);
      } else {
        candidate.additionals.push_back(additionals[i - answers - authorities]);
      }
    }
    if (opt) candidate.additionals.push_back(*opt);
    return tarvex::dns::message::Pack(candidate);
  };

  // The packed size grows with every record kept, so the longest prefix that fits is found by
  // bisection: a few packs even for answers of thousands of records.
  TVX_ASSIGN_OR_RETURN(auto best, pack_first(0));
  if (best.size() > limit) {
    return Error::New("dns: message does not fit " + std::to_string(limit) + " bytes");
  }
  size_t low = 0;       // fits
  size_t high = total;  // does not fit (the whole message was too long)
  while (high - low > 1) {
    const size_t mid = low + (high - low) / 2;
    TVX_ASSIGN_OR_RETURN(auto candidate, pack_first(mid));
    if (candidate.size() <= limit) {
      low = mid;
      best = std::move(candidate);
    } else {
      high = mid;
    }
  }
  return best;
}

TVX_START_UP void RegisterDNS() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register("dns", [](const BuildArgs& args) -> Result<adapter::OutboundPtr> {
      return adapter::OutboundPtr(std::make_shared<DNS>(args.router, args.tag));
    });
  });
}

}  // namespace tarvex::outbound::dns
