/*
 * Carries many streams over a few multiplexed sessions. A dial goes through OpenStream, which gets
 * a session from Offer (a live one chosen by load, or a new one from OfferNew), opens a raw stream
 * on it, and wraps that stream with the real destination. `open_lock` is held over the whole
 * choice and dial, so callers arriving together do not each open a connection; `mu` guards only
 * the session list. Sessions are made on demand, and after a reset the next dial makes a new one.
 */
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/context.h"
#include "tarvex/common/mux/internal/choice.h"
#include "tarvex/common/mux/internal/protocol.h"
#include "tarvex/common/mux/internal/session.h"
#include "tarvex/common/mux/internal/streams.h"
#include "tarvex/common/mux/mux.h"
#include "tarvex/log/logger.h"

namespace tarvex::common::mux {

using internal::SessionPtr;

// Session connections are dialled to this fixed name and port; the real destination is handed to
// the stream wrapper instead.
Destination SessionDestination() {
  return Destination(std::string(kDestinationDomain), kDestinationPort);
}

// Captures the plain pointer, so the dialer must outlive the returned function and any client that
// holds it.
DialFunc DialFuncOf(adapter::Dialer* dialer) {
  return [dialer](Context ctx, std::string_view network,
                  Destination destination) -> asio::awaitable<Result<adapter::StreamPtr>> {
    return dialer->DialContext(std::move(ctx), network, std::move(destination));
  };
}

// Converts megabits to bytes per second: 1 Mbps becomes 125000, which passes the minimum of 65536,
// while 0 or a negative rate becomes 0 and is refused. Upload is checked first, so its error wins
// when both are bad.
Result<BrutalRates> CheckBrutal(const option::BrutalOptions& brutal) {
  // A negative rate is refused rather than taken as a huge unsigned one.
  BrutalRates rates;
  rates.send_bps = brutal.up_mbps < 0 ? 0 : uint64_t(brutal.up_mbps) * 125000;
  rates.receive_bps = brutal.down_mbps < 0 ? 0 : uint64_t(brutal.down_mbps) * 125000;
  if (rates.send_bps < 65536) return Error::New("brutal: invalid upload speed");
  if (rates.receive_bps < 65536) return Error::New("brutal: invalid download speed");
  return rates;
}

namespace {

// One holder at a time across coroutines on any executors.
class AsyncLock {
 public:
  // The channel holds a single token: Lock takes it out and Unlock puts it back. A waiter suspends
  // its coroutine instead of blocking a thread, so the lock can be held across a co_await.
  asio::awaitable<Status> Lock() {
    Channel* channel = nullptr;
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(mu_);
      // Created by the first caller, since the channel needs an executor and one is known only
      // inside a coroutine. `mu_` ensures that just one is made.
      if (!channel_) {
        channel_ = std::make_unique<Channel>(ex, 1);
        // Puts in the first token; without it the first Lock would wait forever.
        channel_->try_send(boost::system::error_code());
      }
      // Copied out so that `mu_` is released before the coroutine suspends. The channel is never
      // replaced, so the pointer stays valid as long as the lock object.
      channel = channel_.get();
    }
    auto [ec] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::FromCode(ec);
    co_return Ok();
  }
  // Only for a holder whose Lock succeeded: before the first Lock there is no channel to send to.
  void Unlock() { channel_->try_send(boost::system::error_code()); }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mu_;
  std::unique_ptr<Channel> channel_;
};

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
  DialFunc dial;
  std::shared_ptr<log::ContextLogger> logger;
  uint8_t protocol = internal::kProtocolSmux;
  internal::ChoiceOptions choice;
  bool padding = false;
  std::optional<BrutalRates> brutal;

  // Taken before `mu` when both are needed. It may be held across a co_await; `mu` must not be, as
  // the coroutine could resume on another thread.
  AsyncLock open_lock;
  mutable std::mutex mu;
  std::vector<SessionPtr> sessions;

  asio::awaitable<Result<adapter::StreamPtr>> OpenStream(Context ctx) {
    // Keeps this object alive while the coroutine is suspended, even if the client is destroyed
    // meanwhile.
    auto self = shared_from_this();
    Error last = Error::New("no session");
    // A chosen session may die before its stream opens; the second round then drops it from the
    // list and picks or dials another. A failed dial also uses up a round, and the last error is
    // the one returned.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto session = co_await Offer(ctx);
      if (!session.ok()) {
        last = session.error();
        continue;
      }
      auto stream = co_await (*session)->Open();
      if (!stream.ok()) {
        last = stream.error();
        continue;
      }
      co_return stream;
    }
    co_return last;
  }

  asio::awaitable<Result<SessionPtr>> Offer(const Context& ctx) {
    auto locked = co_await open_lock.Lock();
    if (!locked.ok()) co_return locked.error();
    // Declared only after Lock succeeded, so a failed Lock returns no token; the destructor gives
    // it back on every later exit.
    struct Unlock {
      AsyncLock& lock;
      ~Unlock() { lock.Unlock(); }
    } unlock{open_lock};
    {
      std::lock_guard lock(mu);
      // Done before the loads are collected, so closed sessions are not offered and each load has
      // the same index as its session.
      std::erase_if(sessions, [](const SessionPtr& s) { return s->IsClosed(); });
      std::vector<internal::SessionLoad> loads;
      loads.reserve(sessions.size());
      for (auto& s : sessions) loads.push_back({s->CanTakeNewRequest(), s->NumStreams()});
      if (auto i = internal::ChooseSession(loads, choice)) co_return sessions[*i];
    }
    // Dialled without `mu`, so Reset and NumSessions need not wait for the network. Other offers
    // wait on `open_lock` and then find the new session in the list.
    auto session = co_await OfferNew(ctx);
    if (!session.ok()) co_return session.error();
    std::lock_guard lock(mu);
    sessions.push_back(*session);
    co_return session;
  }

  asio::awaitable<Result<SessionPtr>> OfferNew(const Context& ctx) {
    // The session's connection gets its own copy of the metadata, so that it never shares the
    // record of the stream that caused it.
    Context dial_ctx = adapter::OverrideContext(ctx);
    auto conn = co_await dial(dial_ctx, "tcp", SessionDestination());
    if (!conn.ok()) co_return conn.error();
    internal::SessionRequest request;
    request.version = padding ? internal::kVersion1 : internal::kVersion0;
    request.protocol = protocol;
    request.padding = padding;
    std::vector<uint8_t> prefix;
    internal::AppendSessionRequest(prefix, request);
    // The prefix layer sits below the padding layer, so the session request is added under the
    // padding and is not padded itself.
    adapter::StreamPtr stream = internal::NewPrefixStream(std::move(conn).value(), prefix);
    if (padding) stream = internal::NewPaddingStream(std::move(stream));
    SessionPtr session;
    if (protocol == internal::kProtocolH2Mux) {
      auto h2 = internal::NewH2MuxClientSession(std::move(stream));
      if (!h2.ok()) co_return h2.error();
      session = std::move(h2).value();
    } else if (protocol == internal::kProtocolYamux) {
      session = internal::NewYamuxSession(std::move(stream), true);
    } else {
      session = internal::NewSmuxSession(std::move(stream), true);
    }
    if (brutal) {
      auto st = co_await BrutalExchange(ctx, session);
      if (!st.ok()) {
        // The session is not in the list yet, so Reset could not reach it and it has to be closed
        // here.
        session->Close();
        co_return Error::Wrap("brutal exchange", st.error());
      }
    }
    co_return session;
  }

  // Uses an ordinary stream of the new session, addressed to a reserved domain, to send our
  // receive rate and read the server's answer. An error returned from here makes OfferNew drop the
  // session.
  asio::awaitable<Status> BrutalExchange(const Context& ctx, const SessionPtr& session) {
    auto raw = co_await session->Open();
    if (!raw.ok()) co_return raw.error();
    auto conn = internal::NewClientStream(
        std::move(raw).value(), Destination(std::string(internal::kBrutalExchangeDomain), 0));
    std::vector<uint8_t> request;
    internal::AppendBrutalRequest(request, brutal->receive_bps);
    auto st = co_await conn->Write(request);
    if (!st.ok()) co_return st;
    auto server_rate = co_await internal::ReadBrutalResponse(*conn);
    conn->Close();
    if (!server_rate.ok()) {
      // A server that refuses the exchange still carries the session; only the congestion
      // control would differ, and this build cannot switch it on anyway.
      if (server_rate.error().message().starts_with("brutal exchange: ")) {
        if (logger) logger->DebugContext(ctx, server_rate.error().message());
      } else {
        co_return server_rate.error();
      }
    }
    if (logger) {
      logger->DebugContext(ctx, "failed to enable TCP Brutal at client", ": ",
                           "TCP Brutal is only supported on Linux");
    }
    co_return Ok();
  }

  // Takes the list under `mu` and closes the sessions after releasing it, so a slow close does not
  // hold up other users of the list.
  void Reset() {
    std::vector<SessionPtr> old;
    {
      std::lock_guard lock(mu);
      old.swap(sessions);
    }
    for (auto& s : old) s->Close();
  }
};

// Gives a successful but null client when multiplexing is disabled, so callers must test the
// pointer as well as the status.
Result<std::shared_ptr<Client>> NewClientWithOptions(
    DialFunc dial, std::shared_ptr<log::ContextLogger> logger,
    const option::OutboundMultiplexOptions& options) {
  if (!options.enabled) return std::shared_ptr<Client>();
  auto impl = std::make_shared<Client::Impl>();
  if (options.brutal && options.brutal->enabled) {
    TVX_ASSIGN_OR_RETURN(auto rates, CheckBrutal(*options.brutal));
    impl->brutal = rates;
  }
  if (options.protocol == "smux") {
    impl->protocol = internal::kProtocolSmux;
  } else if (options.protocol == "yamux") {
    impl->protocol = internal::kProtocolYamux;
  } else if (options.protocol.empty() || options.protocol == "h2mux") {
    impl->protocol = internal::kProtocolH2Mux;
  } else {
    return Error::New("unknown protocol: " + options.protocol);
  }
  impl->dial = std::move(dial);
  impl->logger = std::move(logger);
  impl->padding = options.padding;
  impl->choice.max_connections = options.max_connections;
  impl->choice.min_streams = options.min_streams;
  impl->choice.max_streams = options.max_streams;
  // With neither limit set, 8 replaces whatever min_streams was configured: a value of 3 with both
  // maxima 0 becomes 8.
  if (options.max_streams == 0 && options.max_connections == 0) impl->choice.min_streams = 8;
  impl->choice.brutal = impl->brutal.has_value();
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// An OpenStream still running holds its own reference to the Impl, which may therefore outlive the
// client.
Client::~Client() { impl_->Reset(); }

asio::awaitable<Result<adapter::StreamPtr>> Client::DialContext(Context ctx,
                                                                std::string_view network,
                                                                Destination destination) {
  // Matches by prefix, so "tcp4" and "udp6" are accepted. Tested before a stream is opened, so an
  // unknown network costs no session.
  bool tcp = network.starts_with("tcp");
  if (!tcp && !network.starts_with("udp")) {
    co_return Error::New("unknown network: " + std::string(network));
  }
  auto raw = co_await impl_->OpenStream(std::move(ctx));
  if (!raw.ok()) co_return raw.error();
  if (tcp) co_return internal::NewClientStream(std::move(raw).value(), std::move(destination));
  co_return internal::NewClientPacketStream(std::move(raw).value(), std::move(destination));
}

asio::awaitable<Result<adapter::PacketConnPtr>> Client::ListenPacket(Context ctx,
                                                                     Destination destination) {
  auto raw = co_await impl_->OpenStream(std::move(ctx));
  if (!raw.ok()) co_return raw.error();
  co_return internal::NewClientPacketAddrConn(std::move(raw).value(), std::move(destination));
}

void Client::Reset() { impl_->Reset(); }

// Does the same as Reset and leaves no closed state: a later dial opens a new session.
Status Client::Close() {
  impl_->Reset();
  return Ok();
}

// Closed sessions stay in the list until the next Offer removes them, so they are skipped: three
// listed with one closed gives 2.
size_t Client::NumSessions() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& s : impl_->sessions) n += s->IsClosed() ? 0 : 1;
  return n;
}

}  // namespace tarvex::common::mux
