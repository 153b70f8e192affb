/*
 * Answers DNS messages over one kept QUIC connection, with a stream for each query. Exchange
 * frames the query once, takes a connection from keeper_ and passes both to ExchangeOn, which
 * opens and ends the stream while RoundTrip writes and reads on it. Overlapping calls meet in
 * keeper_; the framed query and the stream belong to one call. NewTransport turns an address into
 * such a server, and RegisterTransport makes it available by scheme.
 */
#include "tarvex/dns/quic/transport.h"

#include <algorithm>
#include <mutex>

#include "tarvex/common/errors.h"
#include "tarvex/common/quic/connection.h"
#include "tarvex/common/quic/keeper.h"
#include "tarvex/common/start_up.h"
#include "tarvex/dns/internal/base.h"

namespace tarvex::dns::quic {
namespace {

using tarvex::common::quic::ConnectionPtr;

constexpr char kALPN[] = "doq";
// DOQ_NO_ERROR: the connection is closed without a failure.
constexpr uint64_t kNoError = 0;
// DOQ_REQUEST_CANCELLED: the query's stream is abandoned.
constexpr uint64_t kRequestCancelled = 3;

class QUICTransport final : public internal::TransportBase {
 public:
  // The dial function keeps its own dialer, server and host, because it is called long after the
  // constructor's arguments are gone. The `options` inside it is a new ClientOptions that hides
  // the constructor's parameter.
  QUICTransport(const TransportOptions& options, Destination server, std::string host)
      : TransportBase(options),
        keeper_([dialer = options.dialer, server = std::move(server),
                 host = std::move(host)](Context ctx) -> asio::awaitable<Result<ConnectionPtr>> {
          tarvex::common::quic::ClientOptions options;
          options.server_name = host;
          options.alpn = {kALPN};
          options.close_error_code = kNoError;
          co_return co_await tarvex::common::quic::DialWith(ctx, *dialer, server, options);
        }) {}

  Status Close() override {
    keeper_.Close();
    return Ok();
  }

  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, DNSMessagePtr message) override {
    if (!message) co_return ErrInvalidArgument();
    // The stream identifies the query; its id is 0 on the wire (RFC 9250 section 4.2.1).
    message::Message query = *message;
    // The id is cleared on a copy: the caller's message stays as it is, and its id is needed again
    // for the reply.
    query.id = 0;
    auto packed = message::Pack(query);
    if (!packed.ok()) co_return packed.error();
    // The length prefix has 16 bits, so 65535 bytes is the largest message that can be framed.
    if (packed->size() > 0xffff) co_return Error::New("dns: message too large");
    // Two bytes of length, then the message, in one allocation.
    std::vector<uint8_t> wire(2 + packed->size());
    // High byte first: a 300-byte message (0x012c) is prefixed with 1 and 44.
    wire[0] = static_cast<uint8_t>(packed->size() >> 8);
    wire[1] = static_cast<uint8_t>(packed->size() & 0xff);
    std::copy(packed->begin(), packed->end(), wire.begin() + 2);

    // A kept connection may end at any time (idle timeout, server restart): a query that
    // fails because of that is asked once more on a new connection.
    for (int attempt = 0;; ++attempt) {
      auto conn = co_await keeper_.Get(ctx);
      if (!conn.ok()) co_return conn.error();
      auto answer = co_await ExchangeOn(ctx, *conn, wire);
      // The loop goes round again only when the first attempt failed, its connection is closed and
      // the context still runs. A failure on an open connection, such as an answer that can't be
      // unpacked, is returned at once, and the second attempt is final whatever its result.
      if (answer.ok() || attempt > 0 || !(*conn)->IsClosed() || ctx.Done()) {
        if (!answer.ok()) co_return answer.error();
        message::Message& reply = **answer;
        // The reply is compared with the query as sent, id 0 included, so the caller's id may be
        // put back only after this check.
        if (!internal::Answers(query, reply)) co_return Error::New("dns: unexpected response");
        reply.id = message->id;
        co_return DNSMessagePtr(std::move(*answer));
      }
    }
  }

  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string, uint8_t) override {
    co_return ErrInvalidArgument();
  }
  bool Raw() const override { return true; }
  void Reset() override { keeper_.Reset(); }
  Status Start() override { return Ok(); }

 private:
  static asio::awaitable<Result<std::shared_ptr<message::Message>>> ExchangeOn(
      Context ctx, ConnectionPtr conn, const std::vector<uint8_t>& wire) {
    auto opened = co_await conn->OpenStream(ctx);
    if (!opened.ok()) co_return opened.error();
    std::shared_ptr<tarvex::common::quic::Stream> stream = std::move(*opened);
    // The context's end ends the stream's pending reads and writes.
    auto registration = ctx.OnDone([stream] { stream->Reset(kRequestCancelled); });
    auto result = co_await RoundTrip(*stream, wire);
    // A reset by the callback shows up as a stream error; the context's own error is returned
    // instead, so that the caller sees the timeout or cancellation.
    if (!result.ok() && ctx.Done()) co_return ctx.Err();
    // A stream whose answer came whole has ended both ways; any other is cancelled.
    if (result.ok()) {
      stream->Close();
    } else {
      stream->Reset(kRequestCancelled);
    }
    co_return result;
  }

  static asio::awaitable<Result<std::shared_ptr<message::Message>>> RoundTrip(
      tarvex::common::quic::Stream& stream, const std::vector<uint8_t>& wire) {
    Status sent = co_await stream.Write(wire);
    if (sent.ok()) sent = co_await stream.CloseWrite();
    if (!sent.ok()) co_return sent.error();
    uint8_t length[2];
    Status read = co_await internal::ReadFull(stream, length);
    if (!read.ok()) co_return read.error();
    // The bytes 1 and 44 give (1 << 8) | 44 = 300, the size of the body to read.
    std::vector<uint8_t> body((length[0] << 8) | length[1]);
    // A zero length is refused before any read of the body, since no DNS message is empty.
    if (body.empty()) co_return Error::New("dns: empty response");
    read = co_await internal::ReadFull(stream, body);
    if (!read.ok()) co_return read.error();
    auto answer = message::Unpack(body);
    if (!answer.ok()) co_return answer.error();
    co_return std::make_shared<message::Message>(std::move(*answer));
  }

  tarvex::common::quic::Keeper<tarvex::common::quic::Connection> keeper_;
};

}  // namespace

// The address is parsed before the dialer is checked, so a bad address is reported as such even
// when the dialer is missing too.
Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& options) {
  TVX_ASSIGN_OR_RETURN(ServerAddress parsed, ParseServerAddress(options.address));
  TVX_ASSIGN_OR_RETURN(Destination server, ServerDestination(parsed, kDefaultPort));
  if (!options.dialer) return Error::New("missing dialer");
  return std::shared_ptr<Transport>(
      std::make_shared<QUICTransport>(options, std::move(server), parsed.host));
}

TVX_START_UP void RegisterTransport() { dns::RegisterTransport("quic", NewTransport); }

}  // namespace tarvex::dns::quic
