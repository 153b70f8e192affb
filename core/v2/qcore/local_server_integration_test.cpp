/*
 * Exercises the local gRPC servers end to end: tests start them on real loopback ports and talk to
 * them through gRPC stubs, raw sockets, openssl and a Python client. The fixture installs the
 * server hooks once for the suite, and the mode functions work through those hooks, so they are
 * cleared only after the last test. Modes are shared by the whole process, and starting a running
 * mode again keeps the old server, so every test must end with its modes closed. Tests of closing
 * run the close on a second thread, because it blocks until the calls in progress have ended.
 */
#include "core/v2/qcore/local_server.h"

#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "core/v2/qcore/core_service.h"
#include "core/v2/qcore/core_test_support.h"
#include "core/v2/qcore/grpc_servers.h"
#include "core/v2/qcore/mtls.h"
#include "tarvex/testing/process_test_support.h"
#include "v2/hello/hello_service.grpc.pb.h"

namespace core::v2::qcore {
namespace {

using tarvex::testing::FreePort;

std::string Addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

using testing::MTLSChannel;

std::shared_ptr<grpc::Channel> PlainChannel(uint16_t port) {
  return grpc::CreateChannel(Addr(port), grpc::InsecureChannelCredentials());
}

// Runs a shell command; its exit code.
int Shell(const std::string& command) {
  int rc = std::system(command.c_str());
  // An exit code of 3 arrives from std::system as the wait status 768 and is unpacked to 3 here. A
  // shell that was killed by a signal or could not be started gives -1, which no real exit code (0
  // to 255) equals.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class LocalServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InstallLocalGrpcServers(); }
  // Runs after the last TearDown, which still needs the hooks to close its servers.
  static void TearDownTestSuite() { SetGrpcServerHooks({}); }
  void SetUp() override {
    // Process id and test name together keep the directories of parallel runs and of different
    // tests apart, so fixed file names such as "ca.pem" cannot collide.
    dir_ = std::filesystem::temp_directory_path() /
           ("qcore-grpc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Closes all four modes whatever the test started, since closing a mode that is not running
    // does nothing. This also runs after a failed ASSERT has left the test early, so no server
    // stays behind to be mistaken for the next test's own.
    for (auto mode : {::qcore::GRPC_NORMAL, ::qcore::GRPC_BACKGROUND,
                      ::qcore::GRPC_NORMAL_INSECURE, ::qcore::GRPC_BACKGROUND_INSECURE}) {
      CloseGrpcServer(mode);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string File(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path can reach a child process. A second call with the same name overwrites the
    // file.
    std::ofstream(path) << text;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(LocalServerTest, HelloOverMutualTLSAndPlain) {
  uint16_t tls_port = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(tls_port), ::qcore::GRPC_NORMAL).ok());
  uint16_t plain_port = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(plain_port), ::qcore::GRPC_NORMAL_INSECURE).ok());
  EXPECT_TRUE(GrpcServerRunning(::qcore::GRPC_NORMAL));

  // Both modes run at the same time in one process, each on its own port, and must give the same
  // answers whatever the transport.
  for (auto channel : {MTLSChannel(tls_port), PlainChannel(plain_port)}) {
    auto hello = ::hello::Hello::NewStub(channel);
    for (const char* name : {"x", ""}) {
      // A ClientContext serves one call only, so each call gets a fresh one.
      grpc::ClientContext ctx;
      ::hello::HelloRequest request;
      request.set_name(name);
      ::hello::HelloResponse reply;
      auto status = hello->SayHello(&ctx, request, &reply);
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(reply.message(), std::string("Hello, ") + name);
      // regex_match has to cover the whole string: exactly 64 lowercase hex digits, nothing before
      // or after.
      EXPECT_TRUE(std::regex_match(reply.core_lib_build(), std::regex("[0-9a-f]{64}")));
    }
  }
}

TEST_F(LocalServerTest, HelloStreamAnswersTwicePerRequest) {
  uint16_t port = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(port), ::qcore::GRPC_NORMAL).ok());
  auto hello = ::hello::Hello::NewStub(MTLSChannel(port));
  grpc::ClientContext ctx;
  auto stream = hello->SayHelloStream(&ctx);
  for (const char* name : {"a", "b", "c"}) {
    ::hello::HelloRequest request;
    request.set_name(name);
    ASSERT_TRUE(stream->Write(request));
  }
  // Half-closes the call. This tells the handler that no more requests come, so it can end the
  // stream; the read loop below ends only when it does.
  stream->WritesDone();
  std::vector<std::string> got;
  ::hello::HelloResponse reply;
  while (stream->Read(&reply)) got.push_back(reply.message());
  EXPECT_TRUE(stream->Finish().ok());
  // Compares the whole sequence: both replies to one request come before the first reply to the
  // next, so 3 requests give 6 messages in request order.
  EXPECT_EQ(got, (std::vector<std::string>{"Hello, a", "Hello again, a", "Hello, b",
                                           "Hello again, b", "Hello, c", "Hello again, c"}));
}

TEST_F(LocalServerTest, CoreStatusRules) {
  uint16_t port = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(port), ::qcore::GRPC_NORMAL).ok());
  auto channel = MTLSChannel(port);
  auto core = NewCoreClient(channel);
  {
    grpc::ClientContext ctx;
    ::qcore::StartRequest request;
    request.set_config_content("this is not engine JSON");
    ::qcore::CoreInfoResponse reply;
    auto status = core->Start(&ctx, request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // test; the decoder's own detail after the prefix is left free.
    EXPECT_EQ(status.error_message().rfind("decode config", 0), 0u) << status.error_message();
  }
  {
    grpc::ClientContext ctx;
    ::qcore::SetupRequest request;
    // Asks for the mode whose server is carrying this very call. That must succeed with an empty
    // message and must not disturb the connection, which the calls below go on using.
    request.set_mode(::qcore::GRPC_NORMAL);
    ::qcommon::Response reply;
    auto status = core->Setup(&ctx, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.message(), "");
  }
  // The engine's own system-proxy switch has no command server in this system: both calls
  // carry the command client's failure.
  {
    grpc::ClientContext ctx;
    ::qcore::SetSystemProxyEnabledRequest request;
    request.set_is_enabled(true);
    ::qcommon::Response reply;
    auto status = core->SetSystemProxyEnabled(&ctx, request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_FALSE(status.error_message().empty());
  }
  {
    grpc::ClientContext ctx;
    ::qcore::SystemProxyStatus reply;
    auto status = core->GetSystemProxyStatus(&ctx, {}, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_FALSE(status.error_message().empty());
  }
  {
    grpc::ClientContext ctx;
    ::qcore::UrlTestRequest request;
    ::qcommon::Response reply;
    auto status = core->UrlTest(&ctx, request, &reply);
    // UNKNOWN tells a method that exists but cannot work yet from one that is not implemented,
    // which the base class answers below.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "service not ready");
    // The base still answers with the method's name.
    UnimplementedCoreServer base;
    // The base method is called directly as a C++ function, with no server or channel in between,
    // so this context only fills the parameter.
    grpc::ServerContext server_ctx;
    status = base.UrlTest(&server_ctx, &request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method UrlTest not implemented");
  }
  // A path the service does not have, and bytes that are no request at all.
  grpc::GenericStub generic(channel);
  struct Case {
    const char* path;
    std::string body;
    grpc::StatusCode code;
  };
  // The generic stub sends any bytes to any path, which the typed stubs cannot do. The first case
  // fails on the path. In the second, each 0xff byte has the top bit that promises another varint
  // byte, so the message breaks off in its first tag and cannot be parsed.
  for (const Case& c : {Case{"/qcore.Core/Nope", "", grpc::StatusCode::UNIMPLEMENTED},
                        Case{"/qcore.Core/Parse", "\xff\xff\xff", grpc::StatusCode::INTERNAL}}) {
    grpc::ClientContext ctx;
    grpc::Slice slice(c.body);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer reply;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    // The callback runs on a gRPC thread and writes to this iteration's locals by reference, so
    // the iteration must not end before it has run.
    generic.UnaryCall(&ctx, c.path, grpc::StubOptions(), &request, &reply,
                      [&](grpc::Status s) {
                        std::lock_guard lock(mu);
                        status = s;
                        done = true;
                        // Notifies while still holding the lock, so the waiting thread cannot
                        // return and destroy the condition variable during the call.
                        cv.notify_all();
                      });
    std::unique_lock lock(mu);
    // The predicate covers a callback that finished before the wait began, as well as spurious
    // wake-ups.
    cv.wait(lock, [&] { return done; });
    EXPECT_EQ(status.error_code(), c.code) << c.path << ": " << status.error_message();
  }
}

// A listener of someone else's on 127.0.0.2: the probe of 127.0.0.1 finds the port free.
int ListenOnSecondLoopback(uint16_t* port) {
  // A failed socket call needs no check of its own: bind on -1 fails too and leads to the same -1
  // return.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  // The caller owns the descriptor and has to close it; the port is taken only as long as it stays
  // open.
  return fd;
}

TEST_F(LocalServerTest, AddressAndPortErrors) {
  uint16_t port = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(port), ::qcore::GRPC_NORMAL).ok());
  uint16_t taken = 0;
  // Held open until all cases have run, because the last two need the address to be occupied.
  int holder = ListenOnSecondLoopback(&taken);
  ASSERT_GE(holder, 0);
  struct Case {
    std::string listen;
    ::qcore::SetupMode mode;
    // Only the start of the message: a system or parser detail may follow it.
    std::string error;
  };
  for (const Case& c :
       {Case{Addr(port), ::qcore::GRPC_NORMAL, "port " + std::to_string(port) + " is already in use"},
        Case{"127.0.0.1", ::qcore::GRPC_NORMAL, "invalid listen address (no port): 127.0.0.1"},
        Case{"[::1]:18078", ::qcore::GRPC_NORMAL, "failed to convert port  to uint16: "},
        Case{"127.0.0.1:abc", ::qcore::GRPC_BACKGROUND, "failed to convert port abc to uint16: "},
        Case{"127.0.0.1:70000", ::qcore::GRPC_BACKGROUND, "failed to convert port 70000 to uint16: "},
        Case{"0.0.0.0:" + std::to_string(FreePort()), ::qcore::GRPC_NORMAL_INSECURE,
             "plain gRPC servers listen on loopback only"},
        Case{"127.0.0.2:" + std::to_string(taken), ::qcore::GRPC_BACKGROUND,
             "bind: Address already in use"},
        Case{"127.0.0.2:" + std::to_string(taken), ::qcore::GRPC_BACKGROUND_INSECURE,
             "bind: Address already in use"}}) {
    auto status = StartGrpcServerByMode(c.listen, c.mode);
    ASSERT_FALSE(status.ok()) << c.listen;
    EXPECT_EQ(status.error().message().rfind(c.error, 0), 0u) << status.error().message();
  }
  ::close(holder);
  // A failed start must leave its mode not running, so that a later start with a good address can
  // work.
  EXPECT_FALSE(GrpcServerRunning(::qcore::GRPC_NORMAL_INSECURE));
  EXPECT_FALSE(GrpcServerRunning(::qcore::GRPC_BACKGROUND));
  // The running mode on another free port: the same server, no second listener.
  uint16_t other = FreePort();
  EXPECT_TRUE(StartGrpcServerByMode(Addr(other), ::qcore::GRPC_NORMAL).ok());
  EXPECT_FALSE(IsPortInUse(other));
  // Nobody shares our port, SO_REUSEPORT or not.
  EXPECT_EQ(Shell("python3 -c \"import socket; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, "
                "socket.SO_REUSEPORT, 1); s.bind(('127.0.0.1', " +
                std::to_string(port) + "))\" 2>/dev/null"),
            1);
}

TEST_F(LocalServerTest, HandshakeNeedsTLS13AndALocalClientCertificate) {
  uint16_t port = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(port), ::qcore::GRPC_NORMAL).ok());
  auto bundle = EnsureLocalMTLSBundle();
  ASSERT_TRUE(bundle.ok());
  auto ca = File("ca.pem", (*bundle)->ca_certificate);
  auto cert = File("c.pem", (*bundle)->client_certificate);
  auto key = File("c.key", (*bundle)->client_private_key);
  auto server_cert = File("s.pem", (*bundle)->server_certificate);
  auto server_key = File("s.key", (*bundle)->server_private_key);
  // A second bundle with a CA of its own: its client certificate is well formed, but the running
  // server's CA did not sign it.
  auto other = GenerateLocalMTLSBundle();
  ASSERT_TRUE(other.ok());
  auto other_cert = File("o.pem", other->client_certificate);
  auto other_key = File("o.key", other->client_private_key);

  struct Case {
    std::string flags;
    bool ok;
  };
  // With -verify_return_error openssl gives up when the server certificate does not chain to the
  // CA or does not name localhost, so the accepted case checks the server's side as well.
  std::string base = "-connect " + Addr(port) + " -alpn h2 -CAfile " + ca +
                     " -verify_hostname localhost -verify_return_error";
  for (const Case& c : {Case{"-tls1_3 -cert " + cert + " -key " + key, true},
                        Case{"-tls1_2 -cert " + cert + " -key " + key, false},
                        Case{"-tls1_3", false},
                        Case{"-tls1_3 -cert " + other_cert + " -key " + other_key, false},
                        // Our CA signed it, but for server authentication only.
                        Case{"-tls1_3 -cert " + server_cert + " -key " + server_key, false}}) {
    // Under TLS 1.3 the server checks the client certificate after the client has finished
    // its handshake: a served client gets the server's first HTTP/2 frame (its SETTINGS,
    // printed raw), a refused one an alert or the end of the connection instead.
    std::string cmd = "(printf 'x\\n'; sleep 1) | timeout 10 openssl s_client " + base + " " +
                      c.flags + " > " + (dir_ / "out").string() + " 2>&1";
    // The exit code is ignored, since the client may finish its handshake before it is refused;
    // the captured output decides. The sleep keeps the client's input open long enough for the
    // server's first bytes to arrive.
    Shell(cmd);
    std::ifstream in(dir_ / "out", std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(in)), {});
    bool alert = out.find("alert") != std::string::npos;
    bool negotiated = out.find("ALPN protocol: h2") != std::string::npos;
    // Frame type SETTINGS, no flags, stream 0.
    bool settings = out.find(std::string("\x04\x00\x00\x00\x00\x00", 6)) != std::string::npos;
    // A served client shows all three signs together. The frame pattern above is built with its
    // length, 6, because it contains zero bytes: as a plain C string it would end after its first
    // byte and match almost anything.
    EXPECT_EQ(negotiated && settings && !alert, c.ok) << c.flags << "\n" << out;
  }
  // Openssl prints one "does match" line for the address and one for the host name, so the count
  // must be 2; a mismatch prints "does NOT match" and is not counted.
  EXPECT_EQ(Shell("openssl x509 -noout -in " + server_cert +
                " -checkip 127.0.0.1 -checkhost localhost | grep -c 'does match' | grep -q 2"),
            0);
  // A path length of 0 lets this CA sign end certificates but no further CA below it.
  EXPECT_EQ(Shell("openssl x509 -noout -text -in " + ca + " | grep -q 'pathlen:0'"), 0);
  // The plain mode does not speak TLS.
  uint16_t plain = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(plain), ::qcore::GRPC_NORMAL_INSECURE).ok());
  EXPECT_NE(Shell("echo | timeout 10 openssl s_client -connect " + Addr(plain) +
                " -tls1_3 > /dev/null 2>&1"),
            0);
}

TEST_F(LocalServerTest, CloseWaitsForOpenStreamThenCancelsIt) {
  uint16_t port = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(port), ::qcore::GRPC_NORMAL).ok());
  auto hello = ::hello::Hello::NewStub(MTLSChannel(port));
  grpc::ClientContext ctx;
  auto stream = hello->SayHelloStream(&ctx);
  ::hello::HelloRequest request;
  request.set_name("a");
  ASSERT_TRUE(stream->Write(request));
  ::hello::HelloResponse reply;
  ASSERT_TRUE(stream->Read(&reply));
  // Reading both replies shows that the handler is running and the stream is open before the close
  // starts.
  ASSERT_TRUE(stream->Read(&reply));

  std::atomic<bool> closed{false};
  // CloseGrpcServer blocks while the stream is open, so calling it on the test's own thread would
  // keep the test from ending the stream.
  std::thread closer([&] {
    CloseGrpcServer(::qcore::GRPC_NORMAL);
    closed = true;
  });
  // The close holds while the stream is open: the client can still be answered.
  request.set_name("b");
  ASSERT_TRUE(stream->Write(request));
  ASSERT_TRUE(stream->Read(&reply));
  EXPECT_EQ(reply.message(), "Hello, b");
  EXPECT_FALSE(closed);
  ASSERT_TRUE(stream->Read(&reply));
  stream->WritesDone();
  while (stream->Read(&reply)) {
  }
  // The client ended the stream in the ordinary way, but a stream that finishes with success on a
  // closing server is reported as CANCELLED.
  EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // Joined before the running check, since only a returned close guarantees that the mode is gone,
  // and before the flag the thread writes goes out of scope.
  closer.join();
  EXPECT_FALSE(GrpcServerRunning(::qcore::GRPC_NORMAL));
  CloseGrpcServer(::qcore::GRPC_NORMAL);  // twice is harmless
  // The mode can start again.
  EXPECT_TRUE(StartGrpcServerByMode(Addr(FreePort()), ::qcore::GRPC_NORMAL).ok());
}

TEST_F(LocalServerTest, CloseLetsAUnaryCallInProgressFinish) {
  uint16_t port = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(port), ::qcore::GRPC_NORMAL).ok());
  // The call reads its profile from a pipe: it is in progress until the test writes to it.
  std::string pipe = (dir_ / "profile").string();
  // Opening a named pipe blocks until its other end is opened too, and a reader sees the end of
  // the file only when the last writer closes. The test therefore decides when the call can
  // finish.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto core = NewCoreClient(MTLSChannel(port));
  grpc::Status status;
  ::qcore::ParseResponse reply;
  std::thread call([&] {
    grpc::ClientContext ctx;
    ::qcore::ParseRequest request;
    request.set_temp_path(pipe);
    status = core->Parse(&ctx, request, &reply);
  });
  int writer = ::open(pipe.c_str(), O_WRONLY);  // once the handler has opened the pipe
  ASSERT_GE(writer, 0);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    CloseGrpcServer(::qcore::GRPC_NORMAL);
    closed = true;
  });
  // The close has begun once the listener is gone; it waits for the call.
  while (IsPortInUse(port)) std::this_thread::yield();
  // The call cannot have ended, because nothing has been written to the pipe and its write end is
  // still open.
  EXPECT_FALSE(closed);
  std::string profile = testing::kDirectProfile;
  // The profile goes out in one write, and the pipe is closed before the joins: without that end
  // of file the handler would keep reading and both joins would hang.
  ASSERT_EQ(::write(writer, profile.data(), profile.size()),
            static_cast<ssize_t>(profile.size()));
  ::close(writer);
  call.join();
  closer.join();
  // Unlike an open stream, a unary call caught by the close keeps its own status and its full
  // reply. Both are read only after the join, as the call's thread writes them.
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_NE(reply.content().find("\"outbounds\""), std::string::npos) << reply.content();
  EXPECT_FALSE(GrpcServerRunning(::qcore::GRPC_NORMAL));
}

TEST_F(LocalServerTest, CoreOnlyServerHasNoHello) {
  // This server is outside the mode registry, so TearDown does not reach it; it lives until it is
  // stopped below or its last holder drops it.
  auto server = StartGrpcServer(Addr(FreePort()) , "core");
  ASSERT_TRUE(server.ok()) << server.error().message();
  uint16_t port = GrpcServerPort(**server);
  auto hello = ::hello::Hello::NewStub(PlainChannel(port));
  grpc::ClientContext ctx;
  ::hello::HelloResponse reply;
  EXPECT_EQ(hello->SayHello(&ctx, {}, &reply).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  auto core = NewCoreClient(PlainChannel(port));
  grpc::ClientContext ctx2;
  ::qcore::UrlTestRequest request;
  ::qcommon::Response response;
  EXPECT_EQ(core->UrlTest(&ctx2, request, &response).error_message(), "service not ready");
  StopGrpcServer(*server);
  // The loopback rule holds for stand-alone plain servers as well as for the plain modes.
  EXPECT_FALSE(StartGrpcServer("0.0.0.0:" + std::to_string(FreePort()), "core").ok());
}

TEST_F(LocalServerTest, PlainServerServesOnlyOurUser) {
  uint16_t port = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(port), ::qcore::GRPC_NORMAL_INSECURE).ok());
  // A raw HTTP/2 preface: our user gets the server's SETTINGS back, another user a hang-up.
  std::string probe =
      "python3 -c \"import socket; s = socket.create_connection(('127.0.0.1', " +
      std::to_string(port) +
      ")); s.settimeout(5); s.sendall(b'PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n' + "
      "bytes.fromhex('000000040000000000')); import sys; sys.exit(0 if s.recv(9) else 3)\"";
  // The probe exits with 0 when any bytes come back, 3 on a quiet hang-up and 1 when Python raises
  // an error, such as a reset or the 5 second timeout. Hence the check for the other user asks
  // only for a code other than 0.
  EXPECT_EQ(Shell(probe + " 2>/dev/null"), 0);
  // Switching to another user with runuser needs root, so an ordinary run checks only our own
  // user.
  if (::geteuid() == 0) {
    EXPECT_NE(Shell("runuser -u nobody -- " + probe + " 2>/dev/null"), 0);
  }
}

// An independent client (python3-grpcio, messages encoded by hand) over both transports.
constexpr char kPythonPeer[] = R"(
import sys, grpc
port, ca, cert, key = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
target = '127.0.0.1:' + port
if ca:
    creds = grpc.ssl_channel_credentials(open(ca, 'rb').read(), open(key, 'rb').read(),
                                         open(cert, 'rb').read())
    channel = grpc.secure_channel(target, creds,
                                  options=[('grpc.ssl_target_name_override', 'localhost')])
else:
    channel = grpc.insecure_channel(target)
def req(name):
    return b'\x0a' + bytes([len(name)]) + name.encode()
def message(reply):
    assert reply[0] == 0x0a
    return reply[2:2 + reply[1]].decode()
say = channel.unary_unary('/hello.Hello/SayHello')
reply = say(req('x'), timeout=10)
assert message(reply) == 'Hello, x', reply
build = reply[2 + reply[1]:]
assert build[0] == 0x12 and build[1] == 64, build
stream = channel.stream_stream('/hello.Hello/SayHelloStream')
got = [message(r) for r in stream(iter([req('a'), req('b'), req('c')]), timeout=30)]
assert got == ['Hello, a', 'Hello again, a', 'Hello, b', 'Hello again, b', 'Hello, c',
               'Hello again, c'], got
print('ok')
)";

// The script builds its messages by hand, which checks the wire format apart from the C++ stubs.
// Byte 0x0a is field 1 with a length (1 * 8 + 2), so the name "x" is sent as 0a 01 78; 0x12 is
// field 2 (2 * 8 + 2), followed by its length, 64. The length takes one byte, so names must stay
// under 128 bytes.
TEST_F(LocalServerTest, PythonGrpcPeerOverBothTransports) {
  uint16_t tls_port = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(tls_port), ::qcore::GRPC_BACKGROUND).ok());
  uint16_t plain_port = FreePort();
  ASSERT_TRUE(StartGrpcServerByMode(Addr(plain_port), ::qcore::GRPC_BACKGROUND_INSECURE).ok());
  auto creds = GetGrpcClientCredentials();
  ASSERT_TRUE(creds.ok());
  auto script = File("peer.py", kPythonPeer);
  std::string ca = File("ca.pem", creds->ca_certificate);
  std::string cert = File("c.pem", creds->client_certificate);
  std::string key = File("c.key", creds->client_private_key);
  // Both runs pass four arguments, because the script reads sys.argv[1] to [4] without checking;
  // the CA argument selects between a TLS and an insecure channel. A failed assert in the script
  // gives a non-zero exit code, which fails the test.
  for (const std::string& args : {std::to_string(tls_port) + " " + ca + " " + cert + " " + key,
                                  std::to_string(plain_port) + " '' '' ''"}) {
    // Debian's interpreter, which has python3-grpcio.
    EXPECT_EQ(Shell("/usr/bin/python3 " + script + " " + args), 0) << args;
  }
}

}  // namespace
}  // namespace core::v2::qcore
