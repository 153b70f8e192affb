/*
 * Checks which calls on a layer arrive at the layer below it and which stop at the layer itself. A
 * recording bottom layer notes the name of each call it receives, tables of cases pair a name with
 * a lambda that makes that call, and one checker runs a table against a layer type and compares
 * the noted names with the expected ones. Two further tests cover what the tables leave out: the
 * values handed to the splice counters, and the descriptors shown by layers stacked on a real
 * loopback socket.
 */
#include "tarvex/adapter/passthrough.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tarvex/adapter/internal/adapter_test_support.h"
#include "tarvex/adapter/tcp_stream.h"

namespace tarvex::adapter {
namespace {

using testing::RunTask;

// The two ports differ, so a layer that mixes up the local and remote address fails the port
// comparisons.
const Destination kLocal(IPAddr::V4(10, 0, 0, 1), 1000);
const Destination kRemote(IPAddr::V4(10, 0, 0, 2), 2000);
// Only ever compared, never used as a descriptor, so it need not be open.
constexpr int kHandle = 42;

// The lowest layer, of both kinds at once: notes every call that reaches it and answers with
// values that no default of the contracts gives.
class RecordingLower final : public Stream, public PacketConn {
 public:
  explicit RecordingLower(Executor executor) : executor_(std::move(executor)) {}

  // Both contracts.
  Executor GetExecutor() override {
    Note("GetExecutor");
    return executor_;
  }
  void Close() override { Note("Close"); }
  Destination LocalAddr() const override {
    Note("LocalAddr");
    return kLocal;
  }
  bool SetReadDeadline(Deadline deadline) override {
    Note("SetReadDeadline");
    return true;
  }
  int NativeHandle() const override {
    Note("NativeHandle");
    return kHandle;
  }

  // Stream implementation (the rest).
  asio::awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    // The body of an asio coroutine starts when it is awaited, so the name is noted only if the
    // layer's returned awaitable is really run.
    Note("ReadSome");
    // Needs a buffer of at least one byte; the cases pass four.
    buf[0] = 'r';
    co_return 1;
  }
  asio::awaitable<Status> Write(std::span<const uint8_t> buf) override {
    Note("Write");
    co_return Ok();
  }
  asio::awaitable<Status> CloseWrite() override {
    Note("CloseWrite");
    co_return Ok();
  }
  Destination RemoteAddr() const override {
    Note("RemoteAddr");
    return kRemote;
  }
  void AddSplicedBytes(size_t read, size_t written) override {
    Note("AddSplicedBytes");
    // Summed and not overwritten, so that a test can report the two directions in separate calls.
    spliced_read += read;
    spliced_written += written;
  }

  // PacketConn implementation (the rest).
  asio::awaitable<Result<std::pair<size_t, Destination>>> ReadFrom(
      std::span<uint8_t> buf) override {
    Note("ReadFrom");
    buf[0] = 'p';
    co_return std::pair<size_t, Destination>(1, kRemote);
  }
  asio::awaitable<Status> WriteTo(std::span<const uint8_t> packet,
                                  const Destination& dest) override {
    Note("WriteTo");
    co_return Ok();
  }

  // Mutable because const getters such as `LocalAddr` note themselves too. Being a set, it shows
  // which calls arrived but not how often: a layer that forwarded `Close` twice would look the
  // same as one that forwarded it once.
  mutable std::set<std::string> calls;
  size_t spliced_read = 0;
  size_t spliced_written = 0;

 private:
  void Note(const std::string& call) const { calls.insert(call); }

  Executor executor_;
};

// Layers that add nothing of their own: what they answer is what the base gives.
class Watching final : public PassthroughStream {
 public:
  using PassthroughStream::PassthroughStream;
};
class Changing final : public OpaqueStream {
 public:
  using OpaqueStream::OpaqueStream;
};
class WatchingPacket final : public PassthroughPacketConn {
 public:
  using PassthroughPacketConn::PassthroughPacketConn;
};
class ChangingPacket final : public OpaquePacketConn {
 public:
  using OpaquePacketConn::OpaquePacketConn;
};

// One row of a table. `Layer` is the contract (`Stream` or `PacketConn`) in the tables below, not
// the concrete layer, so `make` goes through virtual dispatch and one table serves both the
// passthrough and the opaque flavour.
template <class Layer>
struct CallCase {
  std::string call;  // as the recording lower layer notes it
  // Makes the call on the layer and checks its answer; `passes` tells whether the call is
  // expected to reach the lower layer.
  std::function<void(asio::io_context&, Layer&, bool passes)> make;
  // Whether the call still goes down through an opaque layer; ignored for a passthrough one, where
  // all cases are expected to arrive.
  bool reaches_opaque;
};

// The calls both contracts have.
template <class Contract>
std::vector<CallCase<Contract>> SharedCases() {
  return {
      {"GetExecutor", [](asio::io_context& io, Contract& c, bool) { (void)c.GetExecutor(); }, true},
      {"Close", [](asio::io_context& io, Contract& c, bool) { c.Close(); }, true},
      {"LocalAddr",
       [](asio::io_context& io, Contract& c, bool) { EXPECT_EQ(c.LocalAddr().port, kLocal.port); },
       true},
      {"SetReadDeadline",
       [](asio::io_context& io, Contract& c, bool) { EXPECT_TRUE(c.SetReadDeadline(Deadline())); },
       true},
      {"NativeHandle",
       [](asio::io_context& io, Contract& c, bool passes) {
         // The only case whose answer depends on the flavour: 42 from the recording layer when
         // passed down, -1 when the opaque layer answers itself.
         EXPECT_EQ(c.NativeHandle(), passes ? kHandle : -1);
       },
       false},
  };
}

// Adds the stream-only calls to the shared ones. A call added to the contract needs a row here, or
// the tests say nothing about it.
std::vector<CallCase<Stream>> StreamCases() {
  auto cases = SharedCases<Stream>();
  cases.insert(cases.end(),
               {
                   {"ReadSome",
                    [](asio::io_context& io, Stream& s, bool) {
                      uint8_t buf[4] = {};
                      auto n = RunTask(io, s.ReadSome(buf));
                      // A failed assertion returns from this lambda only, which keeps the
                      // dereference below from touching a failed result; the checker then carries
                      // on with the next case.
                      ASSERT_TRUE(n.ok());
                      EXPECT_EQ(*n, 1u);
                      EXPECT_EQ(buf[0], 'r');
                    },
                    true},
                   {"Write",
                    [](asio::io_context& io, Stream& s, bool) {
                      const uint8_t data[] = {1, 2, 3};
                      EXPECT_TRUE(RunTask(io, s.Write(data)).ok());
                    },
                    true},
                   {"CloseWrite",
                    [](asio::io_context& io, Stream& s, bool) {
                      EXPECT_TRUE(RunTask(io, s.CloseWrite()).ok());
                    },
                    true},
                   {"RemoteAddr",
                    [](asio::io_context& io, Stream& s, bool) {
                      EXPECT_EQ(s.RemoteAddr().port, kRemote.port);
                    },
                    true},
                   {"AddSplicedBytes",
                    [](asio::io_context& io, Stream& s, bool) { s.AddSplicedBytes(5, 7); }, false},
               });
  return cases;
}

// The packet counterpart of the stream table. `NativeHandle`, from the shared rows, is its only
// call that an opaque layer keeps.
std::vector<CallCase<PacketConn>> PacketCases() {
  auto cases = SharedCases<PacketConn>();
  cases.insert(cases.end(), {
                                {"ReadFrom",
                                 [](asio::io_context& io, PacketConn& c, bool) {
                                   uint8_t buf[4] = {};
                                   auto r = RunTask(io, c.ReadFrom(buf));
                                   ASSERT_TRUE(r.ok());
                                   EXPECT_EQ(r->first, 1u);
                                   EXPECT_EQ(r->second.port, kRemote.port);
                                   EXPECT_EQ(buf[0], 'p');
                                 },
                                 true},
                                {"WriteTo",
                                 [](asio::io_context& io, PacketConn& c, bool) {
                                   const uint8_t data[] = {1};
                                   EXPECT_TRUE(RunTask(io, c.WriteTo(data, kRemote)).ok());
                                 },
                                 true},
                            });
  return cases;
}

// Each call alone on a fresh stack, so that a call reaching the lower layer through another
// one (a default that calls `Close`, say) shows up too.
template <class Layer, class Contract>
void CheckReach(const std::vector<CallCase<Contract>>& cases, bool opaque) {
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto lower = std::make_shared<RecordingLower>(io.get_executor());
    // The recording layer has both contracts as bases, so the conversion to `Contract` selects
    // which of its two base subobjects the layer holds.
    auto layer = std::make_shared<Layer>(std::shared_ptr<Contract>(lower));
    // Needs the same cast, since the two bases sit at different addresses. `Lower` is answered by
    // the layer itself and leaves no name behind, so it cannot disturb the comparison of calls
    // below.
    EXPECT_EQ(layer->Lower(), static_cast<Contract*>(lower.get()));
    // For an opaque layer `Close` gives true and must leave exactly {"Close"}, while
    // `NativeHandle` gives false and must leave an empty set.
    bool passes = !opaque || c.reaches_opaque;
    c.make(io, *layer, passes);
    // Compares the whole set, so a missing call and an additional one both fail.
    EXPECT_EQ(lower->calls, passes ? std::set<std::string>{c.call} : std::set<std::string>{});
  }
}

TEST(PassthroughStreamTest, EveryCallReachesTheLowerLayer) {
  CheckReach<Watching>(StreamCases(), false);
}

TEST(PassthroughStreamTest, AnOpaqueLayerKeepsTheSocketAndTheSplicedBytesToItself) {
  CheckReach<Changing>(StreamCases(), true);
}

TEST(PassthroughPacketConnTest, EveryCallReachesTheLowerLayer) {
  CheckReach<WatchingPacket>(PacketCases(), false);
}

TEST(PassthroughPacketConnTest, AnOpaqueLayerKeepsTheSocketToItself) {
  CheckReach<ChangingPacket>(PacketCases(), true);
}

// Uses 5 and 7 in separate calls, each with a zero on the other side: swapped arguments would end
// as 0 and 12 or 7 and 5, never as the expected 5 and 7.
TEST(PassthroughStreamTest, SplicedBytesReachTheLowerLayerAsCounted) {
  asio::io_context io;
  auto lower = std::make_shared<RecordingLower>(io.get_executor());
  Watching layer{StreamPtr(lower)};
  layer.AddSplicedBytes(5, 0);
  layer.AddSplicedBytes(0, 7);
  EXPECT_EQ(lower->spliced_read, 5u);
  EXPECT_EQ(lower->spliced_written, 7u);
}

// On a real socket: a watching layer shows the socket's descriptor, a changing one never does,
// also when it sits above a watching one.
TEST(PassthroughStreamTest, OnlyWatchingLayersShowTheKernelSocket) {
  asio::io_context io;
  RunTask(io, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the kernel choose a free port, which the dial then reads from `LocalAddr`.
    auto listener = TcpListener::Listen(ex, Destination(IPAddr::V4(127, 0, 0, 1), 0)).value();
    // Dialing before accepting does not deadlock: the kernel completes the handshake for a
    // listening socket and queues the connection until `Accept` takes it.
    StreamPtr client = (co_await DialTcp(ex, listener->LocalAddr())).value();
    StreamPtr server = (co_await listener->Accept()).value();
    // Without a real descriptor here, the equality for the watching layer could hold with -1 on
    // both sides and prove nothing.
    EXPECT_GE(client->NativeHandle(), 0);

    auto watching = std::make_shared<Watching>(client);
    auto changing = std::make_shared<Changing>(watching);
    auto watching_above = std::make_shared<Watching>(changing);
    EXPECT_EQ(watching->NativeHandle(), client->NativeHandle());
    EXPECT_EQ(changing->NativeHandle(), -1);
    // The upper layer asks the one below it, which is opaque, so the -1 travels up and the socket
    // stays hidden from the top of the stack.
    EXPECT_EQ(watching_above->NativeHandle(), -1);
    // The opaque layer hides the descriptor but not the chain of layers: `Lower` still leads
    // through it down to the socket's stream.
    EXPECT_EQ(LowestLayer(watching_above.get()), client.get());
    // All three layers share this stream, so closing it once ends the client side of the whole
    // stack.
    client->Close();
    server->Close();
  }());
}

}  // namespace
}  // namespace tarvex::adapter
