/*
 * Opens a tunnel through an HTTP proxy. `DialContext` builds the request, dials the proxy and
 * hands the stream to `Exchange`, which writes the request, collects the response head and returns
 * a stream that starts with the bytes after it. `DialContext` keeps its own pointer to the
 * connection, so it can close it on whatever failure `Exchange` reports. The parameters are set in
 * the constructor and only read afterwards.
 */
#include "tarvex/outbound/http/client.h"

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/io.h"
#include "tarvex/common/binary.h"
#include "tarvex/common/co_return.h"
#include "tarvex/common/tls/config.h"

namespace tarvex::outbound::http {

Client::Client(std::shared_ptr<adapter::Dialer> dialer, Destination server, std::string username,
               std::string password, std::string path,
               std::map<std::string, std::vector<std::string>> headers)
    : dialer_(std::move(dialer)), server_(std::move(server)) {
  if (auto it = headers.find("Host"); it != headers.end()) {
    // A "Host" entry with no values sets no override, but is still erased below.
    if (!it->second.empty()) params_.host = it->second.front();
    headers.erase(it);
  }
  params_.username = std::move(username);
  params_.password = std::move(password);
  params_.path = std::move(path);
  params_.headers = std::move(headers);
}

asio::awaitable<Result<adapter::StreamPtr>> Client::DialContext(Context ctx,
                                                                std::string_view network,
                                                                Destination destination) {
  // Compares a prefix, so "udp4" is refused here and "tcp6" passes the next check.
  if (network.substr(0, 3) == "udp") co_return common::tls::ErrInvalidArgument();
  if (network.substr(0, 3) != "tcp") {
    co_return Error::New("unknown network: " + std::string(network));
  }
  // The request is built before dialing, so that a configuration fault opens no connection.
  TVX_CO_ASSIGN_OR_RETURN(std::string request, BuildConnectRequest(destination, params_));
  auto conn = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!conn.ok()) co_return conn.error();
  adapter::StreamPtr stream = std::move(*conn);
  Result<adapter::StreamPtr> result;
  {
    auto guard = adapter::CloseOnDone(ctx, stream);
    result = co_await Exchange(stream, request);
  }
  // A context that ended may have closed the stream through the guard, so even a successful
  // exchange is turned into a failure then.
  if (!result.ok() || ctx.Done()) {
    stream->Close();
    co_return adapter::HandshakeError(ctx, result.ok() ? ctx.Err() : result.error());
  }
  co_return result;
}

asio::awaitable<Result<adapter::StreamPtr>> Client::Exchange(adapter::StreamPtr conn,
                                                             const std::string& request) {
  TVX_CO_RETURN_IF_ERROR(co_await conn->Write(
      std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())));
  std::string head;
  std::vector<uint8_t> buf(4096);
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    // Tested before each read, so one read may overshoot: 65,535 bytes pass and can grow to
    // 69,631. The check after the loop therefore tests the head's real end, accepting 65,536 and
    // refusing 65,537.
    if (head.size() >= kMaxResponseHead) co_return Error::New("response head too large");
    auto n = co_await conn->ReadSome(buf);
    if (!n.ok()) {
      if (n.error().Is(adapter::ErrEOF())) co_return common::ErrUnexpectedEOF();
      co_return n.error();
    }
    // Only the new bytes (and the three before them) can complete the empty line.
    size_t from = head.size() < 3 ? 0 : head.size() - 3;
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
    size_t found = FindHeadEnd(std::string_view(head).substr(from));
    // `found` counts from `from`, so it is shifted back to an offset in `head`: 37 + 5 gives 42,
    // one past the empty line.
    if (found != std::string::npos) end = from + found;
  }
  if (end > kMaxResponseHead) co_return Error::New("response head too large");
  TVX_CO_ASSIGN_OR_RETURN(auto response, ParseResponseHead(std::string_view(head).substr(0, end)));
  TVX_CO_RETURN_IF_ERROR(CheckResponse(response));
  std::vector<uint8_t> rest(head.begin() + static_cast<ptrdiff_t>(end), head.end());
  co_return adapter::NewBufferedStream(std::move(conn), std::move(rest));
}

asio::awaitable<Result<adapter::PacketConnPtr>> Client::ListenPacket(Context, Destination) {
  co_return common::tls::ErrInvalidArgument();
}

}  // namespace tarvex::outbound::http
