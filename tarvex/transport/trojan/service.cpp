/*
 * Serves the server side of a trojan connection: it authenticates the key, reads the rest of the
 * request and passes the connection to a handler. Until the key is accepted, input that does not
 * fit goes to the fallback with the bytes already read in front; after that, a bad request is
 * returned as an error. The command chooses between a stream, a packet connection and a
 * multiplexed session. In a session each accepted stream brings its own small header and is served
 * on a detached task with its own copy of the metadata.
 */
#include "tarvex/transport/trojan/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/deadline.h"
#include "tarvex/adapter/io.h"
#include "tarvex/transport/trojan/client.h"
#include "tarvex/transport/trojan/internal/mux.h"

namespace tarvex::transport::trojan {

namespace {

// Lower case only, matching what Key produces; an upper-case digit already marks the input as
// something other than a key.
bool IsKeyByte(uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f'); }

// Bytes a multiplexed stream's buffered reader takes at a time.
constexpr size_t kStreamHeaderBuffer = 4096;

// Reads the command byte and the destination at the start of a multiplexed stream; returns
// them with the bytes read beyond the address.
struct StreamHeader {
  uint8_t command = 0;
  Destination destination;
  std::vector<uint8_t> rest;
};

asio::awaitable<Result<StreamHeader>> ReadStreamHeader(adapter::Stream& stream) {
  // Much larger than the longest header (1 + 259 bytes), so an address is either complete or
  // refused before the buffer fills, and the read below has room left.
  std::vector<uint8_t> buf(kStreamHeaderBuffer);
  size_t have = 0;
  for (;;) {
    if (have > 0) {
      // Parsing starts again from byte 1 after each read, because the address may arrive in
      // pieces. Byte 0 is the command.
      auto length = AddressLength(std::span<const uint8_t>(buf.data() + 1, have - 1));
      if (!length.ok()) co_return Error::Wrap("read destination", length.error());
      if (length.value() && have >= 1 + *length.value()) {
        size_t a = *length.value();
        auto parsed = ParseAddress(std::span<const uint8_t>(buf.data() + 1, a));
        if (!parsed.ok()) co_return Error::Wrap("read destination", parsed.error());
        StreamHeader header;
        header.command = buf[0];
        header.destination = std::move(parsed.value().first);
        // A read may run past the header, and these bytes exist nowhere else. With a command, a
        // 7-byte IPv4 address and "hi" in one read, `have` is 10 and the rest starts at offset 8.
        header.rest.assign(buf.begin() + 1 + a, buf.begin() + have);
        co_return header;
      }
    }
    auto n = co_await stream.ReadSome(std::span<uint8_t>(buf.data() + have, buf.size() - have));
    if (!n.ok()) {
      // With no bytes yet, the command is what is missing; once one byte is in, the stream broke
      // off inside the address.
      co_return Error::Wrap(have == 0 ? "read command" : "read destination", n.error());
    }
    have += n.value();
  }
}

asio::awaitable<Status> ServeMuxStream(Context ctx, adapter::StreamPtr stream,
                                       adapter::ConnectionMetadata metadata,
                                       std::shared_ptr<adapter::UpstreamHandlerAdapter> handler) {
  auto header = co_await ReadStreamHeader(*stream);
  if (!header.ok()) {
    stream->Close();
    co_return header.error();
  }
  // `metadata` is this stream's own copy, so replacing the session's destination does not affect
  // its siblings.
  metadata.destination = header.value().destination;
  // Puts the surplus bytes back in front. They are often the first payload or datagram, and the
  // handler would otherwise start in the middle of the data.
  adapter::StreamPtr conn = adapter::NewBufferedStream(stream, std::move(header.value().rest));
  // (No co_await inside a switch: g++ 12 mis-destroys the arguments there.)
  uint8_t command = header.value().command;
  Status status;
  if (command == kCommandTCP) {
    status = co_await handler->NewConnection(std::move(ctx), std::move(conn), std::move(metadata));
  } else if (command == kCommandUDP) {
    adapter::PacketConnPtr packets = std::make_shared<ServerPacketConn>(std::move(conn));
    status = co_await handler->NewPacketConnection(std::move(ctx), std::move(packets),
                                                   std::move(metadata));
  } else {
    // The other branches have given the connection to the handler; here it has no taker, so it is
    // closed on the spot. A multiplex command inside a stream ends here as well, as "unknown
    // command 127".
    conn->Close();
    status = Error::New("unknown command " + std::to_string(command));
  }
  co_return status;
}

}  // namespace

// Delegates to ReadPacket on the wrapped stream, which has to stand at the start of a frame.
// Overlapping calls would take bytes from each other's frames.
asio::awaitable<Result<std::pair<size_t, Destination>>> ServerPacketConn::ReadFrom(
    std::span<uint8_t> buf) {
  return ReadPacket(*conn_, buf);
}

asio::awaitable<Status> ServerPacketConn::WriteTo(std::span<const uint8_t> packet,
                                                  const Destination& dest) {
  return WritePacket(*conn_, packet, dest);
}

asio::awaitable<Status> ServiceBase::NewConnection(Context ctx, adapter::StreamPtr conn,
                                                   adapter::ConnectionMetadata metadata) {
  // The key is read whole, however it was split on the way, within a time limit.
  conn = adapter::WithReadDeadline(std::move(conn));
  // One fixed point in time for the whole key: a peer sending a byte now and then does not extend
  // it.
  conn->SetReadDeadline(std::chrono::steady_clock::now() + kKeyReadTimeout);
  std::vector<uint8_t> key(kKeyLength);
  size_t have = 0;
  bool key_like = true;
  while (have < kKeyLength && key_like) {
    // Asks for no more than the key still lacks, so the bytes after it stay in the connection for
    // the reads below or for the fallback.
    auto n = co_await conn->ReadSome(std::span<uint8_t>(key.data() + have, kKeyLength - have));
    if (!n.ok()) {
      // An end or timeout after some bytes counts as a short key and goes to the fallback. With
      // nothing read, or on another kind of error, there is nothing useful to pass on and the
      // error is returned unchanged.
      bool ended = n.error().Is(adapter::ErrEOF()) || n.error().Is(adapter::ErrTimeout());
      if (have == 0 || !ended) co_return n.error();
      break;
    }
    for (size_t i = have; i < have + n.value(); ++i) key_like = key_like && IsKeyByte(key[i]);
    have += n.value();
  }
  // Lifted before the connection changes hands; otherwise the handler or fallback would run into
  // the key's time limit in the middle of its own traffic.
  conn->SetReadDeadline(std::nullopt);
  // Cuts off the unused zero bytes, which the fallback would otherwise read as input from the
  // peer.
  key.resize(have);
  if (have < kKeyLength) {
    co_return co_await Fallback(std::move(ctx), std::move(conn), std::move(key), "bad request size",
                                std::move(metadata));
  }
  std::string_view key_text(reinterpret_cast<const char*>(key.data()), key.size());
  // Non-key bytes can still fill all 56 places, as a long "GET / ..." line does, so `key_like` is
  // tested again and the user lookup skipped. The new context is kept apart, because the fallback
  // must receive the original one. `key_text` points into `key`, which must not be moved before
  // this call.
  auto user_ctx = key_like ? Authenticate(ctx, key_text) : std::nullopt;
  if (!user_ctx) {
    co_return co_await Fallback(std::move(ctx), std::move(conn), std::move(key), "bad request",
                                std::move(metadata));
  }
  ctx = std::move(*user_ctx);

  uint8_t crlf[2];
  auto status = co_await adapter::ReadFull(*conn, crlf);
  if (!status.ok()) co_return Error::Wrap("skip crlf", status.error());
  uint8_t command = 0;
  status = co_await adapter::ReadFull(*conn, std::span<uint8_t>(&command, 1));
  if (!status.ok()) co_return Error::Wrap("read command", status.error());
  // Refused before the address is read, so an unknown command is reported as such even if what
  // follows is not a valid address.
  if (command != kCommandTCP && command != kCommandUDP && command != kCommandMux) {
    co_return Error::New("unknown command " + std::to_string(command));
  }
  auto destination = co_await ReadAddress(*conn);
  if (!destination.ok()) co_return Error::Wrap("read destination", destination.error());
  status = co_await adapter::ReadFull(*conn, crlf);
  if (!status.ok()) co_return Error::Wrap("skip crlf", status.error());

  // Set only once the whole request has been read, which keeps the fallback's metadata as the
  // caller gave it.
  metadata.protocol = "trojan";
  metadata.destination = std::move(destination).value();
  if (command == kCommandTCP) {
    status = co_await handler_->NewConnection(std::move(ctx), std::move(conn), std::move(metadata));
  } else if (command == kCommandUDP) {
    adapter::PacketConnPtr packets = std::make_shared<ServerPacketConn>(std::move(conn));
    status = co_await handler_->NewPacketConnection(std::move(ctx), std::move(packets),
                                                    std::move(metadata));
  } else {
    status = co_await HandleMuxConnection(std::move(ctx), std::move(conn), std::move(metadata),
                                          handler_);
  }
  co_return status;
}

asio::awaitable<Status> ServiceBase::Fallback(Context ctx, adapter::StreamPtr conn,
                                              std::vector<uint8_t> read, const char* reason,
                                              adapter::ConnectionMetadata metadata) {
  // `reason` appears only in this case; with a fallback present, its own result is returned
  // instead.
  if (!fallback_) {
    conn->Close();
    co_return Error::New(std::string(reason) + ": fallback disabled");
  }
  co_return co_await fallback_->NewConnection(
      std::move(ctx), adapter::NewBufferedStream(std::move(conn), std::move(read)),
      std::move(metadata));
}

asio::awaitable<Status> ServiceBase::HandleMuxConnection(
    Context ctx, adapter::StreamPtr conn, adapter::ConnectionMetadata metadata,
    std::shared_ptr<adapter::UpstreamHandlerAdapter> handler) {
  // Taken first, because `conn` is moved into the session on the next line.
  auto executor = conn->GetExecutor();
  auto session = internal::NewMuxServer(std::move(conn));
  // Links the context to the loop: when `ctx` ends, the session closes, the pending Accept fails
  // and the loop breaks. The registration stays in a local so that it covers the loop.
  auto on_done = ctx.OnDone([session] { session->Close(); });
  Error ended;
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream.ok()) {
      ended = stream.error();
      break;
    }
    // Everything is captured by value, since the task may outlive both this iteration and the
    // function.
    auto serve = [ctx, stream = std::move(stream).value(), metadata,
                  handler]() -> asio::awaitable<void> {
      auto status = co_await ServeMuxStream(ctx, stream, metadata, handler);
      if (!status.ok()) {
        handler->NewError(ctx,
                          Error::Wrap("process trojan-go multiplex connection", status.error()));
      }
    };
    // The closure itself is passed, not the result of calling it, so co_spawn keeps the captures
    // alive as long as the coroutine runs. Being detached, streams may still be finishing after
    // this function returns.
    asio::co_spawn(executor, std::move(serve), asio::detached);
  }
  // Harmless if the context's callback has already closed the session, as Close is idempotent.
  session->Close();
  // A context that ends makes Accept fail too, so its error is preferred as the cause over the
  // accept error it brought about.
  if (ctx.Done()) co_return ctx.Err();
  co_return ended;
}

}  // namespace tarvex::transport::trojan
