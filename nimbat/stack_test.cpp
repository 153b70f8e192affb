/*
 * Checks how a stack is chosen and built, and the small address and error conversions the stacks
 * share. The selection tests fill a `StackSettings` with an in-memory device, call the factory and
 * judge the dynamic type or the error text that comes back; no stack is started here. The
 * conversion tests run tables of inputs through free functions, with edge inputs such as an empty
 * prefix list, an invalid address and an empty error.
 */
#include "nimbat/stack.h"

#include <gtest/gtest.h>

#include "nimbat/errors.h"
#include "nimbat/gvisor.h"
#include "nimbat/mixed.h"
#include "nimbat/system.h"
#include "nimbat/internal/stack_test_support.h"
#include "tarvex/common/errors.h"

namespace nimbat {
namespace {

using tarvex::Error;
using tarvex::IPAddr;
using tarvex::ParseAddr;
using tarvex::ParsePrefix;

struct SelectionCase {
  const char* name;
  bool include_all_networks;
  bool gso;
  const char* want;  // "gvisor", "system", "mixed", or the error text
};

// The empty name is the one case where the flags choose: include-all-networks is asked first, so
// with both flags set the answer is gvisor, not system. A named stack ignores GSO, and
// include-all-networks turns system and mixed into errors.
TEST(NewStackTest, PicksTheStackByNameAndFlags) {
  const std::string kSystem = "system", kMixed = "mixed";
  // Taken from the error itself, so rewording the message does not break the table.
  const std::string kAllNetworks = ErrIncludeAllNetworks().message();
  const SelectionCase cases[] = {
      {"", true, false, "gvisor"},
      {"", true, true, "gvisor"},
      {"", false, true, kSystem.c_str()},
      {"", false, false, kMixed.c_str()},
      {"gvisor", false, false, "gvisor"},
      {"gvisor", true, true, "gvisor"},
      {"system", false, false, kSystem.c_str()},
      {"system", true, false, kAllNetworks.c_str()},
      {"mixed", false, true, kMixed.c_str()},
      {"mixed", true, false, kAllNetworks.c_str()},
      {"Mixed", false, false, "unknown stack: Mixed"},
      {"GVisor", true, false, "unknown stack: GVisor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("name '") + c.name + "' all networks " +
                 std::to_string(c.include_all_networks) + " gso " + std::to_string(c.gso));
    StackSettings settings;
    settings.tun = std::make_shared<testing::MemoryGVisorTun>();
    settings.include_all_networks = c.include_all_networks;
    settings.device_options.gso = c.gso;
    settings.device_options.inet4_address = {*ParsePrefix("172.19.0.1/30")};
    auto stack = NewStack(c.name, settings);
    const std::string want = c.want;
    // `want` holds either a stack name or an error text; a text equal to none of the three names
    // means that the build must fail.
    if (want == "gvisor" || want == kSystem || want == kMixed) {
      ASSERT_TRUE(stack.ok()) << stack.error().message();
      Stack* built = stack->get();
      // Exactly one of the three casts may succeed. A cast to a base class would succeed too, so
      // this also demands that a mixed stack is not a `System` or a `GVisor` by inheritance.
      EXPECT_EQ(dynamic_cast<GVisor*>(built) != nullptr, want == "gvisor");
      EXPECT_EQ(dynamic_cast<System*>(built) != nullptr, want == kSystem);
      EXPECT_EQ(dynamic_cast<Mixed*>(built) != nullptr, want == kMixed);
      continue;
    }
    ASSERT_FALSE(stack.ok());
    EXPECT_EQ(stack.error().message(), c.want);
    // The text alone could come from any error; callers that test with `Is` need the identity as
    // well.
    if (c.want == kAllNetworks) EXPECT_TRUE(stack.error().Is(ErrIncludeAllNetworks()));
  }
}

// `MemoryTun` cannot supply a link endpoint. Both names lead to the user-space stack because
// include-all-networks is set, so the empty name must report the refusal and not fall back to
// another stack.
TEST(NewStackTest, UserSpaceStackNeedsADeviceThatLendsALinkEndpoint) {
  StackSettings settings;
  settings.tun = std::make_shared<testing::MemoryTun>();
  for (const char* name : {"gvisor", ""}) {
    settings.include_all_networks = true;
    auto stack = NewStack(name, settings);
    ASSERT_FALSE(stack.ok());
    EXPECT_EQ(stack.error().message(), "gVisor stack is unsupported on current platform");
  }
}

TEST(NewStackTest, GVisorTakesTheBroadcastAddressOfTheFirstIPv4Prefix) {
  StackSettings settings;
  settings.tun = std::make_shared<testing::MemoryGVisorTun>();
  // The second prefix must not matter: its own broadcast address would be 10.255.255.255.
  settings.device_options.inet4_address = {*ParsePrefix("172.19.0.1/30"),
                                           *ParsePrefix("10.0.0.1/8")};
  auto stack = NewGVisor(settings);
  ASSERT_TRUE(stack.ok());
  EXPECT_EQ(static_cast<GVisor*>(stack->get())->broadcast_addr().ToString(), "172.19.0.3");
  // Never started: closing does nothing.
  EXPECT_TRUE((*stack)->Close().ok());
}

TEST(BroadcastAddrTest, DirectedBroadcastOfTheFirstPrefix) {
  struct Case {
    std::vector<std::string> prefixes;
    std::string want;  // empty: the invalid address
  } cases[] = {
      {{"172.19.0.1/30"}, "172.19.0.3"},
      {{"172.19.0.1/32"}, "172.19.0.1"},
      {{"10.1.2.3/8", "172.19.0.1/30"}, "10.255.255.255"},
      {{"192.168.7.9/24"}, "192.168.7.255"},
      {{"0.0.0.0/0"}, "255.255.255.255"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<tarvex::IPPrefix> prefixes;
    for (const auto& p : c.prefixes) prefixes.push_back(*ParsePrefix(p));
    IPAddr got = BroadcastAddr(prefixes);
    if (c.want.empty()) {
      EXPECT_FALSE(got.IsValid());
    } else {
      EXPECT_EQ(got.ToString(), c.want);
    }
  }
}

TEST(StackAddressTest, ConvertsBothWays) {
  struct Case {
    const char* addr;
    size_t bytes;
  } cases[] = {{"10.0.0.1", 4}, {"::ffff:10.0.0.1", 16}, {"2001:db8::1", 16}, {"::", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    IPAddr addr = *ParseAddr(c.addr);
    StackAddress a = AddressFromAddr(addr);
    EXPECT_EQ(a.size(), c.bytes);
    EXPECT_EQ(AddrFromAddress(a), addr);
  }
  EXPECT_EQ(AddressFromAddr(IPAddr()).size(), 0u);
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(AddrFromAddress(StackAddress(five, 5)).IsValid());
}

// The cause is sought beneath the operation's wrapping, both by text and as an already closed
// error. What comes out is the bare closed error, without the "write" or "read" in front.
TEST(WrapErrorTest, ClosedEndpointsBecomeTheClosedConnectionError) {
  struct Case {
    Error in;
    bool closed;
  } cases[] = {
      {Error::Wrap("write", Error::New("operation aborted")), true},
      {Error::Wrap("write", Error::New("endpoint is closed for send")), true},
      {Error::Wrap("read", Error::New("endpoint is closed for receive")), true},
      {Error::Wrap("read", tarvex::ErrClosed()), true},
      {Error::New("connection refused"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.message());
    Error out = WrapError(c.in);
    if (c.closed) {
      EXPECT_EQ(out, tarvex::ErrClosed());
      EXPECT_EQ(out.message(), "use of closed network connection");
    } else {
      EXPECT_EQ(out, c.in);
    }
  }
  // No error must stay no error, so that a success is not turned into a closed connection.
  EXPECT_FALSE(WrapError(Error()));
  // The stack's own codes: aborted and closed are the closed-connection error.
  EXPECT_EQ(WrapStackError(-13), tarvex::ErrClosed());
  EXPECT_EQ(WrapStackError(-15), tarvex::ErrClosed());
  EXPECT_TRUE(WrapStackError(-14).Is(std::make_error_code(std::errc::connection_reset)));
}

TEST(DeviceTest, OpeningTheDeviceIsRefusedInThisBuild) {
  auto tun = New(Options{});
  ASSERT_FALSE(tun.ok());
  EXPECT_EQ(tun.error().message(), "Windows TUN unavailable in system-proxy-only build");
}

}  // namespace
}  // namespace nimbat
