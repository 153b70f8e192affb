/*
 * Follows the core's streams from end to end: a client over mutual TLS talks to the server that
 * the core runs in the test process, and a web server on the loopback answers the URL tests and
 * the download. A thread per opened stream collects what arrives in a list under a lock, and the
 * test body waits for a condition on that list. The tests start a profile in process, open
 * streams, act through unary calls or direct calls into the core, and compare what the streams
 * then bring. The server has to run before the channel is made, and a reader cancels and joins its
 * stream when it leaves scope, so no reading thread outlives its test.
 */
#include "core/v2/qcore/core_streams.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/v2/qcore/core_service.h"
#include "core/v2/qcore/core_test_support.h"
#include "core/v2/qcore/grpc_servers.h"
#include "core/v2/qcore/local_server.h"
#include "core/v2/qcore/log.h"
#include "core/v2/qcore/mtls.h"
#include "tarvex/adapter/cache_file.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/outbound/socks/socks_test_support.h"
#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace core::v2::qcore {
namespace {

using ::qcore::CoreInfoResponse;
using ::qcore::LogMessage;
using ::qcore::OutboundGroup;
using ::qcore::OutboundGroupList;
using ::qcore::OutboundInfo;
using ::qcore::SystemInfo;
using ::testing::ElementsAre;
using tarvex::outbound::socks::testing::Nginx;
using tarvex::testing::FreePort;
using tarvex::testing::Shell;
using namespace std::chrono_literals;

std::string Addr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Reads a server stream on a thread of its own into a list that the test waits on.
template <class T>
class StreamReader {
 public:
  // `open` runs while the members are being built and gets `ctx_`, which is already there as the
  // first member. The thread starts in the body, when the lock, the list and the flags it uses
  // exist.
  StreamReader(std::function<std::unique_ptr<grpc::ClientReader<T>>(grpc::ClientContext*)> open)
      : reader_(open(&ctx_)) {
    thread_ = std::thread([this] {
      T item;
      // `Read` blocks without the lock, so the test can look at the list while the stream is
      // quiet. It returns false at the stream's end whatever the cause; the cause comes from
      // `Finish` below.
      while (reader_->Read(&item)) {
        std::lock_guard lock(mu_);
        // A copy, because `item` is filled again by the next `Read`.
        items_.push_back(item);
        cv_.notify_all();
      }
      // Fetched before the lock is taken, since this call may wait for the server's final status.
      grpc::Status status = reader_->Finish();
      std::lock_guard lock(mu_);
      status_ = status;
      done_ = true;
      cv_.notify_all();
    });
  }
  // The cancel makes a blocked `Read` return false, so the join ends even when the server would
  // keep the stream open for ever. Without the join, destroying a running `std::thread` would end
  // the program.
  ~StreamReader() {
    ctx_.TryCancel();
    thread_.join();
  }

  // Waits until `pred` holds for the items read so far (or the stream has ended).
  bool WaitFor(const std::function<bool(const std::vector<T>&)>& pred,
               std::chrono::milliseconds limit = 20s) {
    // The result is the predicate's value at the end of the wait. The end of the stream merely
    // wakes the waiter to check again, so a stream that ends too early gives false after the full
    // limit. The predicate runs with `mu_` held and must not call `Items()` or `Count()`, which
    // lock it again. It is also tried at once, perhaps on an empty list, so one that uses
    // `items.back()` needs an earlier wait for a first item.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(items_); });
  }
  // Waits for the end of the stream; its status.
  grpc::Status Finish(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    // A stream that stays open becomes an INTERNAL status with a text, so the caller's check fails
    // with a reason instead of hanging. The stream itself is not cancelled here.
    if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "stream still open");
    }
    return status_;
  }
  // Returns a copy, so the test can walk it while the thread goes on appending. Pointers into the
  // result live as long as that copy, which callers therefore keep in a variable or use within one
  // expression.
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  // Has to stay above `reader_`: members are built in this order and destroyed in reverse, so the
  // context is ready when the call opens and outlives the reader made from it.
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<T>> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
  // Set together with `status_` under one hold of `mu_`, so whoever sees true reads the final
  // status.
  bool done_ = false;
  grpc::Status status_;
  std::thread thread_;
};

// The pointer leads into `list` and is valid as long as the list is; null when no group has the
// tag.
const OutboundGroup* Group(const OutboundGroupList& list, const std::string& tag) {
  for (const auto& group : list.items()) {
    if (group.tag() == tag) return &group;
  }
  return nullptr;
}

// Keeps the order of the list, so comparing with `ElementsAre` checks the order of the members
// too.
std::vector<std::string> ItemTags(const OutboundGroup& group) {
  std::vector<std::string> tags;
  for (const auto& item : group.items()) tags.push_back(item.tag());
  return tags;
}

// Collects every marked member rather than the first, so a group with no mark or with two fails
// the comparison.
std::vector<std::string> SelectedTags(const OutboundGroup& group) {
  std::vector<std::string> tags;
  for (const auto& item : group.items()) {
    if (item.is_selected()) tags.push_back(item.tag());
  }
  return tags;
}

// Like `Group`, a pointer into its argument, or null when the member is missing.
const OutboundInfo* Item(const OutboundGroup& group, const std::string& tag) {
  for (const auto& item : group.items()) {
    if (item.tag() == tag) return &item;
  }
  return nullptr;
}

// The core (set up in mode OLD by the fixture) with its mutual-TLS server of mode 1, a web
// server for the URL tests and downloads, and a profile of the builder's groups over "A § 0"
// (direct) and "B § 1" (a SOCKS server nobody listens on, so that every test of it fails).
class CoreStreamsTest : public testing::CoreTest {
 protected:
  static void SetUpTestSuite() {
    // Installed once for the suite, ahead of the first `SetUp`, which starts a server by its mode.
    InstallLocalGrpcServers();
    // Set up moves into the core's working folder.
    source_folder_ = std::filesystem::current_path().string();
  }
  // The hooks belong to the whole process, so they are emptied for the suites that may run after
  // this one.
  static void TearDownTestSuite() { SetGrpcServerHooks({}); }

  // The web server comes first because its port goes into the settings, and the gRPC server comes
  // before the channel that connects to it. A failed ASSERT here makes the test framework skip the
  // test's body.
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_TRUE(tarvex::testing::PeerInstalled("nginx"));
    // "probe" answers the URL tests. "big" has 10'500'000 bytes, a little more than the 10'000'000
    // that the traffic test waits for, so that total is reached near the end of the download.
    web_ = std::make_unique<Nginx>(std::map<std::string, std::string>{
        {"probe", "ok\n"}, {"big", std::string(10'500'000, 'q')}});
    ASSERT_TRUE(web_->ok()) << web_->Log();
    grpc_port_ = FreePort();
    ASSERT_TRUE(StartGrpcServerByMode(Addr(grpc_port_), ::qcore::GRPC_NORMAL).ok());
    channel_ = testing::MTLSChannel(grpc_port_);
    ASSERT_NE(channel_, nullptr);
    client_ = NewCoreClient(channel_);
    ASSERT_TRUE(ChangeSettings(PortsJson(R"(,"log-level":"trace","connection-test-url":"http://127.0.0.1:)" +
                                         std::to_string(web_->port()) + R"(/probe")"))
                    .status.ok());
  }
  void TearDown() override {
    CoreTest::TearDown();
    // The test that closes the server itself comes through here too, so this call has to accept a
    // mode whose server is already closed.
    CloseGrpcServer(::qcore::GRPC_NORMAL);
  }

  // Starts in process, not through the client. The port for B is picked as free and nothing is
  // started on it, which is what makes its tests fail; the name comes back later in the status
  // samples.
  CoreReply StartProfile() {
    const std::string profile = R"({"outbounds":[{"type":"direct","tag":"A § 0"},)"
                                R"({"type":"socks","tag":"B § 1","server":"127.0.0.1","server_port":)" +
                                std::to_string(FreePort()) + "}]}";
    ::qcore::StartRequest request = testing::ContentRequest(profile);
    request.set_config_name("my profile");
    return StartService(&request);
  }

  // `T` is deduced from the stub method, so a test writes just `Open(&Stub::LogListener)`. The
  // method has to take an Empty request. The lambda is called within the reader's constructor.
  template <class T>
  std::unique_ptr<StreamReader<T>> Open(
      std::unique_ptr<grpc::ClientReader<T>> (::qcore::Core::Stub::*method)(
          grpc::ClientContext*, const ::qcommon::Empty&)) {
    return std::make_unique<StreamReader<T>>(
        [this, method](grpc::ClientContext* ctx) { return (client_.get()->*method)(ctx, {}); });
  }

  grpc::Status Select(const std::string& group, const std::string& outbound) {
    // A client context serves a single call, so each request makes its own.
    grpc::ClientContext ctx;
    ::qcore::SelectOutboundRequest request;
    request.set_group_tag(group);
    request.set_outbound_tag(outbound);
    ::qcommon::Response reply;
    return client_->SelectOutbound(&ctx, request, &reply);
  }
  grpc::Status Test(const std::string& group) {
    grpc::ClientContext ctx;
    ::qcore::UrlTestRequest request;
    request.set_group_tag(group);
    ::qcommon::Response reply;
    return client_->UrlTest(&ctx, request, &reply);
  }

  // The folder the program was started in. The Python test finds the schemas relative to it, as
  // the current folder is another one by then.
  static inline std::string source_folder_;
  std::unique_ptr<Nginx> web_;
  uint16_t grpc_port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::qcore::Core::Stub> client_;
};

TEST_F(CoreStreamsTest, StateStreamStartsWithTheCurrentStateAndLogStreamCarriesEveryLevel) {
  auto states = Open(&::qcore::Core::Stub::CoreInfoListener);
  // The first item must be in before the start below. Otherwise the call could read its current
  // state when the core is already STARTING or STARTED, and the sequence would not begin with
  // STOPPED.
  ASSERT_TRUE(states->WaitFor([](const auto& items) { return !items.empty(); }));
  auto logs = Open(&::qcore::Core::Stub::LogListener);
  // The subscription is in place once an entry published after the call began arrives.
  auto has_debug_entry = [](const auto& items) {
    for (const auto& item : items) {
      if (item.message() == "debug entry") return true;
    }
    return false;
  };
  bool arrived = false;
  // An entry written before the server has subscribed this call is not delivered, so it is written
  // again: at most 100 times with a wait of up to 200 ms, 20 s in all.
  for (int i = 0; i < 100 && !arrived; ++i) {
    Log(::qcore::DEBUG, ::qcore::CORE, "debug entry");
    arrived = logs->WaitFor(has_debug_entry, 200ms);
  }
  ASSERT_TRUE(arrived);
  // `Debug()` is false here, so the DEBUG entry reached the stream without it.
  ASSERT_FALSE(Debug());

  ASSERT_TRUE(StartProfile().status.ok());
  // Three items are the current state plus the two that a start publishes. The comparison below
  // also fails if a fourth has slipped in.
  ASSERT_TRUE(states->WaitFor([](const auto& items) { return items.size() >= 3; }));
  std::vector<std::pair<::qcore::CoreStates, ::qcore::MessageType>> seen;
  for (const auto& s : states->Items()) seen.emplace_back(s.core_state(), s.message_type());
  EXPECT_THAT(seen, ElementsAre(std::pair(::qcore::STOPPED, ::qcore::EMPTY),
                                std::pair(::qcore::STARTING, ::qcore::EMPTY),
                                std::pair(::qcore::STARTED, ::qcore::EMPTY)));
  // The engine logs at trace level: such a line comes with level 5 and type SERVICE.
  auto engine = internal::RunningEngine();
  ASSERT_NE(engine, nullptr);
  // A reader loses what comes while its queue is full: the line is written until it arrives.
  auto has_trace_line = [](const auto& items) {
    for (const auto& item : items) {
      if (item.message().find("engine trace line") != std::string::npos) return true;
    }
    return false;
  };
  arrived = false;
  for (int i = 0; i < 100 && !arrived; ++i) {
    engine->GetInstance()->GetLogger()->Trace("engine trace line");
    arrived = logs->WaitFor(has_trace_line, 200ms);
  }
  ASSERT_TRUE(arrived);
  // Lets go of the engine once its logger is no longer needed, so the test holds no reference to
  // it during the teardown.
  engine.reset();
  for (const auto& item : logs->Items()) {
    if (item.message().find("engine trace line") != std::string::npos) {
      EXPECT_EQ(static_cast<int>(item.level()), 5);
      EXPECT_EQ(item.type(), ::qcore::SERVICE);
    }
  }
  // The loop above may have written the entry several times; every copy that arrived is checked.
  for (const auto& item : logs->Items()) {
    if (item.message() == "debug entry") {
      EXPECT_EQ(item.level(), ::qcore::DEBUG);
      EXPECT_EQ(item.type(), ::qcore::CORE);
      EXPECT_GT(item.time().seconds(), 0);
    }
  }
}

TEST_F(CoreStreamsTest, OutboundListsFollowSelectionAndEndWithTheEngine) {
  {
    // With no engine the stream ends by itself with the error. The block joins this reader before
    // the profile starts.
    auto stopped = Open(&::qcore::Core::Stub::OutboundsInfo);
    grpc::Status status = stopped->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "core is stopped");
  }
  ASSERT_TRUE(StartProfile().status.ok());
  auto lists = Open(&::qcore::Core::Stub::OutboundsInfo);
  ASSERT_TRUE(lists->WaitFor([](const auto& items) { return !items.empty(); }));
  // Copied into a variable because `select`, `automatic` and the items found below point into it.
  OutboundGroupList first = lists->Items().front();
  const OutboundGroup* select = Group(first, "select");
  const OutboundGroup* automatic = Group(first, "auto");
  ASSERT_NE(select, nullptr);
  ASSERT_NE(automatic, nullptr);
  // The selector offers the URL-test group ahead of the profile's own outbounds, which keep their
  // order.
  EXPECT_THAT(ItemTags(*select), ElementsAre("auto", "A § 0", "B § 1"));
  EXPECT_THAT(ItemTags(*automatic), ElementsAre("A § 0", "B § 1"));
  EXPECT_TRUE(select->selectable());
  EXPECT_FALSE(automatic->selectable());
  EXPECT_EQ(select->selected().tag(), "auto");
  // Each group marks its own choice: in "select" only "auto", whatever "auto" has chosen.
  EXPECT_THAT(SelectedTags(*select), ElementsAre("auto"));
  const OutboundInfo* a = Item(*select, "A § 0");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->tag_display(), "A");
  EXPECT_TRUE(a->is_visible());
  EXPECT_EQ(a->type(), "direct");
  EXPECT_FALSE(a->is_group());
  EXPECT_TRUE(Item(*select, "auto")->is_group());

  // "auto" chooses A (B cannot be reached); its record then names its choice. A's test can end
  // before B's failing one: the list that counts is the one with both results.
  ASSERT_TRUE(lists->WaitFor([](const auto& items) {
    const OutboundGroup* g = Group(items.back(), "auto");
    if (g == nullptr || SelectedTags(*g) != std::vector<std::string>{"A § 0"}) return false;
    const OutboundInfo* b = Item(*g, "B § 1");
    // A delay of 0 means no result yet, while B's failed test reads 65535 as checked below. Any
    // other value than 0 therefore tells that B's test has ended.
    return b != nullptr && b->url_test_delay() != 0;
  }));
  {
    OutboundGroupList now = lists->Items().back();
    const OutboundInfo* auto_item = Item(*Group(now, "select"), "auto");
    EXPECT_EQ(auto_item->group_selected_outbound().tag(), "A § 0");
    // The group's entry in "select" carries a real delay: both bounds are needed, since 0 is no
    // result and 65535 a failed one.
    EXPECT_GT(auto_item->url_test_delay(), 0);
    EXPECT_LT(auto_item->url_test_delay(), 65535);
    EXPECT_EQ(Item(*Group(now, "auto"), "B § 1")->url_test_delay(), 65535);
  }

  // Only current members: "select" with "auto", "auto" with A.
  {
    // Opened while the full stream is still running, so both kinds are served side by side.
    auto main = Open(&::qcore::Core::Stub::MainOutboundsInfo);
    ASSERT_TRUE(main->WaitFor([](const auto& items) { return !items.empty(); }));
    OutboundGroupList list = main->Items().front();
    ASSERT_NE(Group(list, "select"), nullptr);
    EXPECT_THAT(ItemTags(*Group(list, "select")), ElementsAre("auto"));
    EXPECT_THAT(ItemTags(*Group(list, "auto")), ElementsAre("A § 0"));
  }

  // Marks what had arrived before the selection. With 3 lists read so far, the predicate looks
  // from the 4th on; it also checks the choice, because a list built before the selection may
  // still come in after the count.
  size_t before = lists->Count();
  // Taken before the call, so the limit of one second covers the call and the wait together; the
  // wait's own limit would leave out the call.
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(Select("select", "B § 1").ok());
  ASSERT_TRUE(lists->WaitFor([before](const auto& items) {
    if (items.size() <= before) return false;
    const OutboundGroup* g = Group(items.back(), "select");
    return g != nullptr && SelectedTags(*g) == std::vector<std::string>{"B § 1"};
  }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // Selecting the current member again still brings a list; it shows the group's stored
  // expanded flag.
  {
    // The flag goes straight into the engine's cache file, and the selection below is what brings
    // a fresh list. The block drops the engine reference well before the stop.
    auto engine = internal::RunningEngine();
    ASSERT_NE(engine, nullptr);
    auto cache_file =
        tarvex::ServiceFromContext<tarvex::adapter::CacheFile>(engine->GetInstance()->context());
    ASSERT_NE(cache_file, nullptr);
    ASSERT_TRUE(cache_file->StoreGroupExpand("auto", true).ok());
  }
  // A list built before the flag was stored may still be on its way, so the wait is for the
  // first one that shows it.
  before = lists->Count();
  ASSERT_TRUE(Select("select", "B § 1").ok());
  ASSERT_TRUE(lists->WaitFor([before](const auto& items) {
    if (items.size() <= before) return false;
    const OutboundGroup* g = Group(items.back(), "auto");
    return g != nullptr && g->is_expand();
  }, 1s));
  // The flag is kept per group: storing it for "auto" leaves "select" as it was.
  EXPECT_FALSE(Group(lists->Items().back(), "select")->is_expand());

  ASSERT_TRUE(Stop().status.ok());
  // An engine that closes ends this stream with OK, unlike the close of the server, which ends it
  // with CANCELLED in a later test.
  EXPECT_TRUE(lists->Finish().ok());
}

TEST_F(CoreStreamsTest, SelectionAndURLTestErrorsAndChecks) {
  struct Case {
    std::string group;
    std::string outbound;
    std::string error;
  };
  // Both calls need a running engine, and that is checked before the tags are looked at: these
  // tags would be valid after the start.
  EXPECT_EQ(Select("select", "A § 0").error_message(), "service not ready");
  EXPECT_EQ(Test("auto").error_message(), "service not ready");
  ASSERT_TRUE(StartProfile().status.ok());
  // An empty member name is treated like an unknown one. The last case has a quote, a character
  // beyond ASCII, a line feed and a control byte in the tag, which must come back unchanged in the
  // status text.
  for (const Case& c : {Case{"x", "A § 0", "selector not found: x"},
                        Case{"auto", "A § 0", "outbound is not a selector: auto"},
                        Case{"select", "nope", "outbound not found in selector: select"},
                        Case{"select", "", "outbound not found in selector: select"},
                        Case{"\"§\n\x01", "A", "selector not found: \"§\n\x01"}}) {
    grpc::Status status = Select(c.group, c.outbound);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << c.group;
    EXPECT_EQ(status.error_message(), c.error);
  }
  EXPECT_EQ(Test("x").error_message(), "outbound group not found: x");
  // This tag exists but is a plain outbound, so it gets another error than the unknown "x".
  EXPECT_EQ(Test("A § 0").error_message(), "outbound is not a group: A § 0");

  // Each test stores a new result for A: its test time moves on in the lists.
  auto lists = Open(&::qcore::Core::Stub::OutboundsInfo);
  // The time of A's last successful test as one number in nanoseconds, or 0 when the group, the
  // member or a good result is missing. 2 s and 5 ns give 2'000'000'005. A failed test (65535)
  // counts as 0 and so cannot pass for a newer result.
  auto a_time = [](const OutboundGroupList& list) -> int64_t {
    const OutboundGroup* g = Group(list, "auto");
    const OutboundInfo* a = g ? Item(*g, "A § 0") : nullptr;
    return a && a->url_test_delay() > 0 && a->url_test_delay() < 65535
               ? a->url_test_time().seconds() * 1'000'000'000 + a->url_test_time().nanos()
               : 0;
  };
  // The loop needs a first result to compare with; it comes from the engine's own test after the
  // start.
  ASSERT_TRUE(
      lists->WaitFor([&](const auto& items) { return !items.empty() && a_time(items.back()) > 0; }));
  for (const char* group : {"auto", "select"}) {
    // Read again for each group, so the second round asks for a time later than the one the first
    // round ended with.
    int64_t last = a_time(lists->Items().back());
    ASSERT_TRUE(Test(group).ok()) << group;
    // An OK reply tells just that the tests have started, so the result is awaited in the lists.
    EXPECT_TRUE(lists->WaitFor([&](const auto& items) { return a_time(items.back()) > last; }))
        << group;
  }
}

TEST_F(CoreStreamsTest, StatusSamplesCountTrafficAndGoOnAfterTheStop) {
  ASSERT_TRUE(tarvex::testing::PeerInstalled("curl"));
  ASSERT_TRUE(StartProfile().status.ok());
  auto called = std::chrono::steady_clock::now();
  auto samples = Open(&::qcore::Core::Stub::GetSystemInfo);
  ASSERT_TRUE(samples->WaitFor([](const auto& items) { return !items.empty(); }, 3s));
  // The sample of the moment of the call is not sent: the first comes a period later (how much
  // later depends on the machine's load, so only the lower bound is checked).
  EXPECT_GE(std::chrono::steady_clock::now() - called, 900ms);

  // With socks5h the download goes through the engine's mixed port, where it is counted. The call
  // returns when curl has ended; the samples are read on their own thread meanwhile.
  ASSERT_TRUE(Shell("curl -sf --max-time 60 -x socks5h://127.0.0.1:" + std::to_string(mixed_port_) +
                    " -o " + dir_.File("big") + " http://127.0.0.1:" +
                    std::to_string(web_->port()) + "/big"));
  // Both conditions have to hold in the same sample. The outbound is named by the group and its
  // current member, the latter without the end of its tag.
  ASSERT_TRUE(samples->WaitFor([](const auto& items) {
    return items.back().downlink_total() >= 10'000'000 &&
           items.back().current_outbound() == "auto→A";
  }));
  std::vector<SystemInfo> seen = samples->Items();
  int64_t sum = 0;
  for (const auto& s : seen) sum += s.downlink();
  // What had been counted when the unsent first sample was taken. Each `downlink` is the growth
  // since the sample before, so the sum makes up the rest: with 100 unsent and totals of 150 and
  // 400, the rates are 50 and 250, and 300 equals 400 - 100.
  const int64_t unsent_total = seen.front().downlink_total() - seen.front().downlink();
  EXPECT_EQ(sum, seen.back().downlink_total() - unsent_total);
  EXPECT_TRUE(seen.back().traffic_available());
  EXPECT_EQ(seen.back().connections_out(), 0);
  EXPECT_EQ(seen.back().current_profile(), "my profile");
  EXPECT_GE(seen.back().task_count(), 1);

  ASSERT_TRUE(Stop().status.ok());
  size_t at_stop = samples->Count();
  // One sample may have been taken before the stop and arrive after the count, so two more are
  // awaited: with 5 counted, the 7th is surely from after the stop.
  ASSERT_TRUE(samples->WaitFor([at_stop](const auto& items) { return items.size() >= at_stop + 2; }, 5s));
  SystemInfo after = samples->Items().back();
  EXPECT_GE(after.task_count(), 1);
#ifndef __SANITIZE_ADDRESS__
  // The sanitizer's allocator replaces the C library's, whose counts then stay 0.
  EXPECT_GT(after.memory(), 0);
#endif
  EXPECT_FALSE(after.traffic_available());
  // Without an engine the total goes back to 0 and the names are empty, while the stream itself
  // stays open.
  EXPECT_EQ(after.downlink_total(), 0);
  EXPECT_EQ(after.current_outbound(), "");
  EXPECT_EQ(after.current_profile(), "");
}

TEST_F(CoreStreamsTest, ServerCloseCancelsEveryStreamAndIdleReadersHoldNobodyUp) {
  ASSERT_TRUE(StartProfile().status.ok());
  // A reader that never takes anything: publishing goes on regardless.
  grpc::ClientContext idle_ctx;
  auto idle = client_->LogListener(&idle_ctx, {});
  // If publishing waited for the idle reader, this loop would not end.
  for (int i = 0; i < 20000; ++i) Log(::qcore::DEBUG, ::qcore::CORE, "flood ", i);

  auto states = Open(&::qcore::Core::Stub::CoreInfoListener);
  auto logs = Open(&::qcore::Core::Stub::LogListener);
  auto lists = Open(&::qcore::Core::Stub::OutboundsInfo);
  // The state and outbound streams send an item at once, so waiting for it shows that they are
  // running. The log stream has nothing to send until something is logged, so it is not waited
  // for.
  ASSERT_TRUE(states->WaitFor([](const auto& items) { return !items.empty(); }));
  ASSERT_TRUE(lists->WaitFor([](const auto& items) { return !items.empty(); }));
  ASSERT_TRUE(Close(::qcore::GRPC_NORMAL).ok());
  // The outbound stream is expected to report the cancel as well, although its engine stops in the
  // same call.
  for (grpc::Status status : {states->Finish(), logs->Finish(), lists->Finish()}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED) << status.error_message();
  }
  // Cancelled first, because `Finish` would otherwise have to get past the entries that were not
  // read.
  idle_ctx.TryCancel();
  (void)idle->Finish();
  EXPECT_FALSE(GrpcServerRunning(::qcore::GRPC_NORMAL));
}

// An independent client (python3-grpcio with python3-protobuf's own code for the schemas) over
// mutual TLS: the first outbound list, a selection and the list that follows it.
constexpr char kPythonClient[] = R"(
import sys, grpc
sys.path.insert(0, sys.argv[1])
from v2.qcore import qcore_pb2
from v2.qcommon import common_pb2
port, ca, cert, key = sys.argv[2:6]
creds = grpc.ssl_channel_credentials(open(ca, 'rb').read(), open(key, 'rb').read(),
                                     open(cert, 'rb').read())
channel = grpc.secure_channel('127.0.0.1:' + port, creds,
                              options=[('grpc.ssl_target_name_override', 'localhost')])
lists = channel.unary_stream('/qcore.Core/OutboundsInfo',
                             request_serializer=common_pb2.Empty.SerializeToString,
                             response_deserializer=qcore_pb2.OutboundGroupList.FromString)
select = channel.unary_unary('/qcore.Core/SelectOutbound',
                             request_serializer=qcore_pb2.SelectOutboundRequest.SerializeToString,
                             response_deserializer=common_pb2.Response.FromString)
stream = lists(common_pb2.Empty(), timeout=30)
def group(lst, tag):
    return [g for g in lst.items if g.tag == tag][0]
first = group(next(stream), 'select')
assert [i.tag for i in first.items] == ['auto', 'A \u00a7 0', 'B \u00a7 1'], first
assert [i.tag for i in first.items if i.is_selected] == ['auto'], first
assert first.items[1].tag_display == 'A' and first.items[1].is_visible
select(qcore_pb2.SelectOutboundRequest(group_tag='select', outbound_tag='A \u00a7 0'), timeout=10)
for lst in stream:
    now = group(lst, 'select')
    if [i.tag for i in now.items if i.is_selected] == ['A \u00a7 0']:
        break
try:
    select(qcore_pb2.SelectOutboundRequest(group_tag='x', outbound_tag='y'), timeout=10)
    sys.exit('no error')
except grpc.RpcError as error:
    assert error.code() == grpc.StatusCode.UNKNOWN and error.details() == 'selector not found: x'
stream.cancel()
print('ok')
)";

TEST_F(CoreStreamsTest, PythonClientFollowsTheListsOverMutualTLS) {
  ASSERT_TRUE(StartProfile().status.ok());
  const std::string modules = dir_.File("py");
  std::filesystem::create_directories(modules);
  // Three folders up from the start folder: started in /src/core/v2/qcore, the schemas are looked
  // for in /src/proto.
  const std::string proto = source_folder_ + "/../../../proto";
  // The generated modules repeat the schemas' folders below `modules`, which the script puts on
  // its search path; that is why it can import from `v2.qcore`.
  ASSERT_TRUE(Shell("protoc -I " + proto + " --python_out=" + modules + " " + proto +
                    "/v2/qcore/qcore.proto " + proto + "/v2/qcommon/common.proto"));
  auto creds = GetGrpcClientCredentials();
  ASSERT_TRUE(creds.ok());
  tarvex::testing::WriteText(dir_.File("ca.pem"), creds->ca_certificate);
  tarvex::testing::WriteText(dir_.File("c.pem"), creds->client_certificate);
  tarvex::testing::WriteText(dir_.File("c.key"), creds->client_private_key);
  tarvex::testing::WriteText(dir_.File("client.py"), kPythonClient);
  // Debian's interpreter, which has python3-grpcio.
  EXPECT_TRUE(Shell("timeout 60 /usr/bin/python3 " + dir_.File("client.py") + " " + modules + " " +
                    std::to_string(grpc_port_) + " " + dir_.File("ca.pem") + " " +
                    dir_.File("c.pem") + " " + dir_.File("c.key")));
}

}  // namespace
}  // namespace core::v2::qcore
