/*
 * Wraps a connection handed to it in VLESS framing, for streams and for packets, and registers the
 * outbound type "vless". The factory builds the object with a zero user and XUDP as placeholders,
 * runs the base setup, then fills in the encoding, user and flow from the options. The two open
 * methods choose their wrapper from those three fields, so they rely on the factory having
 * finished. Errors travel back as results at each step, and a failed step means no outbound is
 * returned.
 */
#include "tarvex/outbound/vless/vless.h"

#include "tarvex/common/muxcool/muxcool.h"
#include "tarvex/common/start_up.h"
#include "tarvex/outbound/vless/client.h"
#include "tarvex/outbound/vless/packet.h"
#include "tarvex/outbound/vless/vision.h"

namespace tarvex::outbound::vless {

namespace {

// Values are matched by position, so their order has to follow the fields of Common. The
// constructor, Init and InitMultiplex all take their settings from here.
proxy::ProxyOutbound::Common CommonOf(const option::VLESSOutboundOptions& options) {
  return {options.dialer, options.server,    options.network,
          options.tls,    options.multiplex, options.transport};
}

}  // namespace

VLESS::VLESS(adapter::Router* router, std::shared_ptr<log::ContextLogger> logger, std::string tag,
             const option::VLESSOutboundOptions& options, vless::UUID user, PacketEncoding encoding)
    : ProxyOutbound("vless", router, std::move(logger), std::move(tag), CommonOf(options)),
      user_(user),
      encoding_(encoding) {}

Result<adapter::StreamPtr> VLESS::OpenStream(adapter::StreamPtr conn,
                                             const Destination& destination) {
  // Creating the Vision connection can fail and that error is passed on; the plain one is
  // constructed directly, with no result to check.
  if (vision_) {
    TVX_ASSIGN_OR_RETURN(auto stream, vless::VisionConn::New(std::move(conn), user_,
                                                             vless::kCommandTCP, destination));
    return adapter::StreamPtr(std::move(stream));
  }
  return adapter::StreamPtr(
      std::make_shared<vless::ClientConn>(std::move(conn), user_, destination));
}

Result<adapter::PacketConnPtr> VLESS::OpenPacket(adapter::StreamPtr conn,
                                                 const Destination& destination) {
  if (encoding_ == PacketEncoding::kXUDP) {
    if (!vision_) return vless::NewXUDPConn(std::move(conn), user_, destination);
    // The multiplex command rides the Vision flow like a stream; its frames are never TLS, so
    // it stays in the outer TLS.
    TVX_ASSIGN_OR_RETURN(
        auto stream, vless::VisionConn::New(std::move(conn), user_, vless::kCommandMux,
                                            Destination(std::string(common::muxcool::kMarkerDomain),
                                                        common::muxcool::kMarkerPort)));
    // The last argument is true only on this path, where the stream below has already been given
    // the user and the multiplex command.
    return vless::NewXUDPConn(std::move(stream), user_, destination, true);
  }
  // Plain UDP requests name the flow too (servers refuse UDP under Vision).
  auto addons = vision_ ? vless::EncodeFlowAddons(vless::kFlowVision) : std::vector<uint8_t>();
  if (encoding_ == PacketEncoding::kPacketAddr) {
    // Checked before conn is moved away, so a refused destination can still close it here.
    if (auto status = common::packetencoding::CheckPacketAddr(destination); !status.ok()) {
      conn->Close();
      return status.error();
    }
    // The request names the fixed packet address destination; the caller's own one is only checked
    // above.
    return common::packetencoding::NewPacketAddrConn(std::make_shared<vless::ClientPacketConn>(
        std::move(conn), user_, common::packetencoding::PacketAddrDestination(),
        std::move(addons)));
  }
  return adapter::PacketConnPtr(std::make_shared<vless::ClientPacketConn>(
      std::move(conn), user_, destination, std::move(addons)));
}

Result<std::shared_ptr<VLESS>> NewVLESS(const Context& ctx, adapter::Router* router,
                                        std::shared_ptr<log::ContextLogger> logger, std::string tag,
                                        const option::VLESSOutboundOptions& options) {
  auto outbound = std::make_shared<VLESS>(router, std::move(logger), std::move(tag), options,
                                          vless::UUID{}, VLESS::PacketEncoding::kXUDP);
  TVX_RETURN_IF_ERROR(outbound->Init(ctx, CommonOf(options)));
  // An absent key means XUDP, the empty text none.
  if (options.packet_encoding) {
    TVX_ASSIGN_OR_RETURN(outbound->encoding_,
                         common::packetencoding::ParseEncoding(*options.packet_encoding));
  }
  TVX_ASSIGN_OR_RETURN(outbound->user_, vless::ParseUUID(options.uuid));
  if (!options.flow.empty() && options.flow != vless::kFlowVision) {
    return Error::New("unsupported flow: " + options.flow);
  }
  // Any other text was refused above, so a non-empty flow can only be Vision here.
  outbound->vision_ = !options.flow.empty();
  // Comes last, so that anything it opens through this object sees the final user, encoding and
  // flow.
  TVX_RETURN_IF_ERROR(outbound->InitMultiplex(CommonOf(options)));
  return outbound;
}

TVX_START_UP void RegisterVLESS() {
  Register("vless", [](const BuildArgs& args) -> Result<adapter::OutboundPtr> {
    option::VLESSOutboundOptions options;
    // With null options or a record of another type, the defaults stay in place and their uuid
    // must still pass ParseUUID.
    if (args.options != nullptr) {
      if (const auto* record = args.options->Get<option::VLESSOutboundOptions>()) {
        options = *record;
      }
    }
    TVX_ASSIGN_OR_RETURN(auto outbound,
                         NewVLESS(args.ctx, args.router, args.logger, args.tag, options));
    return adapter::OutboundPtr(std::move(outbound));
  });
}

}  // namespace tarvex::outbound::vless
