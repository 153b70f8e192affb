// The gRPC transport against python3-grpcio, an independent gRPC library, in both directions.

#include <gtest/gtest.h>

#include "tarvex/common/tls/client.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"
#include "tarvex/transport/v2raygrpc/grpc.h"
#include "tarvex/transport/v2raygrpc/grpc_test_support.h"

namespace tarvex::transport::v2raygrpc {
namespace {

using tarvex::testing::Process;
using testing::Drain;
using testing::EchoThrough;
using testing::PeerField;
using testing::RunUntilDone;
using testing::Sha256Hex;
using testing::WaitForOutput;

TEST(GRPCPeerTest, OurClientAgainstGrpcioServer) {
  // The helper calls this factory once with a null `tls` for the plain round and once with a
  // client configuration, so `tls` must be passed on as it comes.
  testing::EchoThroughGrpcioServer(
      testing::PeerScript(), [](common::tls::ConfigPtr tls, Destination server) {
        option::V2RayGRPCOptions options;
        // Must equal the service name that the helper gives the peer on its command line, since
        // the name is part of the call's path.
        options.service_name = "example.Tunnel";
        return NewClient(Context(), std::make_shared<v2ray::testing::TcpDialer>(), tls, server,
                         options);
      });
}

TEST(GRPCPeerTest, GrpcioClientAgainstOurServer) {
  ASSERT_TRUE(testing::HavePeer())
      << "python3-grpcio and python3-protobuf are missing: run scripts/install-deps.sh";
  auto handler = std::make_shared<v2ray::testing::EchoHandler>();
  // Zero timeouts leave keep-alive pings off, and the null TLS configuration makes the server
  // speak HTTP/2 in cleartext.
  v2ray::testing::Served served(NewServer(Context(), "example.Tunnel", {}, {}, nullptr, handler));
  tarvex::testing::TempDir dir;
  Process client({"/usr/bin/python3", testing::PeerScript(), "client",
                  std::to_string(served.port()), "example.Tunnel", "3000000", "10.0.0.9"},
                 dir.File("client.log"));
  // The output is parsed once below, so the client must have printed its result first; the wait is
  // limited to 30 s.
  ASSERT_TRUE(WaitForOutput(client, "status=")) << client.Output();
  std::string out = client.Output();
  auto field = [&out](const std::string& name) { return PeerField(out, name); };
  EXPECT_EQ(field("status"), "OK") << out;
  EXPECT_EQ(field("bytes"), "3000000") << out;
  EXPECT_EQ(field("sent"), field("received")) << out;
  ASSERT_EQ(handler->sources().size(), 1u);
  // The forwarded address replaces the loopback address of the connection, and port 0 follows from
  // a value without a port.
  EXPECT_EQ(handler->sources()[0].ToString(), "10.0.0.9:0");
}

}  // namespace
}  // namespace tarvex::transport::v2raygrpc
