// The gRPC-lite transport against python3-grpcio, an independent gRPC library, both ways.

#include <gtest/gtest.h>

#include "tarvex/common/tls/client.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tarvex/transport/v2raygrpc/grpc_test_support.h"
#include "tarvex/transport/v2raygrpclite/lite.h"

namespace tarvex::transport::v2raygrpclite {
namespace {

using tarvex::testing::Process;
using v2raygrpc::testing::Drain;
using v2raygrpc::testing::EchoThrough;
using v2raygrpc::testing::PeerField;
using v2raygrpc::testing::RunUntilDone;
using v2raygrpc::testing::Sha256Hex;
using v2raygrpc::testing::WaitForOutput;

const std::string kPeer = v2raygrpc::testing::PeerScript("../v2raygrpc");

// Runs the lite client against the grpcio server, with only the client supplied from here.
TEST(LitePeerTest, OurClientAgainstGrpcioServer) {
  // The helper calls this factory with the TLS configuration and server address it has chosen, so
  // the factory has to pass both on unchanged.
  v2raygrpc::testing::EchoThroughGrpcioServer(
      kPeer, [](common::tls::ConfigPtr tls, Destination server) {
        option::V2RayGRPCOptions options;
        options.service_name = "example.Tunnel";
        return NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), tls, server,
                         options);
      });
}

// The library client's empty message (00 00 00 00 00, sent after its first one) must not
// desynchronise our reader: every byte comes back, and the call ends with status OK.
TEST(LitePeerTest, GrpcioClientAgainstOurServer) {
  ASSERT_TRUE(v2raygrpc::testing::HavePeer())
      << "python3-grpcio and python3-protobuf are missing: run scripts/install-deps.sh";
  auto handler = std::make_shared<v2ray::testing::EchoHandler>();
  // The server takes the whole path while the Python client is given only "example.Tunnel", so the
  // two must agree by hand. The empty idle timeout is zero, which leaves idle closing off, and the
  // null TLS configuration means plain HTTP/2.
  v2ray::testing::Served served(NewServer(Context(), "/example.Tunnel/Tun", {}, nullptr, handler));
  tarvex::testing::TempDir dir;
  Process client({"/usr/bin/python3", kPeer, "client", std::to_string(served.port()),
                  "example.Tunnel", "3000000", "10.0.0.9, 10.0.0.8"},
                 dir.File("client.log"));
  // The fields below are parsed from this output, so the test stops here if the status never
  // appears.
  ASSERT_TRUE(WaitForOutput(client, "status=")) << client.Output();
  std::string out = client.Output();
  EXPECT_EQ(PeerField(out, "status"), "OK") << out;
  EXPECT_EQ(PeerField(out, "bytes"), "3000000") << out;
  EXPECT_EQ(PeerField(out, "sent"), PeerField(out, "received")) << out;
  // One call must give exactly one source; the check also guards the index on the next line.
  ASSERT_EQ(handler->sources().size(), 1u);
  EXPECT_EQ(handler->sources()[0].addr.ToString(), "10.0.0.9");
  EXPECT_TRUE(handler->errors().empty());
}

}  // namespace
}  // namespace tarvex::transport::v2raygrpclite
