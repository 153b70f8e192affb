/*
 * Opens an XUDP connection by giving the shared packet encoding two hooks, one that wraps the
 * first frame in a request and one that reads the response header.
 */
#include "tarvex/outbound/vless/packet.h"

#include "tarvex/common/muxcool/muxcool.h"
#include "tarvex/common/packetencoding/packetencoding.h"
#include "tarvex/outbound/vless/client.h"

namespace tarvex::outbound::vless {

adapter::PacketConnPtr NewXUDPConn(adapter::StreamPtr conn, UUID user, Destination destination,
                                   bool request_in_stream) {
  common::packetencoding::Handshake handshake;
  if (!request_in_stream) {
    // The user is captured by value because the hook may run after this function has returned.
    // Without hooks, the stream below must do both steps itself.
    handshake.request = [user](std::span<const uint8_t> first_frame) {
      return EncodeRequest(
          user, kCommandMux,
          Destination(std::string(common::muxcool::kMarkerDomain), common::muxcool::kMarkerPort),
          first_frame);
    };
    handshake.response = ReadResponse;
  }
  return common::packetencoding::NewXUDPConn(std::move(conn), std::move(destination),
                                             std::move(handshake));
}

}  // namespace tarvex::outbound::vless
