/*
 * Tests the gRPC-Web codec on its own, then whole calls against a real gRPC service reached
 * through an in-process channel. The format tests give hand-written bytes to the encoder and
 * decoder. The call tests build a body with `Frame` and `HelloRequest`, run it through
 * `CallGrpcWeb` and take the emitted frames apart with `Message` and `Trailer`, which expect
 * binary frames, so text answers are decoded from base64 first. A refused body shows as an error
 * with no frames; a failed call shows as an ok status with a nonzero grpc-status in its trailer.
 */
#include "core/cmd/grpc_web.h"

#include <grpcpp/grpcpp.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/v2/qcore/hello_service.h"
#include "tarvex/common/base64/base64.h"

namespace core::cmd {
namespace {

std::string HelloRequest(const std::string& name) {
  ::hello::HelloRequest request;
  request.set_name(name);
  return request.SerializeAsString();
}

// The frame is binary whatever type the test sends later; a text body is made by putting the whole
// frame, header included, through base64.
std::string Frame(const std::string& message) {
  return EncodeGrpcWebFrame("application/grpc-web+proto", 0, message);
}

// A server with the Hello service, reached through its in-process channel only.
class GrpcWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  void TearDown() override { server_->Shutdown(); }

  struct Answer {
    tarvex::Status status;
    std::vector<std::string> frames;
  };
  Answer Call(const std::string& method, const std::string& type, const std::string& body) {
    Answer a;
    // Answering true to every frame means the call is never cancelled from this side.
    a.status = CallGrpcWeb(channel_, method, type, body, [&](std::string frame) {
      a.frames.push_back(std::move(frame));
      return true;
    });
    return a;
  }

  // Declared before the server so that it is destroyed after it: the builder registers the service
  // by pointer.
  v2::qcore::HelloService service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Byte 0 is the flag and bytes 1 to 4 the length, so the message starts at offset 5.
std::string Message(const std::string& frame) {
  ::hello::HelloResponse reply;
  EXPECT_EQ(frame[0], '\0');
  EXPECT_TRUE(reply.ParseFromString(frame.substr(5)));
  return reply.message();
}

std::string Trailer(const std::string& frame) {
  // Where `char` is signed the flag byte reads as -128, which would not equal 0x80 without the
  // cast.
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x80);
  return frame.substr(5);
}

TEST(GrpcWebFormatTest, ContentTypes) {
  for (const char* type : {"application/grpc-web", "application/grpc-web+proto",
                           "application/grpc-web-text", "application/grpc-web-text+proto",
                           "application/grpc-web+proto; charset=utf-8"}) {
    EXPECT_TRUE(IsGrpcWebContentType(type)) << type;
  }
  // "application/grpc-web+json" begins with an accepted type, so a check that only compares
  // prefixes fails here.
  for (const char* type : {"", "application/grpc", "application/json", "text/html",
                           "application/grpc-web+json"}) {
    EXPECT_FALSE(IsGrpcWebContentType(type)) << type;
  }
}

TEST(GrpcWebFormatTest, FramesAndTheirFaults) {
  // The literal is split after \x02 because a hex escape takes in every hex digit that follows,
  // and "a" and "b" are hex digits. The size 7 (5 header bytes, 2 of payload) is given because the
  // zero bytes would end a plain C string.
  EXPECT_EQ(EncodeGrpcWebFrame("application/grpc-web", 0, "ab"), std::string("\0\0\0\0\x02" "ab", 7));
  EXPECT_EQ(EncodeGrpcWebFrame("application/grpc-web-text", 0x80, "ab"),
            tarvex::common::base64::Encode(std::string("\x80\0\0\0\x02" "ab", 7)));
  // An empty message is still a frame of five bytes and must come out as an empty string, not
  // vanish.
  auto two = DecodeGrpcWebRequest("application/grpc-web", Frame("a") + Frame(""));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (std::vector<std::string>{"a", ""}));
  // Two padded base64 runs, one after the other, as browsers send them.
  std::string text = tarvex::common::base64::Encode(Frame("x")) +
                     tarvex::common::base64::Encode(Frame("yz"));
  auto decoded = DecodeGrpcWebRequest("application/grpc-web-text", text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, (std::vector<std::string>{"x", "yz"}));

  struct Case {
    const char* type;
    std::string body;
  };
  // In order: a header cut short, a length of 9 with 5 bytes behind it, the largest length with
  // nothing behind it, and a stray byte after a whole frame, then the refused flags and text that
  // is not base64. The last body is 4194305 zero bytes, which divide into exactly 838861 empty
  // frames, so only the size bound can refuse it.
  const std::vector<Case> bad = {
      {"application/grpc-web", std::string("\0\0\0", 3)},
      {"application/grpc-web", std::string("\0\0\0\0\x09" "short", 10)},
      {"application/grpc-web", std::string("\0\xff\xff\xff\xff", 5)},
      {"application/grpc-web", Frame("a") + "x"},
      {"application/grpc-web", std::string("\x01\0\0\0\0", 5)},  // compressed
      {"application/grpc-web", std::string("\x80\0\0\0\0", 5)},  // trailers from the client
      {"application/grpc-web-text", "!!!!"},
      {"application/grpc-web", std::string(kMaxGrpcWebBody + 1, '\0')},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(DecodeGrpcWebRequest(bad[i].type, bad[i].body).ok()) << i;
  }
}

TEST_F(GrpcWebTest, UnaryCallGivesADataFrameAndTheTrailers) {
  for (const std::string type : {"application/grpc-web+proto", "application/grpc-web-text"}) {
    bool text = type.find("-text") != std::string::npos;
    std::string body = Frame(HelloRequest("web"));
    if (text) body = tarvex::common::base64::Encode(body);
    Answer a = Call("/hello.Hello/SayHello", type, body);
    ASSERT_TRUE(a.status.ok()) << type;
    ASSERT_EQ(a.frames.size(), 2u) << type;
    if (text) {
      // Each answer frame is base64 on its own, so they are decoded one by one.
      for (auto& f : a.frames) f = *tarvex::common::base64::Decode(f);
    }
    EXPECT_EQ(Message(a.frames[0]), "Hello, web");
    EXPECT_EQ(Trailer(a.frames[1]), "grpc-status:0\r\ngrpc-message:\r\n");
  }
}

TEST_F(GrpcWebTest, StreamingCallAnswersEveryRequest) {
  Answer a = Call("/hello.Hello/SayHelloStream", "application/grpc-web",
                  Frame(HelloRequest("a")) + Frame(HelloRequest("b")));
  ASSERT_TRUE(a.status.ok());
  // Two answers for each of the two requests, in request order, and the trailers.
  ASSERT_EQ(a.frames.size(), 5u);
  EXPECT_EQ(Message(a.frames[0]), "Hello, a");
  EXPECT_EQ(Message(a.frames[1]), "Hello again, a");
  EXPECT_EQ(Message(a.frames[3]), "Hello again, b");
  EXPECT_EQ(Trailer(a.frames[4]), "grpc-status:0\r\ngrpc-message:\r\n");
}

TEST_F(GrpcWebTest, FailingCallsEndWithTheirStatus) {
  Answer unknown = Call("/hello.Hello/Nothing", "application/grpc-web", Frame(""));
  ASSERT_TRUE(unknown.status.ok());
  ASSERT_EQ(unknown.frames.size(), 1u);
  // The service has no such method, which gRPC reports as UNIMPLEMENTED (12). `rfind` with
  // position 0 tests the start of the string only.
  EXPECT_EQ(Trailer(unknown.frames[0]).rfind("grpc-status:12\r\n", 0), 0u);
  // A message the method cannot read.
  Answer garbled = Call("/hello.Hello/SayHello", "application/grpc-web", Frame("\xff\xff"));
  ASSERT_FALSE(garbled.frames.empty());
  EXPECT_NE(Trailer(garbled.frames.back()).rfind("grpc-status:0\r\n", 0), 0u);
  // A malformed body is refused before any call.
  Answer bad = Call("/hello.Hello/SayHello", "application/grpc-web", "\x01");
  EXPECT_FALSE(bad.status.ok());
  EXPECT_TRUE(bad.frames.empty());
}

TEST_F(GrpcWebTest, AGoneClientCancelsTheCall) {
  std::vector<std::string> frames;
  auto status = CallGrpcWeb(channel_, "/hello.Hello/SayHelloStream", "application/grpc-web",
                            Frame(HelloRequest("a")) + Frame(HelloRequest("b")),
                            [&](std::string frame) {
                              frames.push_back(std::move(frame));
                              return false;
                            });
  EXPECT_TRUE(status.ok());
  // The first answer, whose false cancels the call, and then the trailer, which is still emitted.
  // Without the cancel the two requests would give five frames. Status 1 is CANCELLED.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Trailer(frames[1]).rfind("grpc-status:1\r\n", 0), 0u) << Trailer(frames[1]);
}

// Bodies of any bytes: refused, or a call that ends with trailers.
TEST_F(GrpcWebTest, AnyBodyIsRefusedOrAnswered) {
  // A fixed seed gives the same bodies in each run, so a failing index can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string body(rng() % 40, '\0');
    for (auto& c : body) c = static_cast<char>(rng());
    if (i % 3 == 0 && body.size() >= 5) {  // frames that are whole more often
      body[0] = 0;
      body[1] = body[2] = body[3] = 0;
      // A body has at most 39 bytes, so the payload is at most 34 and its length fits the last
      // byte of the big-endian field.
      body[4] = static_cast<char>(body.size() - 5);
    }
    // Odd rounds go as binary, so the whole frames built above are read as frames at i = 3, 9, 15
    // and so on, if the body was long enough. Even rounds give raw bytes to the base64 decoder.
    const char* type = i % 2 ? "application/grpc-web" : "application/grpc-web-text";
    Answer a = Call("/hello.Hello/SayHello", type, body);
    if (a.status.ok()) {
      ASSERT_FALSE(a.frames.empty()) << i;
    } else {
      EXPECT_TRUE(a.frames.empty()) << i;
    }
  }
}
}  // namespace
}  // namespace core::cmd
