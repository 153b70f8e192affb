/*
 * Performs the client side of the SOCKS handshakes and turns a proxy connection into a stream or a
 * packet connection. A tcp dial runs the handshake and returns the same stream. Both udp entry
 * points go through `Associate`, which handshakes on a control connection, dials the relay it
 * names and joins the two in one packet connection, so that the end of either closes the other.
 * The codec functions supply the byte layouts; the order of writes and reads is kept here. While a
 * handshake runs, a guard closes the connection if the context ends, which wakes a blocked read.
 */
#include "tarvex/outbound/socks/client.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarvex/adapter/io.h"
#include "tarvex/common/buffer_pool.h"
#include "tarvex/common/co_return.h"
#include "tarvex/common/errors.h"
#include "tarvex/common/socksaddr/socksaddr.h"

namespace tarvex::outbound::socks {

namespace {

// A prefix test, so "tcp4" and "tcp6" count as "tcp". `substr` clamps, so a network shorter than
// the family compares unequal.
bool IsFamily(std::string_view network, std::string_view family) {
  return network.substr(0, family.size()) == family;
}

// The datagram side of a UDP ASSOCIATE. Reads run on one task and writes on another; Close may
// come from anywhere.
class AssociatePacketConn final : public adapter::PacketConn {
 public:
  AssociatePacketConn(adapter::StreamPtr control, adapter::StreamPtr udp)
      : control_(std::move(control)), udp_(std::move(udp)) {}
  // Closing the control stream also ends the watch task. That task holds the two streams and not
  // this object, so it does not keep the object alive.
  ~AssociatePacketConn() override { Close(); }

  // Watches the control connection: when the proxy ends it, the association is over.
  void StartWatch() {
    // The streams are parameters, not captures: the coroutine frame copies them, while captures
    // would die with this lambda when `StartWatch` returns.
    auto watch = [](adapter::StreamPtr control, adapter::StreamPtr udp) -> asio::awaitable<void> {
      uint8_t buf[256];
      for (;;) {
        // Bytes the proxy sends on the control connection are discarded; a read error or its end
        // is what finishes the loop.
        auto n = co_await control->ReadSome(buf);
        if (!n.ok()) break;
      }
      udp->Close();
    };
    asio::co_spawn(control_->GetExecutor(), watch(control_, udp_), asio::detached);
  }

  // PacketConn implementation.
  adapter::Executor GetExecutor() override { return udp_->GetExecutor(); }

  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    // Allocated on the first read, so an association that just sends takes no buffer. 65536 bytes
    // hold the largest UDP datagram with its SOCKS header.
    if (read_buf_.empty()) read_buf_ = common::GetBuffer(65536);
    for (;;) {
      auto n = co_await udp_->ReadSome(read_buf_.span());
      if (!n.ok()) co_return n.error();
      auto parsed = ParseSocks5UDPPacket(read_buf_.span().first(*n));
      // Fragments and malformed datagrams are dropped, as RFC 1928 allows for fragments.
      if (!parsed.ok()) continue;
      // A datagram larger than `buf` is cut and its rest lost, as with a UDP socket. With an IPv4
      // header of 10 bytes, a 110-byte datagram carries 100; a 60-byte `buf` gets the first 60.
      size_t len = std::min(buf.size(), *n - parsed->second);
      std::memcpy(buf.data(), read_buf_.data() + parsed->second, len);
      co_return std::pair<size_t, Destination>(len, std::move(parsed->first));
    }
  }

  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    write_buf_.clear();
    TVX_CO_RETURN_IF_ERROR(AppendSocks5UDPHeader(write_buf_, dest));
    // Header and payload must leave in one write, since each write on the udp stream is one
    // datagram.
    write_buf_.insert(write_buf_.end(), packet.begin(), packet.end());
    co_return co_await udp_->Write(write_buf_);
  }

  void Close() override {
    udp_->Close();
    control_->Close();
  }
  Destination LocalAddr() const override { return udp_->LocalAddr(); }
  // The deadline applies to datagrams; the watch on the control connection goes on without one.
  bool SetReadDeadline(adapter::Deadline deadline) override {
    return udp_->SetReadDeadline(deadline);
  }

 private:
  adapter::StreamPtr control_;
  adapter::StreamPtr udp_;
  common::PooledBuffer read_buf_;   // reader only
  std::vector<uint8_t> write_buf_;  // writer only
};

}  // namespace

Client::Client(std::shared_ptr<adapter::Dialer> dialer, Destination server, Version version,
               std::string username, std::string password)
    : dialer_(std::move(dialer)),
      server_(std::move(server)),
      version_(version),
      username_(std::move(username)),
      password_(std::move(password)) {}

asio::awaitable<Result<Destination>> Client::Handshake(adapter::Stream& conn, uint8_t command,
                                                       const Destination& destination) {
  // `command` plays no part in this branch: both udp paths refuse these versions before they get
  // here, so it is a CONNECT.
  if (version_ != Version::kV5) {
    TVX_CO_ASSIGN_OR_RETURN(auto request,
                            BuildSocks4Request(destination, username_, version_ == Version::kV4A));
    TVX_CO_RETURN_IF_ERROR(co_await conn.Write(request));
    uint8_t reply[kSocks4ReplySize];
    TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(conn, reply));
    TVX_CO_RETURN_IF_ERROR(ParseSocks4Reply(reply));
    co_return Destination();
  }

  // Build everything first so that a bad destination fails before anything is sent.
  TVX_CO_ASSIGN_OR_RETURN(auto request, BuildSocks5Request(command, destination));
  // The user name alone decides the method; a password without one is not used.
  bool with_password = !username_.empty();
  std::vector<uint8_t> auth;
  if (with_password) {
    TVX_CO_ASSIGN_OR_RETURN(auth, BuildSocks5AuthRequest(username_, password_));
  }
  TVX_CO_RETURN_IF_ERROR(co_await conn.Write(BuildSocks5Greeting(with_password)));
  uint8_t method[2];
  TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(conn, method));
  // The server's choice must be read and checked before the next write, because the credentials
  // may be sent only once it has chosen that method.
  TVX_CO_RETURN_IF_ERROR(ParseSocks5MethodReply(method, with_password));
  if (with_password) {
    TVX_CO_RETURN_IF_ERROR(co_await conn.Write(auth));
    uint8_t status[2];
    TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(conn, status));
    TVX_CO_RETURN_IF_ERROR(ParseSocks5AuthReply(status));
  }
  TVX_CO_RETURN_IF_ERROR(co_await conn.Write(request));

  // The code is checked before the address is read: a refusing server may send no address.
  uint8_t reply[3 + 1 + 1 + 255 + 2];
  // The reads take exact sizes throughout. On a CONNECT the caller gets this same stream, so a
  // byte read too many would be lost from the destination's data.
  TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(conn, std::span(reply, 4)));
  TVX_CO_RETURN_IF_ERROR(ParseSocks5ReplyHead(std::span(reply, 4)));
  size_t addr_size = common::socksaddr::SizeFromPrefix(std::span(reply + 3, 1));
  if (addr_size == 0) {
    co_return Error::New("socks5: unknown address type: " + std::to_string(reply[3]));
  }
  // The size of a domain address depends on its length byte, so that byte is read first and the
  // size computed again.
  if (reply[3] == common::socksaddr::kSocks5.fqdn) {
    TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(conn, std::span(reply + 4, 1)));
    addr_size = common::socksaddr::SizeFromPrefix(std::span(reply + 3, 2));
  }
  // Counts the address bytes already in `reply`. IPv4 takes 7 with 1 read, leaving 6; the name
  // "bind" takes 2 + 4 + 2 = 8 with 2 read, also leaving 6. The longest name needs 3 + 259 = 262
  // bytes, the size of `reply`.
  size_t have = reply[3] == common::socksaddr::kSocks5.fqdn ? 2 : 1;
  TVX_CO_RETURN_IF_ERROR(co_await adapter::ReadFull(conn, std::span(reply + 3 + have, addr_size - have)));
  auto bound = common::socksaddr::Parse(std::span(reply + 3, addr_size));
  if (!bound.ok()) co_return Error::Wrap("socks5", bound.error());
  co_return std::move(bound->first);
}

asio::awaitable<Result<adapter::StreamPtr>> Client::DialContext(Context ctx,
                                                                std::string_view network,
                                                                Destination destination) {
  if (IsFamily(network, "udp")) {
    if (version_ != Version::kV5) co_return ErrUDPUnsupported();
    auto conn = co_await Associate(ctx);
    if (!conn.ok()) co_return conn.error();
    co_return adapter::NewBoundPacketStream(std::move(*conn), std::move(destination));
  }
  if (!IsFamily(network, "tcp")) co_return Error::New("unknown network: " + std::string(network));

  auto conn = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!conn.ok()) co_return conn.error();
  adapter::StreamPtr stream = std::move(*conn);
  Result<Destination> done;
  {
    // The guard covers the handshake alone. The block ends it before the stream is handed out, so
    // a context that ends later does not close an established connection.
    auto guard = adapter::CloseOnDone(ctx, stream);
    done = co_await Handshake(*stream, kCommandConnect, destination);
  }
  // The context is checked even after a good handshake, because the guard may have closed the
  // stream just as the last read completed.
  if (!done.ok() || ctx.Done()) {
    stream->Close();
    co_return adapter::HandshakeError(ctx, done.ok() ? ctx.Err() : done.error());
  }
  co_return stream;
}

asio::awaitable<Result<adapter::PacketConnPtr>> Client::ListenPacket(Context ctx,
                                                                     Destination destination) {
  // `destination` is not used: the association is not tied to one peer, and each `WriteTo` names
  // its own.
  if (version_ != Version::kV5) co_return ErrUDPUnsupported();
  co_return co_await Associate(std::move(ctx));
}

asio::awaitable<Result<adapter::PacketConnPtr>> Client::Associate(Context ctx) {
  auto conn = co_await dialer_->DialContext(ctx, "tcp", server_);
  if (!conn.ok()) co_return conn.error();
  adapter::StreamPtr control = std::move(*conn);
  Result<Destination> relay;
  {
    auto guard = adapter::CloseOnDone(ctx, control);
    // The client's own address is not known in advance, so the request names none.
    relay =
        co_await Handshake(*control, kCommandUDPAssociate, Destination(IPAddr::V4(0, 0, 0, 0), 0));
  }
  if (!relay.ok() || ctx.Done()) {
    control->Close();
    co_return adapter::HandshakeError(ctx, relay.ok() ? ctx.Err() : relay.error());
  }
  Destination target = std::move(*relay);
  // A domain name in the reply takes this path too: its port is kept, but the name is not
  // resolved.
  if (!target.IsIP() || target.addr.IsUnspecified()) {
    // Proxies commonly answer 0.0.0.0: the relay then listens on the proxy's own address.
    Destination remote = control->RemoteAddr();
    target = Destination(remote.IsIP() ? remote.addr : server_.addr, target.port);
    if (!target.IsIP()) target = Destination(server_.fqdn, target.port);
  }
  auto udp = co_await dialer_->DialContext(ctx, "udp", target);
  // Closing the control connection ends the association at the proxy, which would otherwise keep a
  // relay that has no user.
  if (!udp.ok()) {
    control->Close();
    co_return udp.error();
  }
  auto packet = std::make_shared<AssociatePacketConn>(control, std::move(*udp));
  packet->StartWatch();
  co_return packet;
}

}  // namespace tarvex::outbound::socks
