/*
 * Serves HTTP proxy requests from one client connection, reading heads in a loop from a shared
 * read buffer. After the optional credential check, CONNECT and upgrade requests give the whole
 * connection to the upstream handler and end the loop. Other requests go through an in-memory
 * pipe: the handler gets the far end, while the near end carries the request out and the response
 * back. A second coroutine sends the request body and watches the client meanwhile, borrowing the
 * read buffer. It must have finished before the buffer is used again, whether for the next request
 * or for a raw relay.
 */
#include "tarvex/inbound/http_proxy.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarvex/adapter/buffered.h"
#include "tarvex/adapter/pipe.h"
#include "tarvex/common/bufio/copy.h"
#include "tarvex/common/co_return.h"
#include "tarvex/common/strings.h"
#include "tarvex/inbound/http_codec.h"
#include "tarvex/inbound/inbound_adapter.h"

namespace tarvex::inbound {

namespace {

using ErrorCode = boost::system::error_code;

// Upper bound of one body read, half of the pipe's capacity below.
constexpr size_t kBodyBlock = 32 * 1024;
// Bytes a forwarded request holds in each direction of its hand-over pipe: a relay buffer's
// worth, so a body passes in large writes while a download costs a bounded buffer.
constexpr size_t kPipeCapacity = 64 * 1024;
constexpr char kRealm[] = "Basic realm=\"tarvex\" charset=\"UTF-8\"";

using ResultChannel = asio::experimental::concurrent_channel<void(ErrorCode, Status)>;

// A short answer of our own; the connection ends after it.
asio::awaitable<Status> Respond(adapter::Stream& conn, const Request& request, int status,
                                Headers headers = {}) {
  // An explicit empty body lets the client see the end of the answer without waiting for the
  // close.
  headers.push_back({"Content-Length", "0"});
  headers.push_back({"Connection", "close"});
  std::string head =
      FormatResponseHead(request.major, request.minor, status, StatusText(status), headers);
  // The bytes are only a view of head, which lives in the coroutine's frame and so outlasts the
  // suspended write.
  co_return co_await conn.Write(common::AsBytes(head));
}

// Whether a comma-separated header value lists `token`.
bool HasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view item : ListItems(headers, name)) {
    if (common::EqualFold(item, token)) return true;
  }
  return false;
}

// The host text for the Host header: port 80 dropped.
std::string HostHeader(std::string host) {
  // Requires something before ":80", so head is never empty and back() is valid below.
  if (host.size() > 3 && host.compare(host.size() - 3, 3, ":80") == 0) {
    // Only the port: "[::1]:80" and "h:80", never the tail of a bare IPv6 address.
    std::string head = host.substr(0, host.size() - 3);
    // "h:80" gives "h" and "[::1]:80" gives "[::1]", but "::1:80" leaves "::1", which has a colon
    // and no closing bracket, and so is returned whole.
    if (head.find(':') == std::string::npos || head.back() == ']') return head;
  }
  return host;
}

// Copies one body from `from` to `to` by its framing; a chunked body is written chunked again
// (trailers dropped).
asio::awaitable<Status> CopyBody(internal::ReadBuffer& from, adapter::Stream& to,
                                 const Framing& framing) {
  switch (framing.kind) {
    case BodyKind::kNone:
      co_return Ok();
    case BodyKind::kLength: {
      uint64_t left = framing.length;
      // Never asks for more than is left, so bytes of a following message stay in the buffer. With
      // full reads, 70000 bytes go as 32768, 32768 and 4464. An end of stream before that is an
      // error.
      while (left > 0) {
        auto data =
            co_await from.ReadSome(static_cast<size_t>(std::min<uint64_t>(left, kBodyBlock)));
        if (!data.ok()) co_return data.error();
        TVX_CO_RETURN_IF_ERROR(co_await to.Write(*data));
        left -= data->size();
      }
      co_return Ok();
    }
    case BodyKind::kUntilClose:
      for (;;) {
        auto data = co_await from.ReadSome(kBodyBlock);
        if (!data.ok()) {
          // Here the end of the stream is the end of the body; other errors still mean that it was
          // cut short.
          if (data.error().Is(adapter::ErrEOF())) co_return Ok();
          co_return data.error();
        }
        TVX_CO_RETURN_IF_ERROR(co_await to.Write(*data));
      }
    case BodyKind::kChunked:
      for (;;) {
        auto size = co_await from.ReadMessage(ParseChunkSize);
        if (!size.ok()) co_return size.error();
        // The zero chunk is the last. Its trailers are still read, so that the buffer stands at
        // the next message, and then a bare terminator is written.
        if (*size == 0) {
          auto trailers = co_await from.ReadMessage(ParseTrailers);
          if (!trailers.ok()) co_return trailers.error();
          co_return co_await to.Write(common::AsBytes("0\r\n\r\n"));
        }
        // Room enough: a 64-bit size takes at most 16 hex digits, and with the line end and the
        // terminating zero that is 19 bytes.
        char line[32];
        int n =
            std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(*size));
        TVX_CO_RETURN_IF_ERROR(co_await to.Write(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(line), static_cast<size_t>(n))));
        // The chunk keeps its announced size even when its data passes in several blocks, so a
        // huge chunk does not have to fit in memory.
        uint64_t left = *size;
        while (left > 0) {
          auto data =
              co_await from.ReadSome(static_cast<size_t>(std::min<uint64_t>(left, kBodyBlock)));
          if (!data.ok()) co_return data.error();
          TVX_CO_RETURN_IF_ERROR(co_await to.Write(*data));
          left -= data->size();
        }
        // The line end after the data is checked before one is written out; a mismatch means the
        // chunk's size and data disagree.
        auto end = co_await from.ReadMessage(ParseChunkEnd);
        if (!end.ok()) co_return end.error();
        TVX_CO_RETURN_IF_ERROR(co_await to.Write(common::AsBytes("\r\n")));
      }
  }
  co_return Ok();
}

// Runs detached, so the parameters are taken by value and live in the coroutine's frame. Nobody
// awaits the result, which is why a failure is reported to the handler here.
asio::awaitable<void> RunHandover(std::shared_ptr<adapter::UpstreamHandlerAdapter> handler,
                                  Context ctx, adapter::StreamPtr conn,
                                  adapter::ConnectionMetadata metadata) {
  Status status = co_await handler->NewConnection(ctx, conn, std::move(metadata));
  if (!status.ok()) handler->NewError(ctx, status.error());
}

// The client's side of one forwarded request, run beside the exchange: it sends the request
// body upstream, then watches the client until told to stop. A client that leaves (or a body
// that cannot be read) ends the exchange at once: the request's context is cancelled, which
// ends its hand-over, and the pipe to the hand-over is closed, which wakes the exchange.
struct ClientSide {
  // Room for two results lets both sends succeed without a receiver waiting, so the client side
  // never blocks on reporting.
  explicit ClientSide(const adapter::Executor& executor) : done(executor, 2) {}
  ResultChannel done;  // the body's outcome, then the end of the watch
  // Set before the exchange wakes the client side, so that the read error caused by the wake-up is
  // not mistaken for a client that left.
  std::atomic<bool> stop{false};
};

// The buffer is borrowed through a raw pointer, so Forward has to receive the second result before
// it returns. The shared side keeps the channel alive for both coroutines.
asio::awaitable<void> RunClientSide(std::shared_ptr<ClientSide> side, internal::ReadBuffer* from,
                                    adapter::StreamPtr to, Framing framing, CancelFunc cancel) {
  Status status = co_await CopyBody(*from, *to, framing);
  // Sent on failure too, and before the watch begins, so that the exchange can learn the body's
  // fate while the client is still being watched.
  side->done.try_send(ErrorCode(), status);
  // Bytes of a next request mean the client is still there; nothing more is read ahead.
  while (status.ok() && !side->stop.load() && from->size() == 0) status = co_await from->Fill();
  // An error after stop is the exchange's own doing and must not cancel anything. Without stop it
  // means the client is gone or its body is unreadable.
  if (!status.ok() && !side->stop.load()) {
    cancel();
    to->Close();
  }
  // Comes last: once this is received, the read buffer is no longer touched from here.
  side->done.try_send(ErrorCode(), Ok());
}

adapter::ConnectionMetadata Handover(const adapter::ConnectionMetadata& start,
                                     Destination destination) {
  // Starts from empty metadata, so nothing but the source is carried over from the client's
  // connection.
  adapter::ConnectionMetadata m;
  m.protocol = "http";
  m.source = start.source;
  m.destination = std::move(destination);
  return m;
}

struct Outcome {
  Status status;
  // False unless set, so the failing returns end the connection without naming it.
  bool keep_alive = false;
};

// One plain request with an absolute URL: forwarded over a connection of its own.
asio::awaitable<Outcome> Forward(Context ctx, internal::ReadBuffer& reader,
                                 std::shared_ptr<adapter::UpstreamHandlerAdapter> handler,
                                 const adapter::ConnectionMetadata& start, Request request) {
  auto conn = reader.conn();
  auto url = ParseAbsoluteURL(request.target);
  // If the 400 itself cannot be written, that write error is returned in place of the URL error.
  // The same pattern is used for the framing and 502 answers.
  if (!url.ok() || url->scheme != "http") {
    Status s = co_await Respond(*conn, request, 400);
    co_return Outcome{s.ok() ? Status(Error::New("http: request URL is not an absolute http URL"))
                             : s};
  }
  // Worked out while request.headers is still whole; the headers are moved into the outgoing
  // request further down.
  auto framing = RequestFraming(request);
  if (!framing.ok()) {
    Status s = co_await Respond(*conn, request, 400);
    co_return Outcome{s.ok() ? Status(Error::Wrap("http: read request body", framing.error())) : s};
  }
  // Points into request.headers, so it must be read before the move as well. HTTP/1.0 never keeps
  // the connection, even with this header.
  const std::string* proxy_connection = FindHeader(request.headers, "Proxy-Connection");
  bool keep_alive = (request.major > 1 || request.minor >= 1) && proxy_connection != nullptr &&
                    common::EqualFold(TrimSpace(*proxy_connection), "keep-alive");

  Request out;
  out.method = request.method;
  out.target = url->request_uri;
  out.headers = std::move(request.headers);
  RemoveHopByHopHeaders(out.headers);
  // The URL decides the host; a differing Host header from the client is replaced, not merged.
  RemoveHeader(out.headers, "Host");
  out.headers.insert(out.headers.begin(), {"Host", HostHeader(url->host)});
  // CopyBody writes the body chunked again, so the headers must say so, and a leftover
  // Content-Length would contradict them.
  if (framing->kind == BodyKind::kChunked) {
    RemoveHeader(out.headers, "Content-Length");
    out.headers.push_back({"Transfer-Encoding", "chunked"});
  }

  // Named ends, not a structured binding: the lambdas below capture them.
  auto pipe =
      adapter::MakePipe(conn->GetExecutor(), kPipeCapacity, conn->RemoteAddr(), conn->LocalAddr());
  adapter::StreamPtr near = pipe.first;
  adapter::StreamPtr far = pipe.second;
  // A child of the request's context: cancelling it ends this hand-over without touching the rest
  // of the connection.
  auto [handover_ctx, cancel_handover] = WithCancel(ctx);
  asio::co_spawn(conn->GetExecutor(),
                 RunHandover(handler, handover_ctx, far, Handover(start, url->destination)),
                 asio::detached);

  // Usable only until the final response head is written, as it sends a 502 head itself. Once the
  // client side runs, finish_client must come first. The lambda outlives each awaited call, which
  // keeps its captures valid.
  auto fail = [&](const Error& cause) -> asio::awaitable<Outcome> {
    near->Close();
    Status s = co_await Respond(*conn, request, 502);
    co_return Outcome{s.ok() ? Status(Error::Wrap("http: forward request", cause)) : s};
  };

  // The client side is not started yet, so there is nothing to finish on this path.
  if (auto s = co_await near->Write(common::AsBytes(FormatRequestHead(out))); !s.ok()) {
    co_return co_await fail(s.error());
  }
  auto side = std::make_shared<ClientSide>(conn->GetExecutor());
  asio::co_spawn(conn->GetExecutor(),
                 RunClientSide(side, &reader, near, *framing, cancel_handover), asio::detached);
  // Ends the client side and tells whether it sent the whole body. With `cut`, a body still
  // being sent is ended (the pipe is closed under its writes); without, it is waited for. A
  // read deadline of now wakes the side's read of the client.
  auto finish_client = [&](bool cut) -> asio::awaitable<bool> {
    bool sent = false;
    // Succeeds at once if the body has already ended, well or badly; the handler then records
    // which.
    if (!side->done.try_receive([&](ErrorCode ec, Status s) { sent = !ec && s.ok(); })) {
      if (cut) {
        // The flag goes first: closing the pipe and expiring the read both make the client side
        // fail, and it checks the flag to decide whether to cancel.
        side->stop = true;
        near->Close();
        conn->SetReadDeadline(std::chrono::steady_clock::now());
      }
      auto [ec, status] = co_await side->done.async_receive(asio::as_tuple(asio::use_awaitable));
      // A body that had to be cut counts as unsent even if its last write got through, because the
      // client's position in the stream can no longer be relied on.
      sent = !ec && status.ok() && !cut;
    }
    side->stop = true;
    // Waits for the second result as well. Only then is the reader free for this coroutine again.
    if (!side->done.try_receive([](ErrorCode, Status) {})) {
      conn->SetReadDeadline(std::chrono::steady_clock::now());
      (void)co_await side->done.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    // Clears the wake-up deadline, which would otherwise fail the next read of the client at once.
    conn->SetReadDeadline(std::nullopt);
    co_return sent;
  };

  internal::ReadBuffer upstream(near, 4096, kMaxHeadSize);
  Response response;
  for (;;) {
    auto head = co_await upstream.ReadMessage(ParseResponseHead);
    // Also reached when the client side closed the pipe because the client left.
    if (!head.ok()) {
      co_await finish_client(true);
      co_return co_await fail(head.error());
    }
    response = std::move(head).value();
    if (response.status >= 200 || response.status == 101) break;
    // Interim answers (100 Continue) pass to the client as they are.
    Headers interim = response.headers;
    RemoveHopByHopHeaders(interim);
    std::string text = FormatResponseHead(1, 1, response.status, response.reason, interim);
    if (auto s = co_await conn->Write(common::AsBytes(text)); !s.ok()) {
      co_await finish_client(true);
      co_return Outcome{s};
    }
  }
  // Needs the request's method: a HEAD response has no body, whatever its headers say.
  auto response_framing = ResponseFraming(response, request.method);
  if (!response_framing.ok()) {
    co_await finish_client(true);
    co_return co_await fail(response_framing.error());
  }
  // After a 101 the connection speaks another protocol, and a body without a known end can only be
  // ended by closing, so neither leaves room for a next request.
  if (response.status == 101) keep_alive = false;
  if (response_framing->kind == BodyKind::kUntilClose) keep_alive = false;

  Headers headers = response.headers;
  RemoveHopByHopHeaders(headers);
  if (response.status == 101) {
    // A protocol switch the client did not announce as an upgrade: pass it through as one.
    headers = response.headers;
  } else if (response_framing->kind == BodyKind::kChunked) {
    RemoveHeader(headers, "Content-Length");
    headers.push_back({"Transfer-Encoding", "chunked"});
  }
  if (response.status != 101) {
    if (keep_alive) {
      headers.push_back({"Proxy-Connection", "keep-alive"});
      headers.push_back({"Connection", "keep-alive"});
      // The client is told 4 seconds, while the server waits idle_timeout, 30 seconds by default.
      headers.push_back({"Keep-Alive", "timeout=4"});
    } else {
      headers.push_back({"Connection", "close"});
    }
  }
  std::string reason = response.reason.empty() ? StatusText(response.status) : response.reason;
  if (auto s =
          co_await conn->Write(common::AsBytes(FormatResponseHead(1, 1, response.status, reason, headers)));
      !s.ok()) {
    co_await finish_client(true);
    co_return Outcome{s};
  }
  if (response.status == 101) {
    // Waits for the body instead of cutting it, since the stream goes on after the switch. It also
    // frees the reader for TakeStream below.
    bool sent = co_await finish_client(false);
    if (!sent) co_return Outcome{Error::New("http: request body not sent")};
    Status s = co_await common::bufio::CopyConn(ctx, reader.TakeStream(), upstream.TakeStream());
    co_return Outcome{s};
  }
  // Runs while the client side may still be sending, so a server that answers early does not
  // stall.
  Status body = co_await CopyBody(upstream, *conn, *response_framing);
  bool sent = co_await finish_client(true);
  near->Close();
  if (!body.ok()) co_return Outcome{Error::Wrap("http: copy response", body.error())};
  // Unless the whole request body was read, its remainder would be taken for the next head: with 4
  // of 10 bytes read, the next request would start with the other 6.
  co_return Outcome{Ok(), keep_alive && sent};
}

}  // namespace

asio::awaitable<Status> HandleHTTP(Context ctx, internal::ReadBuffer& reader,
                                   const Authenticator* auth,
                                   std::shared_ptr<adapter::UpstreamHandlerAdapter> handler,
                                   const adapter::ConnectionMetadata& start,
                                   std::chrono::milliseconds idle_timeout) {
  auto conn = reader.conn();
  for (;;) {
    // Set on the first round too, replacing an earlier deadline. It is one point in time for the
    // whole head, not renewed by partial reads.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + idle_timeout);
    auto read = co_await reader.ReadMessage(ParseRequestHead);
    if (!read.ok()) co_return Error::Wrap("read http request", read.error());
    Request request = std::move(read).value();
    // Lifted so that bodies and handed-over connections are not cut off by the idle limit.
    conn->SetReadDeadline(std::nullopt);

    // Made anew from ctx for each request, so a user from an earlier request is not carried into
    // this one.
    Context request_ctx = ctx;
    if (auth != nullptr) {
      const std::string* value = FindHeader(request.headers, "Proxy-Authorization");
      Error failure;
      if (value == nullptr) {
        failure = Error::New("http: authentication failed, no Proxy-Authorization header");
      } else if (auto creds = ParseBasicAuth(*value); !creds.ok()) {
        failure = Error::New("http: authentication failed, bad Proxy-Authorization header");
      } else if (!auth->Verify(creds->first, creds->second)) {
        failure = Error::New("http: authentication failed, username=" + creds->first);
      } else {
        request_ctx = ContextWithUser(ctx, creds->first);
      }
      // The connection ends after the 407, so the client must connect again to retry.
      if (failure) {
        Headers challenge = {{"Proxy-Authenticate", kRealm}};
        TVX_CO_RETURN_IF_ERROR(co_await Respond(*conn, request, 407, std::move(challenge)));
        co_return failure;
      }
    }

    if (request.method == "CONNECT") {
      // No default port is given: "example.com:443" is accepted and "example.com" gets a 400.
      auto dest = ParseAuthority(request.target, 0);
      if (!dest.ok()) {
        TVX_CO_RETURN_IF_ERROR(co_await Respond(*conn, request, 400));
        co_return Error::Wrap("http: CONNECT " + request.target, dest.error());
      }
      // Answers in the client's own version. It is sent before the handler is called, so a later
      // failure to connect can no longer be told as a status.
      std::string established = "HTTP/" + std::to_string(request.major) + "." +
                                std::to_string(request.minor) +
                                " 200 Connection established\r\n\r\n";
      TVX_CO_RETURN_IF_ERROR(co_await conn->Write(common::AsBytes(established)));
      // Called on the two paths that give the client's connection away, and not before Forward,
      // which keeps it.
      PassOnHandOff(request_ctx);
      co_return co_await handler->NewConnection(request_ctx, reader.TakeStream(),
                                                Handover(start, *dest));
    }

    if (HasToken(request.headers, "Connection", "upgrade")) {
      Destination dest;
      // An absolute target wins and is rewritten to origin form; otherwise the target stays as it
      // is and Host gives the destination, with port 80 if it names none.
      if (auto url = ParseAbsoluteURL(request.target); url.ok()) {
        dest = url->destination;
        request.target = url->request_uri;
        RemoveHeader(request.headers, "Host");
        request.headers.insert(request.headers.begin(), {"Host", HostHeader(url->host)});
      } else if (const std::string* host = FindHeader(request.headers, "Host")) {
        auto parsed = ParseAuthority(*host, 80);
        if (parsed.ok()) dest = *parsed;
      }
      if (!dest.IsValid()) {
        TVX_CO_RETURN_IF_ERROR(co_await Respond(*conn, request, 400));
        co_return Error::New("http: upgrade request without host");
      }
      // The credentials are ours, not the server's.
      RemoveHeader(request.headers, "Proxy-Authorization");
      RemoveHeader(request.headers, "Proxy-Connection");
      std::string head = FormatRequestHead(request);
      std::vector<uint8_t> prefix(head.begin(), head.end());
      // Bytes read past the head must follow it in order, so they are taken from the buffer and
      // put right behind the rewritten head.
      std::vector<uint8_t> rest = reader.TakeRest();
      prefix.insert(prefix.end(), rest.begin(), rest.end());
      PassOnHandOff(request_ctx);
      co_return co_await handler->NewConnection(
          request_ctx, adapter::NewBufferedStream(conn, std::move(prefix)), Handover(start, dest));
    }

    // Forward returns with its client side finished, so the reader stands free for the next head.
    // The loop goes on only if the exchange succeeded and allows reuse.
    Outcome outcome = co_await Forward(request_ctx, reader, handler, start, std::move(request));
    if (!outcome.status.ok() || !outcome.keep_alive) co_return outcome.status;
  }
}

}  // namespace tarvex::inbound
