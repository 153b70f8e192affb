/*
 * Answers SOCKS 4 and SOCKS 5 clients on one accepted connection and passes what they ask for to
 * the upstream handler. The first byte picks the version; its handler then reads message by
 * message from the shared read buffer, replies to each step, and checks the user when an
 * authenticator is given (null means that no users are set). A connect request ends with the
 * stream being taken out of the buffer, so the success reply has to be written before that. A UDP
 * request keeps the stream as a control connection instead, while a second coroutine runs the
 * packet handler over a socket that adds and strips SOCKS headers. Either side's end brings down
 * the other.
 */
#include "tarvex/inbound/socks.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/passthrough.h"
#include "tarvex/adapter/tcp_stream.h"
#include "tarvex/common/co_return.h"
#include "tarvex/inbound/errors.h"
#include "tarvex/inbound/inbound_adapter.h"
#include "tarvex/inbound/socks_codec.h"

namespace tarvex::inbound {

namespace {

using ErrorCode = boost::system::error_code;

// The bytes are held by reference across the suspension. That works because callers await the call
// in the same expression that builds the reply, which keeps the temporary alive; storing the
// awaitable and awaiting it later would leave a dangling reference.
asio::awaitable<Status> Send(const adapter::StreamPtr& conn, const std::vector<uint8_t>& bytes) {
  co_return co_await conn->Write(bytes);
}

// Starts from empty metadata and takes over only the source, so other fields of `start` do not
// reach the handler. The user travels in the context instead.
adapter::ConnectionMetadata Handover(const adapter::ConnectionMetadata& start, std::string protocol,
                                     Destination destination) {
  adapter::ConnectionMetadata m;
  m.protocol = std::move(protocol);
  m.source = start.source;
  m.destination = std::move(destination);
  return m;
}

asio::awaitable<Status> HandleSocks4(Context ctx, internal::ReadBuffer& reader,
                                     const Authenticator* auth,
                                     adapter::UpstreamHandlerAdapter& handler,
                                     const adapter::ConnectionMetadata& start) {
  auto conn = reader.conn();
  auto request = co_await reader.ReadMessage(ParseSocks4Request);
  if (!request.ok()) {
    // Only an invalid host name gets a reply; other failures, such as a connection that ended
    // early, return at once. If the reply cannot be written, the write error is returned in place
    // of the parse error.
    if (request.error().Is(ErrInvalidHostName())) {
      TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks4Reply(kSocks4Rejected, Destination())));
    }
    co_return request.error();
  }
  if (request->command != kCommandConnect) {
    TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks4Reply(kSocks4Rejected, Destination())));
    co_return Error::New("socks4: unsupported command " + std::to_string(request->command));
  }
  // SOCKS 4 carries no password: a user ID passes when it names a user with an empty one.
  if (auth != nullptr && !auth->Verify(request->user_id, "")) {
    TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks4Reply(kSocks4Rejected, Destination())));
    co_return Error::New("socks4: authentication failed, username=" + request->user_id);
  }
  TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks4Reply(kSocks4Granted, conn->LocalAddr())));
  // The handshake is over and a tunnel may stay quiet for long, so a read deadline left on the
  // connection must not cut it.
  conn->SetReadDeadline(std::nullopt);
  PassOnHandOff(ctx);
  // The ID is recorded even when there is no authenticator, in which case it is just what the
  // client claimed.
  ctx = ContextWithUser(ctx, request->user_id);
  co_return co_await handler.NewConnection(ctx, reader.TakeStream(),
                                           Handover(start, "socks4", request->destination));
}

using ResultChannel = asio::experimental::concurrent_channel<void(ErrorCode, Status)>;

// Runs detached, so it owns or shares what it uses, except for the handler, a plain pointer. That
// pointer stays valid because Associate does not return before it has received the result sent at
// the end.
asio::awaitable<void> RunAssociation(std::shared_ptr<ResultChannel> done,
                                     adapter::UpstreamHandlerAdapter* handler, Context ctx,
                                     adapter::PacketConnPtr conn,
                                     adapter::ConnectionMetadata metadata,
                                     adapter::StreamPtr control) {
  Status status = co_await handler->NewPacketConnection(ctx, conn, std::move(metadata));
  conn->Close();
  // The association ended on its side: end the control connection too.
  control->Close();
  // The channel has room for one result and this is its only send, so it succeeds even when
  // Associate is not waiting yet.
  done->try_send(ErrorCode(), std::move(status));
}

// Two coroutines share the association. If the client closes the control connection, the read loop
// ends and closes the packet connection, which lets the handler finish; if the handler finishes
// first, RunAssociation closes the control connection, which ends the read loop. Both ways lead to
// the wait for the handler's status.
asio::awaitable<Status> Associate(Context ctx, internal::ReadBuffer& reader,
                                  adapter::UpstreamHandlerAdapter& handler,
                                  const adapter::ConnectionMetadata& start,
                                  const Destination& requested) {
  auto conn = reader.conn();
  Destination local = conn->LocalAddr();
  IPAddr local_ip = local.addr.Unmap();
  if (!local_ip.IsValid()) local_ip = IPAddr::V4(127, 0, 0, 1);
  auto udp = adapter::ListenUdp(ExecutorFromContext(ctx), Destination(local_ip, 0));
  if (!udp.ok()) {
    TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks5Reply(kReplyGeneralFailure, Destination())));
    co_return Error::Wrap("socks5: open UDP relay", udp.error());
  }
  Destination bound = (*udp)->LocalAddr();
  bound.addr = bound.addr.Unmap();
  // The socket is bound by now, so datagrams sent right after this reply queue up in it until the
  // handler starts reading.
  TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks5Reply(kReplySuccess, bound)));
  conn->SetReadDeadline(std::nullopt);
  // Datagrams are accepted by the address of the control connection's peer; the address in the
  // request is only passed on as the destination.
  IPAddr client = conn->RemoteAddr().addr.Unmap();
  auto packet_conn = NewSocks5AssociateConn(*udp, client);

  auto done = std::make_shared<ResultChannel>(conn->GetExecutor(), 1);
  asio::co_spawn(
      conn->GetExecutor(),
      RunAssociation(done, &handler, ctx, packet_conn, Handover(start, "socks5", requested), conn),
      asio::detached);
  // The association lives as long as the control connection: read and drop until it ends.
  reader.Consume(reader.size());
  std::vector<uint8_t> sink(512);
  for (;;) {
    auto n = co_await conn->ReadSome(sink);
    if (!n.ok()) break;
  }
  packet_conn->Close();
  // This wait must not be skipped: the coroutine started above still uses the handler. With
  // as_tuple a channel error comes back as a value instead of an exception.
  auto [ec, status] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::FromCode(ec);
  co_return status;
}

// The order is fixed by the protocol: greeting, method reply, credentials if users are set, then
// the request. Each reply is written before the next message is read, though a client may have
// sent them all at once.
asio::awaitable<Status> HandleSocks5(Context ctx, internal::ReadBuffer& reader,
                                     const Authenticator* auth,
                                     adapter::UpstreamHandlerAdapter& handler,
                                     const adapter::ConnectionMetadata& start) {
  auto conn = reader.conn();
  auto greeting = co_await reader.ReadMessage(ParseSocks5Greeting);
  if (!greeting.ok()) co_return greeting.error();
  if (auth != nullptr) {
    const auto& methods = greeting->methods;
    // With users set, the password method is required even if the client also offers none: {0, 2}
    // gets 2, while {0} alone is refused.
    if (std::find(methods.begin(), methods.end(), kAuthUserPass) == methods.end()) {
      TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks5MethodReply(kAuthNoAcceptable)));
      co_return Error::New("socks5: no acceptable authentication method");
    }
    TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks5MethodReply(kAuthUserPass)));
    auto creds = co_await reader.ReadMessage(ParseSocks5UserPass);
    if (!creds.ok()) co_return creds.error();
    bool ok = auth->Verify(creds->username, creds->password);
    // The verdict is sent before the failure is returned, so a refused client learns the reason
    // before the connection ends.
    TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks5UserPassReply(ok)));
    if (!ok) co_return Error::New("socks5: authentication failed, username=" + creds->username);
    ctx = ContextWithUser(ctx, creds->username);
  } else {
    // Only a client that offered "no authentication" may go on without it.
    const auto& methods = greeting->methods;
    if (std::find(methods.begin(), methods.end(), kAuthNone) == methods.end()) {
      TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks5MethodReply(kAuthNoAcceptable)));
      co_return Error::New("socks5: no acceptable authentication method");
    }
    TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks5MethodReply(kAuthNone)));
  }
  auto request = co_await reader.ReadMessage(ParseSocks5Request);
  // Two errors have a reply code of their own; for the rest the client gets no answer.
  if (!request.ok()) {
    if (request.error().Is(ErrAddressTypeNotSupported())) {
      TVX_CO_RETURN_IF_ERROR(
          co_await Send(conn, Socks5Reply(kReplyAddressTypeNotSupported, Destination())));
    } else if (request.error().Is(ErrInvalidHostName())) {
      TVX_CO_RETURN_IF_ERROR(
          co_await Send(conn, Socks5Reply(kReplyHostUnreachable, Destination())));
    }
    co_return request.error();
  }
  switch (request->command) {
    case kCommandConnect: {
      // Success before anything is dialled: a destination that fails later shows as a closed
      // stream.
      Destination bound = conn->LocalAddr();
      bound.addr = bound.addr.Unmap();
      TVX_CO_RETURN_IF_ERROR(co_await Send(conn, Socks5Reply(kReplySuccess, bound)));
      conn->SetReadDeadline(std::nullopt);
      PassOnHandOff(ctx);
      co_return co_await handler.NewConnection(ctx, reader.TakeStream(),
                                               Handover(start, "socks5", request->destination));
    }
    case kCommandUDPAssociate:
      co_return co_await Associate(ctx, reader, handler, start, request->destination);
    default:
      TVX_CO_RETURN_IF_ERROR(
          co_await Send(conn, Socks5Reply(kReplyCommandNotSupported, Destination())));
      co_return Error::New("socks5: unsupported command " + std::to_string(request->command));
  }
}

// The association's packet connection.
class AssociateConn final : public adapter::OpaquePacketConn {
 public:
  // The scratch buffer is larger than any UDP payload can be, so a datagram is never cut before
  // its header is parsed.
  AssociateConn(adapter::PacketConnPtr udp, IPAddr client)
      : OpaquePacketConn(std::move(udp)), client_ip_(std::move(client)), scratch_(65536) {}
  ~AssociateConn() override { lower_->Close(); }

  // PacketConn implementation.
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    // Datagrams that do not qualify are skipped by looping. Returning an error for them would let
    // one stray packet end the whole association.
    for (;;) {
      auto r = co_await lower_->ReadFrom(scratch_);
      if (!r.ok()) co_return r.error();
      Destination from = r->second;
      from.addr = from.addr.Unmap();
      // Only the address is compared, so the client may send from any port.
      if (from.addr != client_ip_) continue;
      auto datagram = ParseSocks5Datagram(std::span<const uint8_t>(scratch_).first(r->first));
      // Fragments are dropped, not reassembled: a non-zero fragment number is treated like a
      // malformed header.
      if (datagram.status != ParseStatus::kDone || datagram.value.fragment != 0) continue;
      {
        // Set only after the checks, and anew for each accepted datagram, so replies follow the
        // client to the port it used last.
        std::lock_guard lock(mu_);
        client_ = from;
      }
      // An IPv4 header takes 10 bytes, so an 11-byte datagram carries 1 byte of payload. If the
      // caller's buffer is smaller than the payload, the rest is lost and the returned size is
      // what was copied.
      size_t payload = r->first - datagram.value.header_length;
      size_t n = std::min(payload, buf.size());
      std::copy_n(scratch_.begin() + static_cast<ptrdiff_t>(datagram.value.header_length), n,
                  buf.begin());
      // The address returned is the target the client named in the header, not the datagram's
      // sender.
      co_return std::pair<size_t, Destination>(n, std::move(datagram.value.destination));
    }
  }

  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& source) override {
    Destination client;
    {
      // Copied out so that the lock is released before the write suspends; the coroutine may
      // resume on another thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu_);
      client = client_;
    }
    if (!client.IsIP()) co_return Ok();  // the client has not spoken yet: nowhere to reply
    // The header tells the client which remote host the packet came from.
    std::vector<uint8_t> out = Socks5DatagramHeader(source);
    if (out.empty()) co_return Error::New("socks5: reply source cannot be written");
    out.insert(out.end(), packet.begin(), packet.end());
    co_return co_await lower_->WriteTo(out, client);
  }

 private:
  const IPAddr client_ip_;
  std::vector<uint8_t> scratch_;  // reader only
  std::mutex mu_;
  Destination client_;  // guarded by mu_
};

}  // namespace

// The client address should be in unmapped form, since senders are unmapped before the comparison.
adapter::PacketConnPtr NewSocks5AssociateConn(adapter::PacketConnPtr udp, IPAddr client) {
  return std::make_shared<AssociateConn>(std::move(udp), std::move(client));
}

// The handler is taken as a shared pointer and kept in this coroutine's frame, which backs the
// references and the plain pointer used further down.
asio::awaitable<Status> HandleSocks(Context ctx, internal::ReadBuffer& reader,
                                    const Authenticator* auth,
                                    std::shared_ptr<adapter::UpstreamHandlerAdapter> handler,
                                    const adapter::ConnectionMetadata& start) {
  // The buffer may already hold bytes when the caller looked at them to tell protocols apart;
  // reading first would then wait for data the client need not send.
  if (reader.size() == 0) {
    if (auto s = co_await reader.Fill(); !s.ok()) co_return s.error();
  }
  // The version byte is only looked at, not consumed, so the version's own parser still finds a
  // complete message.
  switch (reader.data()[0]) {
    case kVersion4:
      co_return co_await HandleSocks4(std::move(ctx), reader, auth, *handler, start);
    case kVersion5:
      co_return co_await HandleSocks5(std::move(ctx), reader, auth, *handler, start);
    default:
      co_return ErrInvalidArgument();
  }
}

}  // namespace tarvex::inbound
