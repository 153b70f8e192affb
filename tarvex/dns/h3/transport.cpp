/*
 * Answers DNS queries by POSTing them over a kept HTTP/3 connection. NewTransport checks the
 * address and builds the transport; Exchange then asks the keeper for a Client, which is dialled
 * over QUIC when there is none to reuse. Exchange packs a copy of the message, sends it, unpacks
 * the body and checks it against the query before it gives the answer the caller's id. The keeper
 * holds the connection state, so Reset and Close simply pass on to it.
 */
#include "tarvex/dns/h3/transport.h"

#include <nghttp3/nghttp3.h>

#include <boost/beast/http/status.hpp>

#include "tarvex/common/errors.h"
#include "tarvex/common/quic/connection.h"
#include "tarvex/common/quic/keeper.h"
#include "tarvex/common/start_up.h"
#include "tarvex/dns/h3/internal/h3_client.h"
#include "tarvex/dns/internal/base.h"

namespace tarvex::dns::h3 {
namespace {

using Client = internal::Client;

constexpr char kALPN[] = "h3";
constexpr char kMediaType[] = "application/dns-message";
// A DNS message never exceeds 65535 bytes; a larger body is not an answer.
constexpr size_t kMaxAnswerSize = 65535;
// The server's control stream and its two QPACK streams, and room for reserved ones.
constexpr uint64_t kIncomingUniStreams = 8;

// HTTP/3 carries no reason phrase, so the text is looked up from the code: 404 gives "404 Not
// Found".
std::string StatusText(int status) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

class H3Transport final : public dns::internal::TransportBase {
 public:
  H3Transport(const TransportOptions& options, Destination server, std::string host,
              std::string authority, std::string path)
      : TransportBase(options),
        authority_(std::move(authority)),
        path_(std::move(path)),
        keeper_([dialer = options.dialer, server = std::move(server), host = std::move(host)](
                    Context ctx) -> asio::awaitable<Result<std::shared_ptr<Client>>> {
          // Runs when the keeper needs a connection, which can be long after the constructor has
          // returned, so the lambda owns its copies of dialer, server and host.
          tarvex::common::quic::ClientOptions options;
          options.server_name = host;
          options.alpn = {kALPN};
          options.max_incoming_uni_streams = kIncomingUniStreams;
          options.close_error_code = NGHTTP3_H3_NO_ERROR;
          auto conn = co_await tarvex::common::quic::DialWith(ctx, *dialer, server, options);
          if (!conn.ok()) co_return conn.error();
          co_return co_await Client::Start(ctx, *conn);
        }) {}

  Status Close() override {
    keeper_.Close();
    return Ok();
  }

  asio::awaitable<Result<DNSMessagePtr>> Exchange(Context ctx, DNSMessagePtr message) override {
    if (!message) co_return ErrInvalidArgument();
    // Id 0 keeps answers cacheable by HTTP caches (RFC 8484 section 4.1).
    message::Message query = *message;
    // The id is changed on a copy, so the caller's message stays as it was.
    query.id = 0;
    auto packed = message::Pack(query);
    if (!packed.ok()) co_return packed.error();

    internal::Request request;
    request.method = "POST";
    request.authority = authority_;
    request.path = path_;
    // HTTP/3 demands field names in lower case.
    request.headers = {{"content-type", kMediaType},
                       {"accept", kMediaType},
                       {"content-length", std::to_string(packed->size())}};
    request.body.assign(packed->begin(), packed->end());

    // A kept connection may end at any time (idle timeout, server restart): a query that
    // fails because of that is asked once more on a new connection.
    Result<internal::Response> response;
    for (int attempt = 0;; ++attempt) {
      auto client = co_await keeper_.Get(ctx);
      if (!client.ok()) co_return client.error();
      // request is passed by copy so that it can be sent a second time. The loop ends after
      // attempt 1 at the latest, and after attempt 0 if the Client is still open, since a failure
      // such as an oversized body does not come from a lost connection.
      response = co_await (*client)->Do(ctx, request, kMaxAnswerSize);
      if (response.ok() || attempt > 0 || !(*client)->IsClosed() || ctx.Done()) break;
    }
    if (!response.ok()) co_return response.error();
    if (response->status != 200) {
      co_return Error::New("unexpected status: " + StatusText(response->status));
    }
    const std::string& body = response->body;
    auto answer = message::Unpack(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    if (!answer.ok()) co_return answer.error();
    // Compared with the query as sent, before the id is put back: a query with id 7 goes out as 0
    // and its answer returns as 7.
    if (!dns::internal::Answers(query, *answer)) co_return Error::New("dns: unexpected response");
    answer->id = message->id;
    co_return std::make_shared<message::Message>(std::move(*answer));
  }

  asio::awaitable<Result<std::vector<IPAddr>>> Lookup(Context, std::string, uint8_t) override {
    co_return ErrInvalidArgument();
  }
  bool Raw() const override { return true; }
  void Reset() override { keeper_.Reset(); }
  Status Start() override { return Ok(); }

 private:
  std::string authority_;
  std::string path_;
  tarvex::common::quic::Keeper<Client> keeper_;
};

}  // namespace

Result<std::shared_ptr<Transport>> NewTransport(const TransportOptions& options) {
  TVX_ASSIGN_OR_RETURN(ServerAddress parsed, ParseServerAddress(options.address));
  TVX_ASSIGN_OR_RETURN(Destination server, ServerDestination(parsed, kDefaultPort));
  if (!options.dialer) return Error::New("missing dialer");
  std::string path = parsed.path.empty() ? "/" : parsed.path;
  // A fragment is not sent.
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  // "/dns-query#top" has become "/dns-query" by now; "#top" was cut to nothing and becomes "/"
  // here, as the request needs a path that starts with a slash.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return std::shared_ptr<Transport>(std::make_shared<H3Transport>(
      options, std::move(server), parsed.host, parsed.authority, std::move(path)));
}

TVX_START_UP void RegisterTransport() { dns::RegisterTransport("h3", NewTransport); }

}  // namespace tarvex::dns::h3
