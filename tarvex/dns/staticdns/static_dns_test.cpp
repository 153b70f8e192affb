/*
 * Checks StaticDNS through its public calls and through the lines it writes. The fixture builds
 * each table with a scripted resolver, a short time limit, and a writer and logger that record
 * what they get. A test then looks names up and compares addresses, errors and recorded lines.
 * Most lookups pass true for refusing internal names, which has no effect until SetInternalLinks
 * has named some. The wildcard-suffix and system-resolver cases bypass the fixture's Build, so
 * that the default options are used too.
 */
#include "tarvex/dns/staticdns/static_dns.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvex::dns::staticdns {
namespace {

using namespace std::chrono_literals;

// Records the table's output. Both methods lock, because a writer may be called from a thread
// other than the test's.
class Lines : public log::Writer {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  bool Has(const std::string& line) {
    std::lock_guard lock(mu_);
    // Each recorded piece must equal the whole line with its newline, so a partial match or a
    // missing line end counts as absent.
    return std::find(lines_.begin(), lines_.end(), line + "\n") != lines_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records log lines with their level. Has matches a part of a line, so text that a logger puts
// around the message does not matter.
class TraceLogger : public log::ContextLogger {
 public:
  TraceLogger() : log::ContextLogger(&gate_) {}
  bool Has(log::Level level, std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& [l, line] : lines_) {
      if (l == level && line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  void Write(const Context*, log::Level level, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::move(message));
  }

 private:
  // Static, so that it is already initialized when the base class constructor takes its address;
  // an ordinary member would be set up only after the base.
  static inline std::atomic<int> gate_{log::kLevelTrace};
  std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// The result is dereferenced unchecked, so the text must be a valid address.
IPAddr Addr(const char* text) { return *ParseAddr(text); }

class StaticDNSTest : public ::testing::Test {
 protected:
  std::unique_ptr<StaticDNS> Build(
      std::vector<std::pair<std::string, std::vector<std::string>>> static_ips) {
    StaticDNSOptions options;
    options.static_ips = std::move(static_ips);
    // Captures nothing: the job for slow.test is still asleep after Build has given up on it and
    // returned, so it must not refer to Build's locals.
    options.resolver = [](const std::string& host) -> Result<std::vector<IPAddr>> {
      if (host == "host.test") return std::vector<IPAddr>{Addr("198.51.100.1")};
      // The name looks harmless but its address starts with "10.", so the drop has to act on the
      // resolved address, not on the configured text.
      if (host == "private.test") return std::vector<IPAddr>{Addr("10.0.0.5")};
      // Far longer than the 200 ms limit below, so the table gives up before the error that
      // follows can be returned.
      if (host == "slow.test") std::this_thread::sleep_for(1500ms);
      return Error::New("lookup " + host + ": no such host");
    };
    options.resolve_timeout = 200ms;
    options.pool = pool_;
    options.logger = logger_;
    options.output = lines_;
    return NewStaticDNS(std::move(options));
  }

  std::shared_ptr<common::WorkerPool> pool_ = std::make_shared<common::WorkerPool>(4, 64);
  std::shared_ptr<TraceLogger> logger_ = std::make_shared<TraceLogger>();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST_F(StaticDNSTest, ConfiguredAddressesInStrategyOrder) {
  auto table = Build({{"pair.test", {"192.0.2.1", "2001:db8::1"}},
                      {"v6.test", {"2001:db8::2"}},
                      {"host-key.test", {"host.test", "192.0.2.7"}}});
  const IPAddr v4 = Addr("192.0.2.1"), v6 = Addr("2001:db8::1");
  struct Case {
    Strategy strategy;
    std::vector<IPAddr> want;
  };
  // As-is and prefer-IPv4 expect the same list, because SortAddresses puts IPv6 first under
  // kPreferIPv6 alone.
  for (const Case& c : {Case{Strategy::kAsIs, {v4, v6}}, Case{Strategy::kPreferIPv4, {v4, v6}},
                        Case{Strategy::kPreferIPv6, {v6, v4}}, Case{Strategy::kIPv4Only, {v4}},
                        Case{Strategy::kIPv6Only, {v6}}}) {
    auto got = table->LookupStaticIP("pair.test", c.strategy, true);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << static_cast<int>(c.strategy);
  }
  // The entry exists but holds no IPv4 address; that must read as not found, not as success with
  // an empty list.
  EXPECT_EQ(table->LookupStaticIP("v6.test", Strategy::kIPv4Only, true).error().message(),
            "NotFound");
  EXPECT_EQ(*table->LookupStaticIP("v6.test", Strategy::kAsIs, true),
            std::vector<IPAddr>{Addr("2001:db8::2")});
  // A host name is resolved once; its addresses keep the value order.
  EXPECT_EQ(*table->LookupStaticIP("host-key.test", Strategy::kAsIs, true),
            (std::vector<IPAddr>{Addr("198.51.100.1"), Addr("192.0.2.7")}));
  EXPECT_TRUE(lines_->Has("d pair.test list [192.0.2.1 2001:db8::1] ips [192.0.2.1 2001:db8::1]"));
  EXPECT_EQ(table->LookupStaticIP("other.test", Strategy::kAsIs, true).error(),
            ErrStaticNotFound());
}

TEST_F(StaticDNSTest, DroppedAndUnresolvedValuesGiveNoEntry) {
  auto start = std::chrono::steady_clock::now();
  // In the last key, the first value begins with the dropped "2001:4188:2:600:10". The second has
  // ":" where that prefix has its final "0", so it stays.
  auto table = Build({{"ten.test", {"10.1.2.3"}},
                      {"private-key.test", {"private.test"}},
                      {"slow-key.test", {"slow.test"}},
                      {"fail-key.test", {"fail.test"}},
                      {"similar.test", {"2001:4188:2:600:10::1", "2001:4188:2:600:1::1"}}});
  // The bound lies between the 200 ms limit and the 1500 ms sleep, so it fails if building waits
  // for the slow resolver call to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (const char* name : {"ten.test", "private-key.test", "slow-key.test", "fail-key.test"}) {
    EXPECT_EQ(table->LookupStaticIP(name, Strategy::kAsIs, true).error(), ErrStaticNotFound())
        << name;
  }
  // The line is written even when every value was dropped, with an empty address list, and the key
  // then gets no entry.
  EXPECT_TRUE(lines_->Has("d ten.test list [10.1.2.3] ips []"));
  EXPECT_TRUE(lines_->Has("d slow-key.test list [slow.test] ips []"));
  EXPECT_TRUE(lines_->Has("error context deadline exceeded slow.test []"));
  EXPECT_TRUE(lines_->Has("error lookup fail.test: no such host fail.test []"));
  // The drop is a text-prefix test.
  EXPECT_EQ(*table->LookupStaticIP("similar.test", Strategy::kAsIs, true),
            std::vector<IPAddr>{Addr("2001:4188:2:600:1::1")});
}

TEST_F(StaticDNSTest, RegularExpressionsInConfigurationOrder) {
  // "multi" is unanchored and ".*" matches everything, so the answer for a.multi.test shows which
  // was tested first. The exact name is listed last, after the broken pattern, to show that
  // neither its position nor that failure matters.
  auto table = Build({{"re:multi", {"192.0.2.10"}},
                      {"re:.*", {"192.0.2.11"}},
                      {"re:(", {"192.0.2.12"}},
                      {"exact.multi.test", {"192.0.2.13"}}});
  EXPECT_EQ(*table->LookupStaticIP("a.multi.test", Strategy::kAsIs, true),
            std::vector<IPAddr>{Addr("192.0.2.10")});
  EXPECT_EQ(*table->LookupStaticIP("other.test", Strategy::kAsIs, true),
            std::vector<IPAddr>{Addr("192.0.2.11")});
  // Exact names come first.
  EXPECT_EQ(*table->LookupStaticIP("exact.multi.test", Strategy::kAsIs, true),
            std::vector<IPAddr>{Addr("192.0.2.13")});
  EXPECT_TRUE(lines_->Has("Invalid regex: ("));
  // Expression tests go to the logger at trace level, not to the output.
  EXPECT_TRUE(logger_->Has(log::kLevelTrace, "Matching  a.multi.test with  multi res= true"));
  // other.test fails on "multi" before it reaches ".*", so a failed test is logged as well.
  EXPECT_TRUE(logger_->Has(log::kLevelTrace, "Matching  other.test with  multi res= false"));
  EXPECT_FALSE(lines_->Has("Matching  other.test with  multi res= false"));
}

TEST_F(StaticDNSTest, WildcardNamesSpellTheirAddress) {
  auto table = Build({});
  struct Case {
    std::string name;
    std::string want;
  };
  for (const Case& c :
       {Case{"192-0-2-1.sslip.io", "192.0.2.1"}, Case{"www.192.0.2.1.sslip.io", "192.0.2.1"},
        Case{"2001-db8--1.sslip.io", "2001:db8::1"}, Case{"fe80--1.sslip.io", "fe80::1"},
        Case{"--ffff-192.0.2.1.sslip.io", "192.0.2.1"}}) {
    auto got = table->LookupStaticIP(c.name, Strategy::kIPv6Only, true);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, std::vector<IPAddr>{Addr(c.want.c_str()).Unmap()}) << c.name;
  }
  // A number with a leading zero matches the pattern but is not an address.
  auto bad = table->LookupStaticIP("192-00-2-1.sslip.io", Strategy::kAsIs, true);
  ASSERT_FALSE(bad.ok());
  // A different error from not found proves that the name was taken as a wildcard name and failed
  // in address parsing.
  EXPECT_NE(bad.error(), ErrStaticNotFound());
  EXPECT_EQ(table->LookupStaticIP("plain.sslip.io", Strategy::kAsIs, true).error(),
            ErrStaticNotFound());
  // The same digits under another suffix are an ordinary name.
  EXPECT_EQ(table->LookupStaticIP("192-0-2-1.example.test", Strategy::kAsIs, true).error(),
            ErrStaticNotFound());

  StaticDNSOptions options;
  // With no configured keys nothing has to be resolved, so the resolver and pool can stay at their
  // defaults.
  options.wildcard_suffix = "ip.test";
  options.output = lines_;
  auto custom = NewStaticDNS(options);
  EXPECT_EQ(*custom->LookupStaticIP("192-0-2-3.ip.test", Strategy::kAsIs, true),
            std::vector<IPAddr>{Addr("192.0.2.3")});
}

TEST_F(StaticDNSTest, InternalNamesKeepTheirLastAnswer) {
  auto table = Build({{"probe.test", {"192.0.2.40"}}});
  // Covers a port, a bracketed IPv6 host, a wildcard name that must be left out, text without a
  // scheme, and user information before the host.
  table->SetInternalLinks({"https://probe.test:443/generate_204", "http://[2001:db8::5]/x",
                           "http://192-0-2-1.sslip.io/", "not a link", "http://user@other.test"});
  EXPECT_TRUE(table->IsInternal("probe.test"));
  EXPECT_TRUE(table->IsInternal("2001:db8::5"));
  EXPECT_TRUE(table->IsInternal("other.test"));
  EXPECT_FALSE(table->IsInternal("192-0-2-1.sslip.io"));

  // The name has a configured entry, yet the refusal comes first; the same lookup with false
  // returns that entry.
  EXPECT_EQ(table->LookupStaticIP("probe.test", Strategy::kAsIs, true).error(),
            ErrStaticInternal());
  EXPECT_EQ(*table->LookupStaticIP("probe.test", Strategy::kAsIs, false),
            std::vector<IPAddr>{Addr("192.0.2.40")});
  // A lookup's answer replaces the entry; blocked addresses are not kept.
  table->Add2staticDnsIfInternal("probe.test", {Addr("10.10.1.1"), Addr("192.0.2.41")});
  EXPECT_EQ(*table->LookupStaticIP("probe.test", Strategy::kAsIs, false),
            std::vector<IPAddr>{Addr("192.0.2.41")});
  table->Add2staticDnsIfInternal("stranger.test", {Addr("192.0.2.42")});
  EXPECT_EQ(table->LookupStaticIP("stranger.test", Strategy::kAsIs, false).error(),
            ErrStaticNotFound());
}

TEST_F(StaticDNSTest, SystemResolverForHostNames) {
  StaticDNSOptions options;
  options.static_ips = {{"loop.test", {"localhost"}}};
  options.output = lines_;
  auto table = NewStaticDNS(options);
  // IPv4 only, because localhost may also resolve to ::1, and the check below looks at the first
  // address.
  auto got = table->LookupStaticIP("loop.test", Strategy::kIPv4Only, true);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->front(), Addr("127.0.0.1"));
}

TEST(DomainFromLinkTest, Hosts) {
  EXPECT_EQ(DomainFromLink("https://cp.test/generate_204"), "cp.test");
  EXPECT_EQ(DomainFromLink("http://cp.test:8080"), "cp.test");
  EXPECT_EQ(DomainFromLink("http://[2001:db8::1]:80/"), "2001:db8::1");
  EXPECT_EQ(DomainFromLink("cp.test/generate_204"), "");
  // A port above 65535 makes the whole link invalid, so no host is returned.
  EXPECT_EQ(DomainFromLink("http://cp.test:99999/"), "");
}

}  // namespace
}  // namespace tarvex::dns::staticdns
